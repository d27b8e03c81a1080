/*
 * Starts programs with posix_spawnp and waits for them. spawn_program remaps the three standard
 * streams, closes every other descriptor in the child, and gives the child the default SIGPIPE
 * action and an empty signal mask. wait_program reaps one child and returns its raw wait status,
 * which run_shell passes back for a /bin/sh -c command. ShellOutput runs a command with its
 * standard output piped into a FILE that the caller reads, and reaps the child when it is
 * destroyed.
 */
#include "core/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The child inherits the daemon's environment through this.
extern char **environ;

namespace {

// Owns the file actions and destroys them on every return path of spawn_program.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&fa_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    posix_spawn_file_actions_t *get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

// The daemon ignores SIGPIPE (a peer that goes away is an error to handle, not
// the end of the gateway), and a thread may block signals; an ignored signal
// and the mask would pass on to the program. A shell pipeline relies on the
// default: its writer ends when the reader has gone.
class SpawnAttributes {
public:
    SpawnAttributes()
    {
        posix_spawnattr_init(&attr_);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;
    const posix_spawnattr_t *get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

} // namespace

pid_t spawn_program(const char *const argv[], const ChildStreams &streams)
{
    // Failures set errno and return -1; a posix_spawnp error code is put into errno too.
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    SpawnActions actions;
    if (streams.out >= 0)
        posix_spawn_file_actions_adddup2(actions.get(), streams.out, STDOUT_FILENO);
    if (streams.err >= 0)
        posix_spawn_file_actions_adddup2(actions.get(), streams.err, STDERR_FILENO);
    // null_input takes precedence over in; a negative descriptor keeps the daemon's own stream.
    if (streams.null_input)
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    else if (streams.in >= 0)
        posix_spawn_file_actions_adddup2(actions.get(), streams.in, STDIN_FILENO);
    // Runs after the copies above: only the three standard streams stay.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    pid_t pid = -1;
    const SpawnAttributes attributes;
    const int rc = posix_spawnp(&pid, argv[0], actions.get(), attributes.get(),
                                const_cast<char *const *>(argv), environ);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

int wait_program(pid_t pid)
{
    if (pid <= 0)
        return -1;
    int status = 0;
    // Retries when a signal interrupts the wait. The status is raw, to be read with WIFEXITED and
    // the like.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int run_shell(const char *command)
{
    if (command == nullptr)
        return -1;
    const char *const argv[] = {"/bin/sh", "-c", command, nullptr};
    return wait_program(spawn_program(argv));
}

ShellOutput::ShellOutput(const char *command)
{
    if (command == nullptr)
        return;
    int fds[2];
    // Close-on-exec keeps the pipe out of other programs; the copy made onto the child's output
    // does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    const char *const argv[] = {"/bin/sh", "-c", command, nullptr};
    ChildStreams streams;
    streams.out = fds[1];
    pid_ = spawn_program(argv, streams);
    // The parent's write end is closed so reading meets end of file once the child exits.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    file_ = fdopen(fds[0], "r");
    if (file_ == nullptr)
        close(fds[0]);
}

ShellOutput::~ShellOutput()
{
    // Closing the read end first means a child still writing meets SIGPIPE, whose default action
    // ends it, so the wait below returns.
    if (file_ != nullptr)
        fclose(file_);
    wait_program(pid_);
}
