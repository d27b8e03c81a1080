// The gateway's TCP link to the IoT manager.
#pragma once

/// Bytes of the IoT manager frame header: int32 command, 24-byte name.
inline constexpr int IOTM_HEADER_SIZE = 28;
/// Command code of an app's packet handed to the IoT manager.
inline constexpr int REQ_APP_DATA = 3;

/// Sends one app packet to the IoT manager. frame holds len bytes: a 28-byte
/// header followed by the packet; the header is filled here. Returns -1.
int iotm_cmd_write(int len, char *frame);

/// Frames one channel-4 packet of an app (n bytes after the frame's header
/// room) as an app-data request and sends it to the IoT manager. The session
/// manager's channel-4 hand-off.
void iotm_app_packet(int sid, char *frame, int n);
