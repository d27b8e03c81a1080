// The gateway's side of the I/O process: commands for the front-panel
// indicators, sent as type-1 records on the I/O process's message queue.
#pragma once

/// Key of the I/O process's message queue.
inline constexpr int RIZIV_IO_MSG_KEY = 0x6288;
/// Size argument of its records (the text after the type).
inline constexpr int RIZIV_IO_TEXT_SIZE = 260;

/// The indicator text for value n: 0 off, 9999 steady on, any other value
/// flashing with number n. Returns the text written into out (size bytes).
const char *riziv_io_led_text(char *out, int size, const char *name, int n);

/// Sets the "cloud" indicator: 1 while logging in to the P2P platform, 9999 once
/// logged in. Returns 0, or -1 when the I/O process's queue does not exist.
int set_wan_led(int n);

/// Sets the "option" indicator. Returns 0, or -1 when the queue does not exist.
int set_option_led(int n);
