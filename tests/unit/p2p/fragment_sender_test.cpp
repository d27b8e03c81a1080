// encode_frament end to end: the session manager runs on the real P2P service
// in this process, apps connect to its LAN port with the service's own app
// client, and each app puts the fragments it receives on channel 6 together.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/config.h"
#include "fragment_reassembler.h"
#include "p2p/message_fragments.h"
#include "p2p/session_channels.h"
#include "p2p/session_manager.h"
#include "p2p/session_table.h"
#include "p2psvc/app_client.h"
#include "p2psvc/p2p_service.h"
#include "sip/p2p_sip_reader.h"

namespace {

using namespace std::chrono_literals;
using p2psvc::AppClient;

constexpr int kChannel = 6;

std::uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The service is started once per process: it cannot be initialised twice.
// It logs in to no relay (none listens on the port it is given) but serves
// apps on its LAN port.
std::uint16_t service_port()
{
    static const std::uint16_t port = [] {
        const auto dir =
            std::filesystem::temp_directory_path() / ("hub_p2p_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const std::uint16_t lan = free_port();
        std::ofstream(dir / "p2psvc.ini")
            << "[relay]\nhost=127.0.0.1\nport=" << free_port() << "\n[lan]\nport=" << lan
            << "\n[security]\nplain=1\n";
        std::filesystem::current_path(dir);
        snprintf(g_uConfig.ETutk_UID, sizeof g_uConfig.ETutk_UID, "%s", "HUBTEST0000000000002");
        g_uConfig.MqttProxy = 0;
        // As start-up wires it: the SIP reader of a new session marks it active.
        set_session_handlers({.sip_reader = thread_tutkrxsipcmd});
        EXPECT_EQ(0, tutk_init());
        return lan;
    }();
    return port;
}

// One app session that is active on the gateway and listens on channel 6.
struct App {
    AppClient client;
    int sid = -1;

    bool connect()
    {
        // The gateway takes apps once its session callback is registered,
        // which follows its first relay login attempt: with no device key
        // that attempt fails and the login thread waits 5 s first.
        for (int attempt = 0; attempt < 300; ++attempt) {
            p2psvc::AppOptions plain; // the service here speaks without TLS
            plain.plain = true;
            const auto r = client.connect_lan("127.0.0.1", service_port(), plain);
            if (r.status == AppClient::Status::Connected) {
                sid = r.sid;
                client.channel_on(kChannel);
                // Ready once the SIP reader has marked the session active and
                // the RezoZOZ reader, another thread, has switched channel 6
                // on at the gateway: an empty write tells the channel is on
                // without sending anything. On a busy machine either can come
                // seconds after the session was accepted.
                for (int i = 0; i < 200 && !ready(); ++i)
                    std::this_thread::sleep_for(50ms);
                return ready();
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    bool ready() const
    {
        return tutk_ch_data[sid].active != 0 && IOTC_Session_Write_Reliable_NB(sid, "", 0, kChannel) == 0;
    }

    // Receives one whole message (as many fragments as the first announces).
    std::string receive_message()
    {
        std::vector<fragtest::Fragment> frags;
        std::size_t total = 1;
        while (frags.size() < total) {
            const auto p = client.receive_on(kChannel, 5000);
            if (!p) {
                ADD_FAILURE() << "fragment " << frags.size() << " of " << total << " missing";
                return {};
            }
            frags.emplace_back(p->data.begin(), p->data.end());
            if (frags.size() == 1 && frags[0].size() > 4)
                total = frags[0][4];
        }
        return fragtest::reassemble(frags);
    }

    bool nothing_more() { return !client.receive_on(kChannel, 500).has_value(); }
};

std::string reply_text(std::size_t n)
{
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "{\"Ident\":\"" + std::to_string(i * 7919 % 100003) + "\",\"Code\":\"A" + std::to_string(i) +
             "\"},";
    s.resize(n);
    return s;
}

TEST(FragmentSender, AppPutsEveryMessageTogether)
{
    App app;
    ASSERT_TRUE(app.connect());
    const struct {
        const char *name;
        std::string text;
        int fragments;
    } cases[] = {
        {"one byte", "x", 1},
        {"exactly one fragment", fragtest::text_with_payload_size(1376), 1},
        {"one fragment and one byte", fragtest::text_with_payload_size(1377), 2},
        {"200 KiB", reply_text(200 * 1024), -1},
        {"200 KiB that does not compress", fragtest::random_bytes(200 * 1024, 9), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = encode_frament(app.sid, kChannel, static_cast<int>(c.text.size()), c.text.data());
        if (c.fragments > 0) {
            EXPECT_EQ(c.fragments, n);
        }
        EXPECT_EQ(c.text, app.receive_message());
    }
    EXPECT_TRUE(app.nothing_more());
    EXPECT_EQ(-1, encode_frament(8, kChannel, 1, "x"));
    EXPECT_EQ(-1, encode_frament(-1, kChannel, 1, "x"));
}

TEST(FragmentSender, EverySessionMeansEveryActiveOne)
{
    auto a = std::make_unique<App>();
    auto b = std::make_unique<App>();
    auto idle = std::make_unique<App>();
    ASSERT_TRUE(a->connect());
    ASSERT_TRUE(b->connect());
    ASSERT_TRUE(idle->connect());
    // A session that is no longer active (logging out) gets nothing.
    tutk_ch_data[idle->sid].active = 0;
    const std::string text = reply_text(5000);
    const int n = encode_frament(255, kChannel, static_cast<int>(text.size()), text.data());
    EXPECT_GE(n, 1);
    EXPECT_EQ(text, a->receive_message());
    EXPECT_EQ(text, b->receive_message());
    EXPECT_TRUE(idle->nothing_more());
}

// The local MQTT proxy listens on 54561 and gets one framed copy per message.
TEST(FragmentSender, MqttProxyGetsOneCopyOfTheText)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(54561);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 4));

    App app;
    ASSERT_TRUE(app.connect());
    app.client.channel_on(3);
    ASSERT_TRUE(app.client.send(3, "phone9,ch,nick"));
    ASSERT_TRUE(app.client.receive_on(3, 5000).has_value());

    const std::string text = reply_text(3000);
    g_uConfig.MqttProxy = 1;
    EXPECT_GE(encode_frament(app.sid, kChannel, static_cast<int>(text.size()), text.data()), 1);
    g_uConfig.MqttProxy = 0;
    const auto first = app.client.receive_on(kChannel, 5000);
    ASSERT_TRUE(first.has_value());
    const auto msg_id = static_cast<std::uint16_t>(static_cast<std::uint8_t>(first->data[0]) |
                                                   static_cast<std::uint8_t>(first->data[1]) << 8);

    const int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    std::vector<std::uint8_t> got;
    std::uint8_t buf[4096];
    for (ssize_t n; (n = read(conn, buf, sizeof buf)) > 0;)
        got.insert(got.end(), buf, buf + n);
    close(conn);
    close(listener);
    EXPECT_EQ(build_mqtt_copy(false, "phone9", msg_id, text), got);
}

TEST(FragmentSender, EverySessionWithNoneActiveStillCounts)
{
    std::uint32_t saved[P2P_SESSIONS];
    for (int sid = 0; sid < P2P_SESSIONS; ++sid)
        saved[sid] = tutk_ch_data[sid].active.exchange(0);
    EXPECT_EQ(1, encode_frament(255, kChannel, 3, "abc"));
    for (int sid = 0; sid < P2P_SESSIONS; ++sid)
        tutk_ch_data[sid].active = saved[sid];
}

} // namespace
