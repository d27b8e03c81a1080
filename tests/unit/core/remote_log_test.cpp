// Remote log: off for levels 0 and below, otherwise one datagram per line in
// the "<pri>[hh:mm:ss]text" form, cut to 4095 characters of text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"
#include "core/remote_log.h"

namespace {

// The log always goes to port 514, so the test listens there on loopback.
class RemoteLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SO_REUSEADDR is set before bind so a recently closed socket on 514 does not block the
        // test; binding below port 1024 usually needs privilege, and that failure also ends in the
        // skip.
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(514);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            GTEST_SKIP() << "port 514 is taken on this machine";
    }
    void TearDown() override
    {
        // Level 0 turns the logger off, so the next test starts without a socket to this server.
        syslog_init("", 0);
        close(fd_);
    }
    // Waits for one datagram; a time-out, an error or an empty datagram all give an empty string.
    std::string receive(int timeout_ms = 2000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return {};
        std::string buf(8192, '\0');
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }
    int fd_ = -1;
};

} // namespace

TEST_F(RemoteLog, LevelZeroOrBelowSendsNothing)
{
    for (int level : {-1, 0}) {
        syslog_init("127.0.0.1", level);
        EXPECT_EQ(SyslogTarget.Sock, -1);
        SendLog("quiet", 3);
        EXPECT_EQ(receive(200), "");
    }
}

TEST_F(RemoteLog, LineFormatAndCut)
{
    syslog_init("127.0.0.1", 7);
    ASSERT_GE(SyslogTarget.Sock, 0);
    SendLog("door opened", 6);
    // The priority is 144 plus the level: level 6 gives <150>, and level 0 below gives <144>.
    EXPECT_TRUE(std::regex_match(receive(), std::regex(R"(<150>\[\d\d:\d\d:\d\d\]door opened)")));

    const std::string long_text(5000, 'x');
    SendLog(long_text.c_str(), 0);
    const std::string got = receive();
    // The prefix "<144>[hh:mm:ss]" is always 15 characters, so a 5000-character text must arrive
    // as 15 + 4095 = 4110 bytes.
    ASSERT_EQ(got.size(), std::string("<144>[00:00:00]").size() + 4095);
    EXPECT_EQ(got.substr(0, 6), "<144>[");
}

TEST_F(RemoteLog, UnparsableServerFailsQuietly)
{
    // The address cannot be parsed, so nothing may be sent and SendLog must return without harm.
    syslog_init("not-an-address", 3);
    SendLog("lost", 3);
    EXPECT_EQ(receive(200), "");
}
