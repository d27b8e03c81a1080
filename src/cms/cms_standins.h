// TEMPORARY: what the CMS command service calls in code that has not landed
// yet: the IoT manager and I/O-process notices (issue 17). One marked place,
// deleted piece by piece as each owner lands.
#pragma once

/// Tells the IoT manager to download the IP table again.
void notice_iotm_downloadiptable();
/// Forwards an alarm notice to the IoT manager.
void notice_iotm_alarmevent(const char *text);
/// Starts the I/O-process thread.
void cms_start_io_process_thread();

struct bufferevent;
/// Reads one IoT manager frame from a connection of TCP 54544.
void iotm_cmd_read(bufferevent *bev);
