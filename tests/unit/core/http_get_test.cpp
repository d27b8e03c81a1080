// HTTP helpers against a small Python HTTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/http_get.h"

namespace {

// Runs the fixture server for the duration of one test.
class HttpPeer {
public:
    // Starts the fixture server as a child process and reads its port from the first line the
    // child prints on a pipe; if the pipe or the read fails, port_ stays 0, which every test
    // rejects with ASSERT_GT.
    HttpPeer()
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child's stdout becomes the pipe's write end, and the parent closes its own copy
            // (149), so fgets sees end of file if the child exits without printing.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            std::string script = std::string(HUB_TEST_DATA) + "/unit/core/fixtures/http_peer.py";
            execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char *>(nullptr));
            // Reached only if execl fails; _exit leaves the copied test process's atexit handlers
            // and stdio buffers untouched.
            _exit(127);
        }
        close(out[1]);
        char line[32] = {};
        FILE *f = fdopen(out[0], "r");
        if (fgets(line, sizeof(line), f) != nullptr)
            port_ = atoi(line);
        fclose(f);
    }
    ~HttpPeer()
    {
        // The child is signalled only if fork succeeded; waitpid then reaps it so no zombie
        // outlives the test.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string url(const char *path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

long file_size(const std::string &path)
{
    struct stat st {};
    // Gives -1 for a missing file so the tests can tell it from an empty one.
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string temp_path(const char *name)
{
    // The process id keeps paths apart when several test processes share the temporary directory.
    return std::string(testing::TempDir()) + "hub_http_" + std::to_string(getpid()) + "_" + name;
}

// The network sockets open in this process, and those of them that a started
// program would inherit. (libcurl's internal socket pairs are not connections.)
struct Sockets {
    std::set<int> all;
    std::set<int> inherited;
};

// Walks /proc/self/fd, keeps descriptors whose link target starts with "socket:" and whose local
// address is IPv4 or IPv6, then sorts out those lacking FD_CLOEXEC.
Sockets open_sockets()
{
    Sockets found;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return found;
    while (const dirent *e = readdir(d)) {
        // The "." and ".." entries are not links, so readlink fails for them and they are skipped.
        const int fd = atoi(e->d_name);
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // One byte of the zeroed buffer is kept back, so the target always ends in a terminator.
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || strncmp(target, "socket:", 7) != 0)
            continue;
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
            (local.ss_family != AF_INET && local.ss_family != AF_INET6))
            continue;
        found.all.insert(fd);
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            found.inherited.insert(fd);
    }
    closedir(d);
    return found;
}

} // namespace

TEST(HttpGet, TransferSocketsAreClosedOnExec)
{
    HttpPeer peer;
    ASSERT_GT(peer.port(), 0);
    struct Seen {
        std::set<int> before;
        std::set<int> transfer;
        std::set<int> inherited;
        std::size_t bytes = 0;
    } seen;
    // Snapshot taken before the transfer, so sockets opened by http_get can be told apart from the
    // test's own.
    seen.before = open_sockets().all;
    // The connection is only sure to be open while data arrives, so the check runs inside the
    // write callback; returning size * count tells libcurl every byte was taken.
    auto sink = [](char *, std::size_t size, std::size_t count, void *arg) -> std::size_t {
        auto *s = static_cast<Seen *>(arg);
        const Sockets now = open_sockets();
        for (int fd : now.all) {
            if (s->before.count(fd) != 0)
                continue;
            s->transfer.insert(fd);
            if (now.inherited.count(fd) != 0)
                s->inherited.insert(fd);
        }
        s->bytes += size * count;
        return size * count;
    };
    const HttpGetResult got = http_get(peer.url("/file").c_str(), HttpGetOptions{10}, sink, &seen);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.connected);
    // /file serves 1000 bytes, the same size the download cases expect.
    EXPECT_EQ(seen.bytes, 1000u);
    EXPECT_FALSE(seen.transfer.empty());
    EXPECT_TRUE(seen.inherited.empty()) << "a connection lacks close-on-exec";
}

