// The gateway's TCP links to the IoT manager and the local MQTT proxy.
#pragma once

/// Bytes of the IoT manager frame header: int32 command, 24-byte name.
inline constexpr int IOTM_HEADER_SIZE = 28;
/// Command code of an app's packet handed to the IoT manager.
inline constexpr int REQ_APP_DATA = 3;

/// Sends one app packet to the IoT manager. frame holds len bytes: a 28-byte
/// header followed by the packet; the header is filled here. Returns -1.
int iotm_cmd_write(int len, char *frame);

/// Writes len bytes of data to the MQTT proxy at host:port over a new TCP
/// connection and closes it. Returns the bytes written, or -1.
int iotm2mqttproxy(const char *host, int port, const char *data, int len);
