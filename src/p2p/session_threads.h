// Internal to the session manager: the per-session threads, the service's
// callbacks and the heartbeat rules. A SID is handed out again as soon as its
// session ends, while the old session's readers may still be waiting in a
// read for up to 6 s; each thread carries the session generation it was
// started for (session_channels.h) and stops once it is no longer current.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/session_channels.h"
#include "p2p/session_table.h"

/// Seconds a heartbeat keeps a session alive.
inline constexpr int TUTK_LIVE_SECONDS = 16;

struct P2PTunnelSessionInfo;

/// Status callback of the service: a dropped tunnel (-30006) makes the
/// session expire at once.
void TunnelStatusCB(int error_code, int sid, void *arg);
/// Session-information callback: refuses sessions without authentication data
/// (-777) or with wrong credentials (-888), else accepts and starts them (0).
int TunnelSessionInfoCB(P2PTunnelSessionInfo *info, void *arg);
/// Starts the six threads of a newly accepted session. Returns 0, -1 for a bad SID.
int new_tutk_channel_proc(int sid);

void thread_livecheck(int sid, std::uint32_t gen);
void thread_tutkrxiotcmd(int sid, std::uint32_t gen);
void thread_tutkrxrtspcmd(int sid, std::uint32_t gen);
void thread_tutkrxrezozozcmd(int sid, std::uint32_t gen);
void thread_tutkrxsshcmd(int sid, std::uint32_t gen);

/// Applies one heartbeat packet (n bytes) of session sid to the session table:
/// expiry, RTSP/SSH/logout requests, login fields, eviction of an older session
/// of the same app. Returns the reply for the app.
struct LiveReply {
    std::string text;
    bool close_sent = false; ///< the reply asks the app to close its RTSP stream
    bool ports = false;      ///< the reply reports the RTSP stream's ports
};
LiveReply tutk_live_heartbeat(int sid, const char *packet, int n);

