// Requests to the RezoZOZ, the CMS and LAN devices made by the CMS command
// thread and the device command thread, whose answers go back to an app.
#pragma once

/// Key of the device message queue shared with no one but this process.
inline constexpr int DEVICE_MSG_KEY = 0x6088;
/// Size argument of a device message queue record (the text after the type).
inline constexpr int DEVICE_MSG_TEXT_SIZE = 260;

extern int devmsgid;

/// Removes a device message queue left by an earlier run and creates it anew.
/// Exits the process with status 1 when it cannot be created.
void device_queue_init();

/// Queues an app's DevicesCmd: session digit then the JSON text of "data".
/// Never waits. Returns 0, or -1 when the record was not queued.
int device_queue_send(int sid, const char *json);

/// The device command thread: relays each queued DevicesCmd to its LAN device.
void thread_DevicecmdProc();

/// Reads a DevicesCmd "PORT" text: hexadecimal with a 0x/0X prefix, else decimal.
int device_port_value(const char *text);

/// Code 94: downloads "URL,destination", checks its trailer and installs it.
void app_file_update(const char *text);
