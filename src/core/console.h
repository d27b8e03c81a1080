// The daemon's banner and its debug console on the controlling terminal.
#pragma once

/// Prints the banner with the compiled-in version.
void show_program_ver();

/// Reads one key press from standard input without echo. Returns the key, or
/// EOF at once when standard input is not a terminal or has ended.
int getch();

/// The main thread's last job: reads keys forever, one pass per second.
[[noreturn]] void console_loop();
