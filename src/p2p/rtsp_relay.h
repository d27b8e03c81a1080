// Internal to the p2p layer: the RTSP relay's entry points beside its loop
// handlers (declared in loop_handlers.h) and its command ring
// (rtsp_cmd_queue.h).
#pragma once

#include <string_view>

/// Control datagrams to the loop: UDP port of the loop, and the first port
/// each session's control socket is bound to (plus the SID).
inline constexpr int RTSP_CTRL_PORT = 54816;
inline constexpr int RTSP_CTRL_SRC_PORT = 54800;

/// Zeroes the relay's records (start-up).
void rtsp_relay_init();

/// A record of the command ring: "RTSPCLOSE" closes the session's relay,
/// anything else is a request of the channel-5 path. Worker thread.
void rtsp_channel_request(int sid, const char *text, int len);

/// The channel-5 path for one request. Worker thread.
void p2p_rtsp_cmd_pars(int sid, std::string_view text);

/// Sends a control datagram (at most 32 bytes) to the loop from fd (a
/// session's control socket), or from a passing socket when fd is not open:
/// the loop must hear a close even when that socket could not be bound.
void send_ctrl_datagram(int fd, const char *text);

/// send_ctrl_datagram from the session's RTSP control socket.
void send_rtsp_ctrl_cmd(int sid, const char *text);

/// Sends the camera the relay's own TEARDOWN for the stream it plays.
void sendTeardown(int sid, int fd);

/// Read handler of a camera connection (arg: the SID). Loop thread.
void on_rtspclient_read(int fd, short events, void *arg);

/// Puts the session's relay back to idle after its app logged out: the
/// camera connection and the control socket are closed. Watchdog thread.
void rtsp_relay_logout(int sid);
