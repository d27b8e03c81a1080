// The local MQTT proxy: every message to it is one short TCP connection with
// one write and no answer read.
#pragma once

/// Writes len bytes of data to the MQTT proxy at host:port over a new TCP
/// connection and closes it. Returns the bytes written, or -1.
int iotm2mqttproxy(const char *host, int port, const char *data, int len);
