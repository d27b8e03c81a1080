// The table of connected app sessions, indexed by the P2P session number
// (SID 0..7), and the per-session locks around writes on the SIP and IoT
// channels. The session manager fills it; the SIP relays, the media relay and
// the event loop read and update single fields.
#pragma once

#include <cstdint>
#include <pthread.h>

/// Largest number of app sessions; SIDs run 0..P2P_SESSIONS-1.
inline constexpr int P2P_SESSIONS = 8;

/// P2P channel that carries SIP text between the gateway and an app.
inline constexpr int P2P_SIP_CHANNEL = 8;

/// One app session.
struct tutk_ch_t {
    char device_id[32]; ///< app's device id (its account); empty when nobody is logged in
    char channel_id[32];
    char nick_name[32];
    char peer_ip[16];         ///< LAN door station or monitor of the current call
    uint16_t peer_audio_port; ///< that device's audio RTP port
    int32_t expire_time;      ///< session ends when the clock passes it
    int32_t audio_pkt_cnt;    ///< LAN audio packets since the call's node was refreshed
    uint32_t active;          ///< command-channel readers run while set
    uint32_t video_on;        ///< channel 1 switched on
    uint32_t audio_on;        ///< channel 2 switched on, audio reader running
    uint32_t live;            ///< live check runs while set
    int audio_fd;             ///< LAN audio socket, port 4100 + 2*SID
    int video_fd;             ///< LAN video socket, port 4200 + 2*SID
    uint32_t audio_pt;        ///< audio payload number of the call
    uint32_t video_pt;        ///< RTP payload type the app expects for video
    int16_t is_ios;           ///< the app runs on iOS
    int32_t call_index;       ///< the call's node in the channel table
};

extern tutk_ch_t tutk_ch_data[P2P_SESSIONS];

/// Held around each write on P2P channel 8 (SIP) of a session.
extern pthread_mutex_t tutk_sip_mutex[P2P_SESSIONS];
/// Held around each write on P2P channel 4 (IoT commands) of a session.
extern pthread_mutex_t tutk_iot_mutex[P2P_SESSIONS];

/// Switches the media channels of a session on for an answered call and
/// starts the audio reader. Idempotent per channel. Returns 0.
int new_tutk_avstream_proc(int sid);

/// Switches the media channels of a session off (call ended).
void del_tutk_avstream_proc(int sid);
