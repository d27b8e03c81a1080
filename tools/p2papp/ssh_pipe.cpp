// p2papp's SSH pipe (ssh_pipe.h). Three threads meet here: the client's
// reader (packet handler: server bytes to standard output, close notices),
// the heartbeat thread, and the main thread copying standard input. They
// share a few atomics and a wake-up pipe that ends the main thread's wait.
#include "ssh_pipe.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kChannelSsh = 7;
constexpr int kChannelLive = 3;
constexpr int kPacketMax = 1384;
constexpr auto kOpenEvery = std::chrono::milliseconds(1000);
constexpr auto kLiveEvery = std::chrono::milliseconds(2000);
constexpr auto kOpenTimeout = std::chrono::seconds(20);

std::atomic<bool> server_spoke{false};
std::atomic<bool> tunnel_closed{false};
std::atomic<bool> output_failed{false};
int wake_pipe[2] = {-1, -1};
std::mutex state_mutex;
std::condition_variable state_cv;

void wake()
{
    {
        std::lock_guard lk(state_mutex);
    }
    state_cv.notify_all();
    const char c = 1;
    if (wake_pipe[1] >= 0)
        (void)!write(wake_pipe[1], &c, 1);
}

bool write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

void ssh_pipe_prepare(p2psvc::AppClient &app)
{
    if (pipe(wake_pipe) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;
    app.channel_on(kChannelSsh);
    app.channel_on(kChannelLive);
    app.set_packet_handler([](p2psvc::AppClient::Packet &&p) {
        if (p.channel == kChannelSsh) {
            // Blocking here holds the client's reader, which slows the
            // gateway down rather than losing bytes.
            if (!output_failed && !write_all(STDOUT_FILENO, p.data.data(), p.data.size())) {
                output_failed = true;
                wake();
            }
            if (!server_spoke.exchange(true))
                wake();
        } else if (p.channel == kChannelLive && std::string_view(p.data).find("-SSHCLOSE") != std::string_view::npos) {
            tunnel_closed = true;
            wake();
        }
    });
}

int ssh_pipe_run(p2psvc::AppClient &app, const std::string &name)
{
    std::atomic<bool> stop{false};
    std::thread heartbeat([&] {
        std::unique_lock lk(state_mutex);
        while (!stop) {
            const bool opened = server_spoke.load();
            lk.unlock();
            app.send(kChannelLive, opened ? name : name + "-SSHOPEN");
            lk.lock();
            state_cv.wait_for(lk, opened ? kLiveEvery : kOpenEvery, [&] { return stop.load(); });
        }
    });
    auto finish = [&](int status) {
        {
            std::lock_guard lk(state_mutex);
            stop = true;
        }
        state_cv.notify_all();
        heartbeat.join();
        return status;
    };

    // ssh speaks first, but the tunnel takes nothing until it is open: hold
    // standard input back until the server has said hello.
    {
        std::unique_lock lk(state_mutex);
        state_cv.wait_for(lk, kOpenTimeout,
                          [&] { return server_spoke.load() || tunnel_closed.load() || !app.open(); });
    }
    if (!app.open())
        return finish(1);
    if (!server_spoke || tunnel_closed) {
        std::fprintf(stderr, "p2papp: the gateway's SSH tunnel did not open\n");
        return finish(2);
    }

    std::array<char, kPacketMax> buf;
    int status = 0;
    for (;;) {
        std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            break;
        if (tunnel_closed || output_failed)
            break;
        if (!app.open()) {
            status = 1;
            break;
        }
        if (fds[1].revents != 0) {
            char drain[16];
            (void)!read(wake_pipe[0], drain, sizeof drain);
        }
        if (fds[0].revents == 0)
            continue;
        const ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            app.send(kChannelLive, name + "-SSHCLOSE");
            break;
        }
        if (!app.send(kChannelSsh, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
            status = 1;
            break;
        }
    }
    return finish(status);
}
