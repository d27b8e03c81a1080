// Per-session record of the RTSP relay: the camera connection, the app's
// tunnel and A/V connections and the relay's state. The relay's loop
// handlers, the channel-5 worker, the event loop's accept handler and the
// session watchdog use it.
//
// The relay itself changes a record only under rtsp_mutex[sid] (loop thread
// and channel-5 worker). The words other threads poll without that lock (the
// live check reads the state, the ports and close_req; the media handlers
// read the state and the camera's address) are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <event2/event_struct.h>
#include <mutex>

#include "p2p/session_table.h"

struct tutk_rtsp_ch_t {
    char cam_ip[16];                ///< camera address
    std::atomic<uint32_t> cam_addr; ///< camera IPv4 address, network order (media sources are compared with it)
    int32_t cam_port;               ///< camera RTSP port, 554 by default
    std::atomic<int32_t> app_vport; ///< first client_port of the app's video SETUP
    std::atomic<int32_t> app_aport; ///< first client_port of the app's audio SETUP
    int32_t cam_vport;              ///< camera's video server_port, network byte order
    int32_t cam_aport;              ///< camera's audio server_port, network byte order
    int32_t has_audio;
    int32_t interleaved; ///< RTP over the RTSP connection
    int32_t rtp_seq;
    int cam_fd;                 ///< TCP connection to the camera
    int tunnel_fd;              ///< app's tunnel connection, 0 when none
    int av_fd;                  ///< connection accepted on the A/V stream port 54816 + SID
    int ctrl_fd;                ///< UDP socket sending control datagrams to the loop
    std::atomic<int32_t> state; ///< 0 idle .. 4 playing
    int16_t app_teardown;
    int16_t vrecover;
    std::atomic<int16_t> close_req;
    int32_t setup_audio;
    char play_url[256];
    char session_id[64]; ///< whole: cameras give ids longer than 15 characters
};

extern tutk_rtsp_ch_t tutk_rtsp_ch_data[P2P_SESSIONS];

/// Serialises the relay's work on one session between the loop thread, the
/// channel-5 worker and the watchdog's logout.
extern std::mutex rtsp_mutex[P2P_SESSIONS];

/// Read event of each session's camera connection on the loop.
extern event client_read_ev[P2P_SESSIONS];
