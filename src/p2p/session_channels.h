// What the layers above the session manager see of an app session: the P2P
// channel numbers, the read limits, the session generation that tells a
// thread whether its session is still the one on its SID, and the hand-off
// points through which the session manager gives work to those layers.
//
// Hand-offs: the session manager knows nothing of SIP, the CMS service or the
// IoT manager. The daemon fills SessionHandlers once at start-up, before the
// P2P service starts; a handler left empty means the work is dropped (the
// packet is read and discarded, no thread is started), which is also what
// unit tests of this layer get.
#pragma once

#include <atomic>
#include <cstdint>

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
/// Bytes kept free in front of a channel-4 packet handed to `iotm_packet`:
/// room for the IoT manager's frame header (int32 command, 24-byte name), so
/// the packet is framed without a copy.
inline constexpr int SESSION_IOTM_HEADROOM = 28;

/// Bumped each time a session starts on the SID.
extern std::atomic<std::uint32_t> tutk_session_gen[P2P_SESSIONS];

/// True while gen is still the generation of the session on sid.
inline bool tutk_session_current(int sid, std::uint32_t gen)
{
    return tutk_session_gen[sid].load() == gen;
}

/// Work the session manager hands upwards. Every handler runs on a thread of
/// the session concerned (or, for call_alive, on the LAN event loop) and may
/// block only as long as its own channel can wait.
struct SessionHandlers {
    /// Body of the channel-8 (SIP) reader thread of a new session, given the
    /// session's generation; returns when the session ends or is no longer
    /// the one on the SID. The SIP relay's `thread_tutkrxsipcmd`.
    void (*sip_reader)(int sid, std::uint32_t gen) = nullptr;
    /// One channel-4 packet of n bytes for the IoT manager. frame points
    /// SESSION_IOTM_HEADROOM bytes before the packet; those bytes are free for
    /// the frame header. The packet is followed by a terminating zero.
    void (*iotm_packet)(int sid, char *frame, int n) = nullptr;
    /// One zero-terminated channel-6 command text for the RezoZOZ.
    void (*rezozoz_text)(int sid, char *text) = nullptr;
    /// A call's audio is still flowing: keeps the call's channel-table node
    /// (call_index of the session) from expiring.
    void (*call_alive)(int call_index) = nullptr;
};

/// Installs the handlers. Called once by start-up, before `tutk_init` and
/// `lan_init` start the threads that use them.
void set_session_handlers(const SessionHandlers &handlers);

/// The installed handlers (empty ones until set_session_handlers).
const SessionHandlers &session_handlers();
