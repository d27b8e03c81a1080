// The daemon's banner and its debug console on the controlling terminal.
#pragma once

/// Prints the banner with the compiled-in version.
void show_program_ver();

/// Reads one key press from standard input without echo. Returns the key, or
/// EOF at once when standard input is not a terminal or has ended.
int getch();

/// Cloud-update countdown: set to 20 at start, counted down by the update
/// thread once per pass; the cloud firmware-list query runs when it reaches 0.
/// A one-byte value written without a lock by the console and that thread.
extern volatile unsigned char watch_dog_update_tm;

/// Handles one console key (upper- or lower-case letter): queues its test
/// command. Keys without a command are ignored.
void console_key(int key);

/// The main thread's last job: reads keys forever, one pass per second.
[[noreturn]] void console_loop();
