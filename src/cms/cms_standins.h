// TEMPORARY: what the CMS command service calls in code that has not landed
// yet: the IoT manager and I/O-process notices (issue 17) and the update
// thread. One marked place, deleted piece by piece as each owner lands.
#pragma once

/// Tells the IoT manager to download the IP table again.
void notice_iotm_downloadiptable();
/// Forwards an alarm notice to the IoT manager.
void notice_iotm_alarmevent(const char *text);
/// Asks the I/O process for one fact ("r1ver", "hwver", "tutkuid").
void semd_riziv_mq(const char *action, const char *name, const char *value, const char *extra);
/// Starts the update thread and the I/O-process thread.
void cms_start_update_thread();
void cms_start_io_process_thread();

struct bufferevent;
/// Reads one IoT manager frame from a connection of TCP 54544.
void iotm_cmd_read(bufferevent *bev);
