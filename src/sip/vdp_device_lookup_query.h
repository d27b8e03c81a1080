// The pieces of the device-address lookup that do not touch the network:
// building the RezoZOZ request from a device number and reading the address
// out of its reply. Separate so that they can be checked on their own.
#pragma once

#include <cstddef>

/// TCP port of the RezoZOZ database service.
inline constexpr int REZOZOZ_SQL_PORT = 61696;

/// Builds the "execSQL" request that selects the IP of device
/// ID_SubID_Code_SubCode (parts separated by runs of "_", cut to 8, 4, 4 and 4
/// characters; SubCode may be missing). Returns 0, or -1 when the number has
/// fewer than three parts or a part holds a quote, a backslash or a control
/// character (it would break out of the SQL text or the JSON envelope).
int vdp_lookup_request(const char *device_number, char *out, std::size_t cap);

/// Takes the "IP" of the first row of a RezoZOZ reply into ip (16 bytes,
/// cut to 15 characters). Returns 0, or -1 when the reply is not a JSON object
/// with "success" true and a non-empty "data" array whose first row has a
/// string "IP". Prints the reply and the outcome.
int vdp_lookup_reply_ip(const char *reply, char *ip);

/// find_vdp_device_ip against a given server; the daemon uses RezoZozIP and
/// REZOZOZ_SQL_PORT.
int find_vdp_device_ip_at(const char *server_ip, int port, const char *device_number, char *ip);
