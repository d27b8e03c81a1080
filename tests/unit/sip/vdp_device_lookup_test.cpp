// Device-address lookup: the request built from a device number, the reply
// read back, and a RezoZOZ that answers well, badly, hugely or not at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "sip/vdp_device_lookup.h"
#include "sip/vdp_device_lookup_query.h"

namespace {

std::string request_for(const char *number)
{
    char out[512];
    return vdp_lookup_request(number, out, sizeof out) == 0 ? std::string(out) : "<none>";
}

// Builds the exact body the lookup must send: a JSON execSQL action whose data is one SELECT of IP
// with the four parts quoted in the WHERE clause, e.g. ("A1001001","3","250","") gives SubCode=''.
std::string statement(const char *id, const char *sub, const char *code, const char *subcode)
{
    return std::string("{\"action\":\"execSQL\",\"data\":\"SELECT IP FROM system_device_tree WHERE (ID='") +
           id + "' AND SubID='" + sub + "' AND Code='" + code + "' AND SubCode='" + subcode + "')\"}";
}

// A one-shot server on an ephemeral loopback port that answers one request.
class OneShotServer {
public:
    // Reply reads the request for up to 300 ms and then sends the canned reply; Silent reads the
    // request and then sends nothing, holding the connection for up to 2 s; CloseAtOnce accepts
    // and closes without reading.
    enum class Behaviour { Reply, Silent, CloseAtOnce };

