// The CMS command service as the rest of the daemon sees it: the JSON command
// protocol with the building's management system (UDP 57600, TCP 53504), its
// broadcasts, the CMS client start and the RezoZOZ helpers that the update
// thread and the console use.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

/// Held around every JSON parse of CMS, RezoZOZ and device texts.
extern std::mutex jason_mutex;

/// Until this time (seconds) the TCP "getAdminUid" is honoured. Opened for 30 s
/// by the option key and by the gateway's own group query; 0 after a pairing.
extern std::atomic<time_t> get_adminuid_tm;

/// Set to 1 by the CMS ("fwUpdate"); the update thread starts a pass and clears it.
extern std::atomic<int> chkupdate;

/// Update serial number that the CMS gave in its answer to step 1 of an update.
/// Written by the device command thread under the JSON lock: other threads
/// use the two calls below, which take the same lock.
extern char fwupdat_sn[32];
/// A copy of fwupdat_sn.
std::string fwupdate_serial();
/// Empties fwupdat_sn.
void fwupdate_serial_clear();

/// The RezoZOZ's device list and phone list: -1 until they reached the gateway.
extern std::atomic<int> devicedb;
extern std::atomic<int> phonedb;

/// Handles one CMS datagram from sender (dotted address): parse, drop repeated
/// serials, run the action's handler. len bytes of text, terminated.
void AnalyseUDPRequest(const char *sender, const char *text, int len);

/// Runs one TCP request of the CMS. Returns the reply code: 0 or -1 for
/// {"success":false}, 55 for {"success":true}, else the document code (21,
/// 26, 29, 31, 61). stamp (32 bytes) receives the pairing time stamp for 31.
int AnalyseTCPRequest(const char *text, int len, char *stamp);

/// Discovery and announcement broadcasts. sock is the UDP CMS socket, or 0 to
/// send through the broadcast senders bound to each LAN's address.
void SendFindCMS(int sock);
void SendFindTavorGW(int sock);
void SendBroadcastCmsip(int sock, const char *home_ip, const char *community_ip);
void SendBroadcastTimeSync(int sock, int flags);
void SendIOTFindMyGroup(int sock);

/// Starts the CMS client: copies the interface facts into the configuration
/// record, starts the CMS command and device command threads and queues the
/// first RezoZOZ requests. Exits the process when the device message queue
/// cannot be created.
void cmsclient_init();

/// Asks host:53760 for the building's device list and prints it.
/// Returns 1 when an answer was read, else 0.
int get_system_device_list(const char *host);

/// RezoZOZ account helpers (3 attempts each). create_account returns -1
/// always (the answer is not read); delete_account 0 once the RezoZOZ answered.
int create_account(int index, const char *serial);
int delete_account(int index);
/// Reads the RezoZOZ's gateway ID (8 characters) into out (9 bytes).
/// Returns 0, or -1 after three failed attempts.
int get_rezozoz_riziv_id(char *out);
