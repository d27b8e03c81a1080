// The pid file that tells the board's scripts which process is the daemon.
#pragma once

/// Creates or truncates path and writes the process id as "%d\n". When the
/// file cannot be opened, prints the reason to standard error and aborts.
void pidfile_write(const char *path);
