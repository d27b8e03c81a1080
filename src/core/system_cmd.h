// Shell commands, reboot and the system clock: the few places where the daemon
// changes the board itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

/// Set by system_reboot; while set, the update thread stops feeding the hardware watchdog.
extern std::atomic<uint8_t> watchdog_flg;

/// Runs command through the shell and prints each line of its output (lines longer than
/// 1280 bytes come in pieces). When expect is given and not empty, a line containing it
/// counts as success and prints which push service answered. With print_flag set, the
/// command is named at the end. Returns 1 on success, else 0.
int run_program(int print_flag, const char *command, const char *expect);

/// Runs a program without a shell: argv[0] is looked up in PATH, argv ends with a null
/// pointer. With input_path, the program reads that file as its standard input. Waits for
/// it and returns its exit status, or -1 when it could not be started (or input_path cannot
/// be opened).
int run_command(const char *const argv[], const char *input_path);

/// Stops the watchdog feed, waits 1 second and runs "/sbin/reboot".
void system_reboot();

/// Sets the system clock from local time written as "YYYY-MM-DD hh:mm:ss" (any separator
/// characters). A text too short to hold all six fields leaves the clock alone. Returns 1.
int set_time(const char *text);

/// The conversion behind set_time: reads the six fields at their fixed positions as local
/// time (daylight saving by the time-zone rules). Returns false when text is too short or
/// the date cannot be represented.
bool local_time_text_to_calendar(const char *text, time_t *out);
