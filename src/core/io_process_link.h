// The gateway's side of the I/O process: commands for the front-panel
// indicators and general write commands (the watchdog feed, information
// requests), sent as type-1 records on the I/O process's message queue.
#pragma once

/// Key of the I/O process's message queue.
inline constexpr int RIZIV_IO_MSG_KEY = 0x6288;
/// Size argument of its records (the text after the type).
inline constexpr int RIZIV_IO_TEXT_SIZE = 260;

/// The indicator text for value n: 0 off, 9999 steady on, any other value
/// flashing with number n. Returns the text written into out (size bytes).
const char *riziv_io_led_text(char *out, int size, const char *name, int n);

/// Sets the "cloud" indicator: 1 while logging in to the P2P platform, 9999 once
/// logged in. Returns 0, or -1 when the I/O process's queue does not exist or
/// is full (the change is lost).
int set_wan_led(int n);

/// Sets the "option" indicator. Returns 0, or -1 as set_wan_led.
int set_option_led(int n);

/// The general write command text for name, filename, stat and number, written
/// into out (size bytes). Returns out.
const char *riziv_io_write_text(char *out, int size, const char *name, const char *stat, const char *number,
                                const char *filename);

/// Sends the general write command, creating the I/O process's queue when it
/// does not exist yet. The send never waits: a full queue (no I/O process
/// reading) drops the record instead of stopping the caller's thread. Returns
/// 0 when the record was queued, -1 when the queue cannot be had or is full.
int semd_riziv_mq(const char *name, const char *stat, const char *number, const char *filename);