    // Binding port 0 lets the kernel pick a free loopback port, read back by getsockname; listen
    // runs before the constructor returns, so a client may connect at once, and the thread starts
    // only after port_ is set.
    OneShotServer(Behaviour how, std::string reply) : how_(how), reply_(std::move(reply))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down first lets an accept that is still waiting, because no
    // client ever connected, return so the join does not block; the descriptor is closed only
    // after the thread is done with it.
    ~OneShotServer()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Holds what the single recv got, at most 2048 bytes; it stays empty for CloseAtOnce or when
    // nothing arrived within 300 ms.
    const std::string &received() const { return received_; }

private:
    void serve()
    {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        if (how_ != Behaviour::CloseAtOnce) {
            char buf[2048];
            timeval tv{0, 300000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n > 0)
                received_.assign(buf, static_cast<size_t>(n));
        }
        if (how_ == Behaviour::Reply)
            send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        if (how_ == Behaviour::Silent) {
            char buf[16];
            timeval tv{2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            (void)recv(c, buf, sizeof buf, 0); // hold the connection open past the client's bound
        }
        close(c);
    }

    Behaviour how_;
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::string received_;
    std::thread thread_;
};

} // namespace

TEST(VdpDeviceLookup, RequestFromDeviceNumber)
{
    struct Case {
        const char *number;
        std::string expected;
    };
    // Parts are split on "_" with empty runs skipped, and the first four become ID, SubID, Code
    // and SubCode, cut to 8, 4, 4 and 4 characters; a fifth part is dropped, a missing fourth
    // leaves SubCode empty, fewer than three parts give no request.
    const Case cases[] = {
        {"A1001001_3_250_1", statement("A1001001", "3", "250", "1")},
        {"__A1001001___3_250__1_", statement("A1001001", "3", "250", "1")}, // runs of "_" are one
        {"A1001001_3_250", statement("A1001001", "3", "250", "")},
        {"A1001001_3_250_1_9", statement("A1001001", "3", "250", "1")},
        {"ABCDEFGHIJ_12345_67890_ABCDE", statement("ABCDEFGH", "1234", "6789", "ABCD")}, // cut 8, 4, 4, 4
        {"A1001001_3", "<none>"},
        {"A1001001", "<none>"},
        {"", "<none>"},
        {"___", "<none>"},
        // Quotes and backslashes would end the SQL text or the JSON string.
        {"A1' OR '1'='1_3_250_1", "<none>"},
        {"A1001001_3_250_1\"}", "<none>"},
        {"A1\\_3_250_1", "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(request_for(c.number), c.expected);
    }
}

TEST(VdpDeviceLookup, AddressFromReply)
{
    struct Case {
        const char *reply;
        int result;
        const char *ip;
    };
    // Only an object whose success is the boolean true and whose data is a non-empty array of
    // objects with a string IP yields an address; the first element wins, and the 16-byte buffer
    // keeps at most 15 characters plus the terminator.
    const Case cases[] = {
        {R"({"success":true,"data":[{"IP":"10.10.0.1"}]})", 0, "10.10.0.1"},
        {R"({"success":true,"data":[{"IP":"10.10.0.31"},{"IP":"10.10.0.32"}]})", 0, "10.10.0.31"},
        {R"({"success":true,"data":[{"IP":"123.123.123.1234567"}]})", 0, "123.123.123.123"}, // cut to 15
        {R"({"success":false,"data":[{"IP":"10.10.0.1"}]})", -1, ""},
        {R"({"success":"true","data":[{"IP":"10.10.0.1"}]})", -1, ""},
        {R"({"success":true,"data":[]})", -1, ""},
        {R"({"success":true,"data":{"IP":"10.10.0.1"}})", -1, ""},
        {R"({"success":true,"data":[{"IP":1010}]})", -1, ""},
        {R"({"success":true,"data":["10.10.0.1"]})", -1, ""},
        {R"([{"IP":"10.10.0.1"}])", -1, ""},
        {R"({"success":true,"data":[{"IP":"10.1)", -1, ""},
        {"not json", -1, ""},
        {"", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        char ip[16] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(vdp_lookup_reply_ip(c.reply, ip), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(ip, c.ip);
    }
}

TEST(VdpDeviceLookup, ServerExchanges)
{
    const std::string good = R"({"success":true,"data":[{"IP":"10.10.0.1"}]})";
    // One hundred entries of 51 bytes plus commas make a reply of about 5,200 bytes, far past the
    // 1024 that are read, so the text the lookup sees is cut JSON.
    std::string huge = R"({"success":true,"data":[)";
    for (int i = 0; i < 100; ++i)
        huge += std::string(i ? "," : "") + R"({"IP":"10.10.0.1","Pad":"xxxxxxxxxxxxxxxxxxxxxxxx"})";
    huge += "]}";
    struct Case {
        const char *name;
        OneShotServer::Behaviour how;
        std::string reply;
        int result;
    };
    const Case cases[] = {
        {"good", OneShotServer::Behaviour::Reply, good, 0},
        {"garbage", OneShotServer::Behaviour::Reply, std::string("\0\xff}{ nonsense", 14), -1},
        {"huge", OneShotServer::Behaviour::Reply, huge, -1}, // only the first 1024 bytes are read
        {"sql error", OneShotServer::Behaviour::Reply, R"({"success":false,"message":"no such table"})", -1},
        {"silent", OneShotServer::Behaviour::Silent, "", -1},
        {"closes", OneShotServer::Behaviour::CloseAtOnce, "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own server, whose destructor at the end of the iteration joins its
        // thread before the next one is built.
        OneShotServer server(c.how, c.reply);
        char ip[16] = {};
        testing::internal::CaptureStdout();
        int r = find_vdp_device_ip_at("127.0.0.1", server.port(), "A1001001_3_250_1", ip);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << out;
        if (c.result == 0) {
            EXPECT_STREQ(ip, "10.10.0.1");
        }
        if (c.how == OneShotServer::Behaviour::Reply) {
            // Even rows whose reply is refused must show that the full statement went out intact.
            EXPECT_EQ(server.received(), statement("A1001001", "3", "250", "1"));
        }
    }
}

TEST(VdpDeviceLookup, NoServerAndShortNumbers)
{
    // A port nobody listens on.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    // Closing the probe frees the ephemeral port just learned, so nothing listens there when the
    // lookup connects.
    close(probe);

    char ip[16] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_vdp_device_ip_at("127.0.0.1", ntohs(a.sin_port), "A1001001_3_250_1", ip), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "[CONNECT] Failed to connect(RezozozServer) with ExecSQL...\n"),
              std::string::npos);

    // Two parts: no request at all, so not even a connection attempt.
    testing::internal::CaptureStdout();
    // find_vdp_device_ip takes no host or port, so only a lookup that stops before connecting can
    // leave stdout empty here.
    EXPECT_EQ(find_vdp_device_ip("A1001001_3", ip), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
