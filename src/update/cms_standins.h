// TEMPORARY: what the update thread needs of the CMS command service, which
// has not landed yet. The names and types are the ones that service declares
// ("cms/cms_protocol.h"); when it lands, its header replaces this one and
// cms_standins.cpp is deleted.
#pragma once

#include <atomic>

/// Set to 1 by the CMS's update command; the update thread starts a pass and clears it.
extern std::atomic<int> chkupdate;
/// Serial number the CMS gave in its answer to step 1 (filled by the device command thread).
extern char fwupdat_sn[32];
/// The building's device list and phone list: -1 until loaded.
extern int devicedb;
extern int phonedb;

/// The time broadcast on the LANs (flags: bit 0 first LAN, bit 1 second LAN).
void SendBroadcastTimeSync(int sock, int flags);
/// Reads the RezoZOZ's gateway ID (8 characters) into out (9 bytes). 0, or -1.
int get_rezozoz_riziv_id(char *out);
