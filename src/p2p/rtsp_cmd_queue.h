// The RTSP command ring: RTSP requests from the apps' channel 5 and the
// close requests of their heartbeats, taken by the RTSP command worker.
#pragma once

/// Queues len bytes of request text for the RTSP relay of session sid.
/// Returns 0, or -1 when the record was not queued.
int push_RtspCmdQ(int sid, int len, const char *text);
