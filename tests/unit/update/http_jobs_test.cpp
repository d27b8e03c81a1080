// HTTP transfers of the jobs against a one-shot local server, and the job
// state rule.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/unique_fd.h"
#include "update/update_internal.h"

namespace fs = std::filesystem;

namespace {

// Serves one connection with a canned answer, then closes it.
class OneShotServer {
public:
    // The thread reads until the blank line that ends the request headers, ignores the request
    // itself, writes the whole canned answer in one write and lets UniqueFd close the connection;
    // a client that leaves first gets nothing.
    explicit OneShotServer(std::string answer) : answer_(std::move(answer))
    {
        listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener_.get(), 1);
        socklen_t len = sizeof a;
        getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            UniqueFd c(accept(listener_.get(), nullptr, nullptr));
            if (!c.valid())
                return;
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(c.get(), buf, sizeof buf);
                if (n <= 0)
                    return;
                req.append(buf, static_cast<std::size_t>(n));
            }
            (void)!write(c.get(), answer_.data(), answer_.size());
        });
    }
    // The destructor only joins, with nothing to wake a waiting accept, so each server built here
    // must receive one connection.
    ~OneShotServer() { thread_.join(); }
    std::string url(const char *path = "/file") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::string answer_;
    UniqueFd listener_;
    int port_ = 0;
    std::thread thread_;
};

// A nonzero claimed advertises more than is sent: reply("only the start", 100000) promises 100000
// bytes, sends 14, and then the server closes.
std::string reply(const std::string &body, std::size_t claimed = 0)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(claimed ? claimed : body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A port with nobody listening.
int closed_port()
{
    // The socket is bound but never listens and is closed when the function returns, so connecting
    // to the port it had is refused.
    UniqueFd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

class HttpTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test works in a fresh directory from mkdtemp, removed with all its contents in
        // TearDown.
        char tmpl[] = "/tmp/http_jobs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(HttpTransfer, OnlyWholeBodiesReachTheDownloadName)
{
    const std::string target = (dir / "voip_key.pem.gz").string();
    {
        OneShotServer s(reply(std::string(70000, 'k')));
        std::int32_t received = 0;
        const HttpResult r = http_get_file(s.url().c_str(), target.c_str(), &received);
        EXPECT_EQ(r.outcome, HttpOutcome::reply);
        EXPECT_EQ(received, 70000);
        EXPECT_EQ(fs::file_size(target), 70000u);
    }
    // Removing the good download here makes the final emptiness check speak for the two failed
    // transfers only.
    fs::remove(target);
    {
        OneShotServer s(reply("only the start", 100000)); // closes early
        std::int32_t received = 0;
        const HttpResult r = http_get_file(s.url().c_str(), target.c_str(), &received);
        EXPECT_EQ(r.outcome, HttpOutcome::closed);
        // The 14 bytes that did arrive are not counted as received.
        EXPECT_EQ(received, 0);
    }
    std::int32_t received = 0;
    const std::string down = "http://127.0.0.1:" + std::to_string(closed_port()) + "/file";
    EXPECT_EQ(http_get_file(down.c_str(), target.c_str(), &received).outcome, HttpOutcome::connect_failed);
    EXPECT_TRUE(fs::is_empty(dir)); // no download file, no piece of one
}

TEST_F(HttpTransfer, TextRepliesAreBounded)
{
    std::string body;
    {
        OneShotServer s(reply(R"({"success":true})"));
        EXPECT_EQ(http_get_text(s.url().c_str(), body, 1024).outcome, HttpOutcome::reply);
        EXPECT_EQ(body, R"({"success":true})");
    }
    {
        OneShotServer s(reply(std::string(5 * 1024 * 1024, 'x')));
        // The 5 MiB body is over the 64 KiB bound, so the transfer ends as closed.
        EXPECT_EQ(http_get_text(s.url().c_str(), body, 64 * 1024).outcome, HttpOutcome::closed);
        // body still held the previous reply's text, so this also shows that a refused reply
        // clears it.
        EXPECT_TRUE(body.empty());
    }
    {
        // Any status is a reply; an error page is for the reader of the reply to refuse.
        OneShotServer s("HTTP/1.1 404 Not Found\r\nContent-Length: 6\r\n\r\n<html>");
        const HttpResult r = http_get_text(s.url().c_str(), body, 1024);
        EXPECT_EQ(r.outcome, HttpOutcome::reply);
        EXPECT_EQ(r.status, 404);
    }
}

TEST(HttpJobsConcurrency, BusyJobIsNotStartedAgain)
{
    // The jobs are passed by reference to their unique_ptr, so ownership moves only when a job
    // actually starts; a RestfulJob in state 2 or an HttpJob in state 1 is refused with -1 and
    // stays with the caller.
    auto rest = std::make_unique<RestfulJob>();
    rest->state = 2;
    EXPECT_EQ(restful_client(rest), -1);
    ASSERT_NE(rest, nullptr); // still the caller's
    auto dl = std::make_unique<HttpJob>();
    dl->state = 1;
    EXPECT_EQ(http_client(dl), -1);
    ASSERT_NE(dl, nullptr);
}

TEST(HttpJobsConcurrency, StartedJobBelongsToItsThread)
{
    OneShotServer s(reply("no package here"));
    auto dl = std::make_unique<HttpJob>();
    const std::string url = s.url();
    snprintf(dl->url, sizeof dl->url, "%s", url.c_str());
    snprintf(dl->download_path, sizeof dl->download_path, "/tmp/http_jobs_orphan_%d", static_cast<int>(getpid()));
    dl->kind = 0; // no post-processing
    // Once started, the job runs on its own thread and the caller's pointer is emptied.
    ASSERT_EQ(http_client(dl), 0);
    EXPECT_EQ(dl, nullptr);
    // The server's destructor waits until the job has fetched its file.
    const std::string path = "/tmp/http_jobs_orphan_" + std::to_string(getpid());
    // Polls for up to 200 x 50 ms, ten seconds, for the job's file.
    for (int i = 0; i < 200 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(path));
    fs::remove(path);
}

} // namespace
