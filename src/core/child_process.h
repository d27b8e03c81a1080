// The one way the daemon starts another program. A child gets standard input,
// output and error and nothing else of the daemon: every other descriptor is
// closed in the child before the program runs, whatever its close-on-exec
// flag says. The daemon opens its own descriptors close-on-exec, but a library
// may not (libcurl's wake-up socket pair of a transfer in progress, say), and a
// child that keeps a socket of the gateway's holds its port or connection for
// as long as it lives. Nor does a child take the daemon's signal handling: it
// starts with SIGPIPE at its default and no signal blocked.
#pragma once

#include <cstdio>
#include <sys/types.h>

/// Where the child's standard streams go: a descriptor of the daemon to copy
/// (-1 keeps the daemon's own), and whether standard input is "/dev/null".
struct ChildStreams {
    int out = -1;
    int err = -1;
    bool null_input = false;
    int in = -1; ///< standard input from this descriptor (when null_input is not set)
};

/// Starts argv[0] (looked up in PATH when it holds no '/') with the arguments
/// argv (terminated by a null pointer), no shell in between. Returns the
/// child's process id, or -1 (errno set) when it could not be started.
pid_t spawn_program(const char *const argv[], const ChildStreams &streams = {});

/// Waits for a child started by spawn_program; returns its wait status, or -1.
int wait_program(pid_t pid);

/// Runs a command line through "/bin/sh -c" and waits for it (the daemon's
/// own fixed commands only: no text from the network may be part of it).
/// Returns the wait status, or -1 when the shell could not be started.
int run_shell(const char *command);

/// The standard output of a command line run through "/bin/sh -c", read as a
/// stream; closing it waits for the command.
class ShellOutput {
public:
    explicit ShellOutput(const char *command);
    ~ShellOutput();
    ShellOutput(const ShellOutput &) = delete;
    ShellOutput &operator=(const ShellOutput &) = delete;

    /// The command's output; null when it could not be started.
    FILE *get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

private:
    FILE *file_ = nullptr;
    pid_t pid_ = -1;
};
