// Delivery of door stations' INVITEs to the phones: the re-invite thread
// sweeps the invite table every 2 s, sends each pending INVITE to the phone
// whose app is connected (from the second sweep that finds it reachable on,
// every sweep until the phone answers 180 or 48x), and answers the LAN device
// "486 Busy Here" for an INVITE nobody took within its 58 s.
#pragma once

/// Seconds between two sweeps of the invite table.
inline constexpr unsigned INVITE_SWEEP_PERIOD = 2;

/// The phone's view of a LAN INVITE from src_ip: H.264 profile "64e029"
/// offered as "428014" (when the SDP names a profile-level-id), gateway and
/// LAN device as 127.0.0.1 and 127.0.0.2, SIP ports swapped, Content-Length
/// of the body. out holds SIP_MSG_SIZE bytes. Returns 0, or -1 when the
/// INVITE has no "Content-Length:" or no SDP.
int phone_invite_text(char *out, const char *invite, const char *gw_ip, const char *src_ip);

/// Converts a stored LAN INVITE for the phone side (H.264 profile "64e029"
/// offered as "428014", loopback addresses, swapped ports, new
/// Content-Length) and sends it on channel 8 of the phone's session, whose
/// slot isINVITE finds by the account in the request URI. Nothing is sent when
/// the account has no session or the text cannot be converted.
void send_invite_to_tutk(const char *src_ip, const char *invite);

/// One sweep of the invite table at the clock's current second; holds
/// hashmap_mutex throughout.
void check_invite_cmd_sweep();

/// The re-invite thread's body: a sweep every INVITE_SWEEP_PERIOD seconds, forever.
void thread_check_invite_cmdQ();

/// Starts the re-invite thread (detached). Called once by the CMS client start.
/// Returns 0, or -1 when the thread could not be created.
int check_invite_init();