TEST(HttpGet, UpdateListFillsTheSinkWithinItsSize)
{
    HttpPeer peer;
    ASSERT_GT(peer.port(), 0);

    char buf[1024];
    HttpListSink sink{0, buf, sizeof(buf)};
    EXPECT_EQ(get_update_list(peer.url("/list").c_str(), &sink), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(sink.length)), "1.2.01,hubc_fw.bin,12345");
    // Comparing as a C string also shows that a terminating zero was written after the data.
    EXPECT_STREQ(buf, "1.2.01,hubc_fw.bin,12345");

    // A reply larger than the buffer ends the transfer instead of overrunning it.
    char small[1024 + 8];
    memset(small, '#', sizeof(small));
    HttpListSink tight{0, small, 1024};
    // 23 is libcurl's write error, the result when a write callback accepts fewer bytes than it
    // was given.
    EXPECT_EQ(get_update_list(peer.url("/big").c_str(), &tight), 23);
    EXPECT_LT(tight.length, 1024);
    EXPECT_EQ(small[1024], '#');

    // The status is not checked here: the body of a 404 is what the caller gets to see.
    HttpListSink miss{0, buf, sizeof(buf)};
    // A 404 still gives 0, since get_update_list does not check the status.
    EXPECT_EQ(get_update_list(peer.url("/missing").c_str(), &miss), 0);
}

TEST(HttpGet, FileDownloadResults)
{
    HttpPeer peer;
    ASSERT_GT(peer.port(), 0);
    const std::string path = temp_path("update.bin");

    struct Case {
        const char *url_path;
        long min_size;
        int want;
        long want_size;
    } cases[] = {
        {"/file", 100, 0, 1000},
        {"/file", 1000, 0, 1000},
        {"/file", 1001, 26, 1000}, // shorter than required
        {"/missing", 0, 26, 8},    // status 404
    };
    // Every case reuses one path, and want_size shows the file is kept even on failure: with
    // min_size 1001 the 1000 bytes stay, and the 404 body leaves 8.
    for (const auto &c : cases) {
        EXPECT_EQ(get_httpserver_file(peer.url(c.url_path).c_str(), path.c_str(), c.min_size, 10), c.want)
            << c.url_path << " " << c.min_size;
        EXPECT_EQ(file_size(path), c.want_size) << c.url_path;
    }
    unlink(path.c_str());

    // Nothing listening: a connection error from libcurl.
    EXPECT_EQ(get_httpserver_file("http://127.0.0.1:1/x", path.c_str(), 0, 5), 7);
    unlink(path.c_str());
}

// get_httpserver_file opens the output path before it contacts the server, so a path that cannot
// be created fails at once.
TEST(HttpGet, FileDownloadFailsWithoutTransferWhenThePathCannotBeCreated)
{
    // Port 1 has no server: had a transfer been tried, the result would be 7 (could not connect).
    EXPECT_EQ(get_httpserver_file("http://127.0.0.1:1/x", "/nonexistent-dir/update.bin", 0, 5), 23);
}

TEST(HttpGet, StalledServerTimesOut)
{
    HttpPeer peer;
    ASSERT_GT(peer.port(), 0);
    const std::string path = temp_path("stall.bin");
    // steady_clock keeps a change to the wall clock from skewing the elapsed time.
    auto t0 = std::chrono::steady_clock::now();
    // 28 is libcurl's timeout code; with a limit of 2 seconds the elapsed time must be at least
    // 1.5 s and well under 20, so the limit is what ends the stalled transfer.
    EXPECT_EQ(get_httpserver_file(peer.url("/stall").c_str(), path.c_str(), 0, 2), 28);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(t, 1.5);
    EXPECT_LT(t, 20.0);
    unlink(path.c_str());
}
