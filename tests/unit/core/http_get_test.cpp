// HTTP helpers against a small Python HTTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/http_get.h"

namespace {

// Runs the fixture server for the duration of one test.
class HttpPeer {
public:
    HttpPeer()
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            std::string script = std::string(HUB_TEST_DATA) + "/unit/core/fixtures/http_peer.py";
            execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char *>(nullptr));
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
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string temp_path(const char *name)
{
    return std::string(testing::TempDir()) + "hub_http_" + std::to_string(getpid()) + "_" + name;
}

} // namespace

TEST(HttpGet, UpdateListFillsTheSinkWithinItsSize)
{
    HttpPeer peer;
    ASSERT_GT(peer.port(), 0);

    char buf[1024];
    HttpListSink sink{0, buf, sizeof(buf)};
    EXPECT_EQ(get_update_list(peer.url("/list").c_str(), &sink), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(sink.length)), "1.2.01,hubc_fw.bin,12345");
    EXPECT_STREQ(buf, "1.2.01,hubc_fw.bin,12345");

    // A reply larger than the buffer ends the transfer instead of overrunning it.
    char small[1024 + 8];
    memset(small, '#', sizeof(small));
    HttpListSink tight{0, small, 1024};
    EXPECT_EQ(get_update_list(peer.url("/big").c_str(), &tight), 23);
    EXPECT_LT(tight.length, 1024);
    EXPECT_EQ(small[1024], '#');

    // The status is not checked here: the body of a 404 is what the caller gets to see.
    HttpListSink miss{0, buf, sizeof(buf)};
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
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get_httpserver_file(peer.url("/stall").c_str(), path.c_str(), 0, 2), 28);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(t, 1.5);
    EXPECT_LT(t, 20.0);
    unlink(path.c_str());
}
