// The phone side of call control: SIP text that a phone's app sends on P2P
// channel 8 of its session. One reader thread per connected session hands each
// message to tutk_sip_cmd_pars, which relays it to the LAN device of the call.
#pragma once

#include <cstdint>

/// Reads SIP messages on channel 8 of session sid until the session's active
/// flag is cleared or generation gen is no longer the session on the SID; sets
/// the active flag itself when it starts (only while gen is current). Started
/// by the session manager when an app session opens.
void thread_tutkrxsipcmd(int sid, std::uint32_t gen);

/// Handles one message (terminated text) from the phone on channel slot s:
/// a phone's INVITE to a LAN device is recorded and sent to the device; any
/// other message of a known call is rewritten for the LAN and sent to the
/// call's device at port 5060 (a 200 OK with SDP also switches the slot's
/// media on, a BYE switches it off, a 180 or 48x ends the re-invites).
/// Messages of unknown calls are dropped.
void tutk_sip_cmd_pars(int s, const char *msg);

/// Sends one SIP datagram from the SIP socket to dst_ip:5060 and logs the
/// result. Returns the bytes sent, or -1.
int send_sip_to_lan(const char *dst_ip, const char *text);
