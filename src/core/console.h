// The daemon's banner and its debug console on the controlling terminal.
#pragma once

#include <atomic>
#include <span>

/// Prints the banner with the compiled-in version.
void show_program_ver();

/// Reads one key press from standard input without echo. Returns the key, or
/// EOF at once when standard input is not a terminal or has ended.
int getch();

/// Cloud-update countdown: set to 20 at start, counted down by the update
/// thread once per pass; the cloud firmware-list query runs when it reaches 0.
/// Written by the console and that thread; each access is one atomic step.
extern std::atomic<unsigned char> watch_dog_update_tm;

/// A console key the layers above give the console: the test commands that
/// queue CMS records or query the RezoZOZ. The console itself only knows "U"
/// (run the cloud-update check in 3 s).
struct ConsoleKey {
    char key;          ///< upper-case letter; the lower-case one does the same
    void (*action)();
};

/// Installs the keys of the layers above. Called once by start-up, before
/// console_loop; the table must outlive the process.
void console_set_keys(std::span<const ConsoleKey> keys);

/// Handles one console key (upper- or lower-case letter). Keys without a
/// command are ignored.
void console_key(int key);

/// The main thread's last job: reads keys forever, one pass per second.
[[noreturn]] void console_loop();
