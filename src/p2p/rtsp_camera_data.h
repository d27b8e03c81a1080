// Internal to the RTSP relay: the camera's side of a relayed session. The
// bytes a camera sends are a stream of interleaved media frames ("$",
// channel, 16-bit big-endian length, payload) and text replies; they are
// gathered in the session's fixed buffer and taken apart there, whatever the
// read boundaries. Replies go through the relay's state machine and are
// rewritten to look as if the gateway sent them; frames go to the app with
// the lost-video recovery. Runs on the loop thread under rtsp_mutex[sid].
#pragma once

#include <string_view>

#include "p2p/session_table.h"

/// Size of a session's camera buffer, and how much of it holds camera bytes.
inline constexpr int RTSP_BUF_SIZE = 10240;
inline constexpr int RTSP_BUF_USE = 9216;

/// Camera bytes received but not yet handled, per session.
extern char rtsp_buf[P2P_SESSIONS][RTSP_BUF_SIZE];
extern int rtsp_offset[P2P_SESSIONS];

/// Where the camera's data goes.
struct RtspAppOut {
    /// Bytes of an interleaved frame for the app: the whole frame, or for a
    /// frame longer than the buffer its first piece (start set) and then the
    /// rest as it arrives. Returns 0, or a negative errno when the app cannot
    /// take the frame now (only for a start piece; the frame is then dropped).
    int (*frame)(int sid, const char *data, int len, bool start);
    /// A rewritten text reply for the app.
    void (*reply)(int sid, const char *data, int len);
};

/// Forgets every byte kept for the session (a new camera connection).
void rtsp_camera_reset(int sid);

/// Handles the rtsp_offset[sid] bytes in rtsp_buf[sid]: complete frames and
/// replies are passed on, an incomplete one is moved to the start of the
/// buffer, bytes that are neither (the stream out of step) are skipped up to
/// the next frame or reply.
void rtsp_camera_bytes(int sid, const RtspAppOut &out);

/// The reply state machine for one complete text reply: updates the
/// session's record and writes the reply to pass on into out (cap bytes, the
/// terminator included). Returns its length, or -1 when nothing is passed on.
int rtsp_camera_reply(int sid, std::string_view reply, char *out, int cap);

/// Sets the Content-Length header of the message in msg (len bytes, cap
/// bytes of room) to the length of its body. Returns the new length, the old
/// one when there is no such header or no end of headers, or -1 when the
/// message would not fit.
int rtsp_fix_content_length(char *msg, int len, int cap);
