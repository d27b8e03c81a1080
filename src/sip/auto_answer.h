// The few SIP responses the gateway gives LAN devices itself: "100 Trying" to
// a new INVITE, "486 Busy Here" when no phone picked up, "200 OK" to a CANCEL
// for a phone that was never reached. Each is built from the request's own
// Via, From, To, Call-ID and CSeq and sent from the SIP socket to port 5060.
#pragma once

#include <cstddef>

/// The three responses.
enum class AutoAnswer { Trying, Busy, Cancel200ok };

/// Builds the response of the given kind to the request as received into out
/// (cap bytes, always terminated). The Via line gets "rport=<port>" and
/// "received=<host>" from its own sent-by. Returns the response's length, or
/// -1 when the request lacks a usable Via (with ";rport;branch" or ";branch"),
/// one of From, To, Call-ID, CSeq, or a line end, or when the response would
/// not fit.
int build_auto_answer(AutoAnswer kind, const char *request, char *out, std::size_t cap);

/// Sends "SIP/2.0 100 Trying" for the INVITE to dst_ip:5060.
/// Returns -1 when a needed header is missing, otherwise a non-negative value.
int auto_answer_Trying(const char *dst_ip, const char *invite);

/// Sends "SIP/2.0 486 Busy Here" for the INVITE to dst_ip:5060.
int auto_answer_busy(const char *dst_ip, const char *invite);

/// Sends "SIP/2.0 200 OK" for the CANCEL to dst_ip:5060.
int auto_answer_cancel_200ok(const char *dst_ip, const char *cancel);
