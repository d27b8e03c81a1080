// The SIP toolkit: classifying relayed SIP texts while filling the call's
// record, picking header values, and rewriting addresses, ports, Contact,
// SDP media ports and Content-Length. Plain functions without state, called by
// the LAN SIP thread, the phone-side SIP readers, the re-invite thread and the
// RTSP relay.
//
// Every text is a NUL-terminated SIP message of at most SIP_MSG_MAX characters;
// anything behind that is not read. Every output buffer holds SIP_MSG_SIZE
// bytes and is always terminated; outputs may be the same buffer as the input.
// Classifiers take the upper-cased copy (str_toupper), so they match upper-case
// literals; rewriters and header pickers take the message as received.
#pragma once

#include "sip/sip_types.h"

/// Classifies a message as an INVITE with SDP and fills the call's record:
/// call-id key, the phone's slot (mode 1) or the LAN device's address (mode 0),
/// media ports and payload types. `first` receives the status line, or the
/// method of a request; `user` the user of the request URI.
/// mode: 1 = the message came from the LAN, 0 = from a phone.
/// Returns 0 for an INVITE with SDP whose target was resolved, -2 for a LAN
/// INVITE for a phone without P2P session, -1 for anything else.
int isINVITE(int mode, const char *upper, ListNote *note, char *first, char *user);

/// 0 when the message is a "200 OK" with an SDP body (in mode 1 the LAN
/// device's audio and video ports are taken from it, in mode 0 the H.264
/// payload type), -1 otherwise. mode: 1 = from the LAN, 0 = from a phone.
int is200OK(int mode, const char *upper, ListNote *note);

/// 0 when a line of the message holds "BYE SIP:", -1 otherwise. mode is not used.
int isBYE(int mode, const char *upper);

/// The user of the From header's "<sip:" URI. Returns 0, or -1 (nothing written).
int get_sipcmd_FromTag(const char *msg, char *out);

/// The user of the To header's "<sip:" URI. Returns 0, or -1 (nothing written).
int get_sipcmd_ToTag(const char *msg, char *out);

/// The Call-ID value up to its "@" (the whole value when it has none).
/// Returns 0, or -1 (nothing written) without a "Call-ID: " header.
int get_sipcmd_CallIDTag(const char *msg, char *out);

/// Replaces old_ip + ":" by new_ip + ":" in the first Contact line.
/// Returns 0, or -1 with dst a plain copy when there is no "Contact:".
int change_contact(char *dst, const char *src, const char *old_ip, const char *new_ip);

/// Rewrites the Content-Length line with the length of the SDP body (from
/// "v=0" to the end). Returns 0, or -1 with dst a plain copy when the message
/// has no "Content-Length:" or no "v=0".
int calculate_content_Length(char *dst, const char *src);

/// Puts the relay ports of channel slot n (0..7) on the SDP's m=audio and
/// m=video lines. Returns 0, or -1 with dst a plain copy when "m=audio", a
/// needed "RTP/AVP" or a valid slot is missing.
int change_av_port_sdp(char *dst, const char *src, int n);

/// LAN text going to a phone: the gateway becomes 127.0.0.1, the LAN peer
/// 127.0.0.2, and SIP ports 5060 and 5061 swap. Returns 0.
int lan_convert_sip_cmd(char *dst, const char *src, const char *gw_ip, const char *peer_ip);

/// Phone text going to the LAN: 127.0.0.1 becomes the LAN peer, then
/// 127.0.0.2 becomes the gateway. Returns 0.
int tutk_convert_sip_cmd(char *dst, const char *src, const char *gw_ip, const char *peer_ip);
