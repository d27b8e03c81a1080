// The configuration actions of the CMS's TCP port and the work they queue for
// the CMS command thread (network settings, factory reset, version reports).
#pragma once

#include <json-c/json.h>

/// Applies a "setConfig" request and queues the records it asks for. Returns 0.
int setconfig(json_object *root);

/// Codes 13 and 15 of the CMS command thread: install the pending first- or
/// second-LAN settings in the interfaces file and reboot.
void cms_apply_lan_settings(int code);
/// Code 28, in a worker thread: factory reset and reboot.
void cms_factory_reset();
/// Code 55: version bookkeeping of a "SWVersion" request text.
void cms_software_version(const char *request);
