// Programs the daemon starts: they see their standard streams and nothing else
// of the daemon, even descriptors a library left without close-on-exec.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/child_process.h"

namespace {

std::string read_all(FILE *f)
{
    std::string out;
    std::array<char, 256> buf{};
    while (fgets(buf.data(), static_cast<int>(buf.size()), f) != nullptr)
        out += buf.data();
    return out;
}

} // namespace

TEST(ChildProcess, ChildKeepsOnlyItsStandardStreams)
{
    // As a library leaves them: a socket pair and a pipe, inheritable.
    int pair[2];
    int pipe_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(fcntl(pair[0], F_GETFD) & FD_CLOEXEC, 0);

    std::string command = "for n in 0 1 2";
    for (int fd : {pair[0], pair[1], pipe_fds[0], pipe_fds[1]})
        command += " " + std::to_string(fd);
    command += "; do [ -e /proc/$$/fd/$n ] && echo $n; done; exit 0";
    ShellOutput out(command.c_str());
    ASSERT_TRUE(out);
    EXPECT_EQ(read_all(out.get()), "0\n1\n2\n");

    for (int fd : {pair[0], pair[1], pipe_fds[0], pipe_fds[1]})
        close(fd);
}

TEST(ChildProcess, StreamsStatusAndFailures)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ChildStreams streams;
    streams.out = fds[1];
    streams.err = fds[1];
    streams.null_input = true;
    const char *const argv[] = {"sh", "-c", "read x; echo \"in[$x]\"; echo err >&2; exit 3", nullptr};
    const pid_t pid = spawn_program(argv, streams);
    ASSERT_GT(pid, 0);
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "in[]\nerr\n");
    fclose(f);
    const int status = wait_program(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    EXPECT_EQ(WEXITSTATUS(run_shell("exit 5")), 5);
    const char *const missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(spawn_program(missing), -1);
    EXPECT_EQ(wait_program(-1), -1);
    const char *const none[] = {nullptr};
    EXPECT_EQ(spawn_program(none), -1);
}

// The daemon ignores SIGPIPE and a thread may block it; a program it starts
// must still end on a broken pipe as any program does (a shell pipeline's
// writer relies on it), so the child starts with the default handling.
TEST(ChildProcess, ChildGetsDefaultSignalHandling)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_action {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_action), 0);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t old_mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask), 0);

    // A shell cannot undo a signal ignored when it started: it would survive.
    const int status = run_shell("kill -PIPE $$; exit 0");

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_action, nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}
