// Internal to the session manager: the per-session threads and the session
// generation that tells a thread whether its session is still the one on its
// SID. A SID is handed out again as soon as its session ends, while the old
// session's readers may still be waiting in a read for up to 6 s; the
// generation keeps them from carrying on with the new session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "p2p/session_table.h"

/// P2P channels of a session.
enum TutkChannel : int {
    TUTK_CH_VIDEO = 1,
    TUTK_CH_AUDIO = 2,
    TUTK_CH_LIVE = 3,
    TUTK_CH_IOTM = 4,
    TUTK_CH_RTSP = 5,
    TUTK_CH_REZOZOZ = 6,
    TUTK_CH_SSH = 7,
    TUTK_CH_SIP = 8,
};

/// Largest packet read from a channel.
inline constexpr int TUTK_READ_MAX = 1388;
/// Read time-out on the command channels, in milliseconds.
inline constexpr unsigned TUTK_READ_TIMEOUT_MS = 6000;
/// Seconds a heartbeat keeps a session alive.
inline constexpr int TUTK_LIVE_SECONDS = 16;

/// Bumped each time a session starts on the SID.
extern std::atomic<std::uint32_t> tutk_session_gen[P2P_SESSIONS];

/// True while gen is still the generation of the session on sid.
inline bool tutk_session_current(int sid, std::uint32_t gen)
{
    return tutk_session_gen[sid].load() == gen;
}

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

/// Starts fn detached; prints "error in create Thread <name>!!" to standard
/// error when the thread cannot be made. Returns 0 or -1.
int tutk_start_thread(const char *name, std::function<void()> fn);
