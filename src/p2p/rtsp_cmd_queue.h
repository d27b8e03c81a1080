// The RTSP command ring: RTSP requests from the apps' channel 5 and the
// close requests of their heartbeats, taken by the RTSP command worker
// (thread_lantxRtspcmd), which hands them to the relay.
#pragma once

/// Size of the ring in bytes. A record is a 4-byte little-endian length n,
/// the SID byte and n bytes of request text.
inline constexpr int RTSP_CMD_Q_SIZE = 16384;

/// Queues len bytes of request text for the RTSP relay of session sid. Waits
/// in 100 ms steps while the ring has no room. Returns 0, or -1 when the
/// record was not queued (bad SID or length, or a record larger than the ring).
int push_RtspCmdQ(int sid, int len, const char *text);

/// Takes the oldest record: its SID into *sid and its text, terminated, into
/// buf (room for RTSP_CMD_Q_SIZE bytes). Returns the text's length, or 0 when
/// the ring is empty or holds only part of a record. Used by the worker only.
int pop_RtspCmdQ(int *sid, char *buf);

/// Zeroes the relay's records and starts the RTSP command worker. Called once
/// at start-up. Returns 0, or -1 when the worker cannot be started.
int RtspCmd_init();
