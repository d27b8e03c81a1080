// The table of connected app sessions, indexed by the P2P session number
// (SID 0..7), and the per-session locks around writes on the SIP and IoT
// channels. The session manager fills it; the SIP relays, the media relay and
// the event loop read and update single fields. The flags and the expiry time
// are written by several threads (readers, watchdog, service callbacks) and
// only polled, so each is one atomic word; the three login texts change under
// tutk_login_mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

/// Largest number of app sessions; SIDs run 0..P2P_SESSIONS-1.
inline constexpr int P2P_SESSIONS = 8;

/// P2P channel that carries SIP text between the gateway and an app.
inline constexpr int P2P_SIP_CHANNEL = 8;

/// One app session.
struct tutk_ch_t {
    char device_id[32]; ///< app's device id (its account); empty when nobody is logged in
    char channel_id[32];
    char nick_name[32];
    char peer_ip[16];                   ///< LAN door station or monitor of the current call (tutk_peer_mutex)
    std::atomic<uint16_t> peer_audio_port; ///< that device's audio RTP port
    std::atomic<int32_t> expire_time;   ///< session ends when the clock passes it
    std::atomic<int32_t> audio_pkt_cnt; ///< LAN audio packets since the call's node was refreshed
    std::atomic<uint32_t> active;       ///< command-channel readers run while set
    std::atomic<uint32_t> video_on;     ///< channel 1 switched on
    std::atomic<uint32_t> audio_on;     ///< channel 2 switched on, audio reader running
    std::atomic<uint32_t> live;         ///< live check runs while set
    int audio_fd;                       ///< LAN audio socket, port 4100 + 2*SID
    int video_fd;                       ///< LAN video socket, port 4200 + 2*SID
    // The call's media facts: written by whichever thread sees the call's
    // 200 OK (again for a retransmission) while the loop relays its media.
    std::atomic<uint32_t> audio_pt;     ///< audio payload number of the call
    std::atomic<uint32_t> video_pt;     ///< RTP payload type the app expects for video
    std::atomic<int16_t> is_ios;        ///< the app runs on iOS
    std::atomic<int32_t> call_index;    ///< the call's node in the channel table
};

extern tutk_ch_t tutk_ch_data[P2P_SESSIONS];

/// Guards the login texts (device_id, channel_id, nick_name) of every
/// session: the session's live-check thread changes them under it, lookups
/// by device id read them under it.
extern std::mutex tutk_login_mutex;

/// Copies the device id of session sid into out (size bytes, terminated)
/// under tutk_login_mutex; empty for a free slot or an invalid SID.
void tutk_copy_device_id(int sid, char *out, std::size_t size);

/// True for a SID that indexes the session tables.
constexpr bool tutk_sid_valid(int sid)
{
    return sid >= 0 && sid < P2P_SESSIONS;
}

/// Guards peer_ip of each session: the call's 200 OK writes it, the audio
/// reader reads it when it starts.
extern std::mutex tutk_peer_mutex[P2P_SESSIONS];

/// Held around each write on P2P channel 8 (SIP) of a session.
extern std::mutex tutk_sip_mutex[P2P_SESSIONS];
/// Held around each write on P2P channel 4 (IoT commands) of a session.
extern std::mutex tutk_iot_mutex[P2P_SESSIONS];

/// Switches the media channels of a session on for an answered call and
/// starts the audio reader. Idempotent per channel. Returns 0.
int new_tutk_avstream_proc(int sid);

/// Switches the media channels of a session off (call ended).
void del_tutk_avstream_proc(int sid);
