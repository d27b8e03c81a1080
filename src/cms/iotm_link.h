// The gateway's links to the IoT manager as the daemon's start-up and the
// session manager see them: its message queue and threads, the app packets
// it receives over TCP, and the LAN command sender.
#pragma once

/// Bytes of the IoT manager frame header: int32 command, 24-byte name.
inline constexpr int IOTM_HEADER_SIZE = 28;
/// Command code of an app's packet handed to the IoT manager.
inline constexpr int REQ_APP_DATA = 3;

/// Key of the IoT manager's message queue and the text size of its records.
inline constexpr int IOTM_QUEUE_KEY = 0x6388;
inline constexpr int IOTM_QUEUE_TEXT_SIZE = 2048;

/// Sends one app packet to the IoT manager (IotMIP, TCP 54545) over a new
/// connection. frame holds len bytes: a 28-byte header followed by the
/// packet; the header is filled here. Returns -1.
int iotm_cmd_write(int len, char *frame);

/// Frames one channel-4 packet of an app (n bytes after the frame's header
/// room) as an app-data request and sends it to the IoT manager. The session
/// manager's channel-4 hand-off.
void iotm_app_packet(int sid, char *frame, int n);

/// Asks the IoT manager's pairing port (host:port) to release its devices, or
/// to start pairing. One connection each, no answer read.
void send_iotm_device_release(const char *host, int port);
void send_iotm_device_pair(const char *host, int port);

/// Makes the IoT manager's queue and starts its log, picture and discovery
/// threads. Exits the process when the queue cannot be made. Returns 0.
int Iotmlog_init();

/// Starts the LAN command sender (thread_lantxiotcmd). Prints "Init IotCms Sem
/// error!\n" and returns -1 when its semaphore cannot be made; else 0.
int IocCmd_init();

/// Queues len bytes of a LAN device command for the sender. Waits in 100 ms
/// steps while the ring is full. Returns 0, or -1 for an entry that could
/// never fit.
int push_IotCmdQ(int len, const char *data);
