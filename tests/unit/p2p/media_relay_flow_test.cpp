// The media relay end to end inside one process: a LAN device's UDP socket on
// loopback, the loop handlers called as the event loop calls them, the real P2P
// service in LAN mode and an app connected to it. Covers both audio directions,
// camera mode, short datagrams and the video path through ring and worker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "p2p/audio_relay.h"
#include "p2p/g711.h"
#include "p2p/loop_handlers.h"
#include "p2p/media_paths.h"
#include "p2p/rtsp_session.h"
#include "p2p/session_channels.h"
#include "p2p/session_table.h"
#include "p2p/video_worker.h"
#include "p2psvc/app_client.h"
#include "p2psvc/net_util.h"
#include "p2psvc/p2p_service.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A UDP socket on 127.0.0.1 with a kernel-chosen port.
struct UdpEnd {
    p2psvc::UniqueFd fd{socket(AF_INET, SOCK_DGRAM, 0)};
    uint16_t port = 0;

    UdpEnd()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }

    void send_to(const UdpEnd &dst, const Bytes &data) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(dst.port);
        sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

    std::optional<Bytes> receive(int timeout_ms) const
    {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return std::nullopt;
        Bytes buf(2048);
        const ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    bool readable(int timeout_ms) const
    {
        pollfd p{fd.get(), POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }
};

Bytes rtp(int len, int pt, uint8_t b12 = 0x55, uint8_t b13 = 0x55)
{
    Bytes p(len);
    if (len == 0)
        return p;
    for (int i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(0x30 + i * 3);
    p[0] = 0x80;
    if (len > 1)
        p[1] = static_cast<uint8_t>(pt);
    if (len > 12)
        p[12] = b12;
    if (len > 13)
        p[13] = b13;
    return p;
}

Bytes with_gain(Bytes p, int gain)
{
    if (p.size() > 12)
        ulaw_apply_gain(p.data() + 12, static_cast<int>(p.size()) - 12, gain);
    return p;
}

Bytes as_bytes(const std::string &s)
{
    return {s.begin(), s.end()};
}

void *sid_arg(int sid)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(sid));
}

uint16_t free_tcp_port()
{
    p2psvc::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

int accept_all(P2PTunnelSessionInfo *, void *)
{
    return 0;
}

// One P2P service per test process, in LAN mode on a free port. Returns 0
// when another test of this process has started the service already (its
// LAN port is then unknown here).
uint16_t start_service()
{
    static uint16_t port = []() -> uint16_t {
        const uint16_t lan_port = free_tcp_port();
        const auto dir = std::filesystem::temp_directory_path() / ("media_flow_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "p2psvc.ini")
            << "[relay]\nhost=127.0.0.1\nport=1\n[lan]\nport=" << lan_port << "\n[security]\nplain=1\n";
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        const int rc = P2PTunnelServerInitialize(20);
        std::filesystem::current_path(cwd);
        std::filesystem::remove_all(dir);
        if (rc != 0)
            return 0;
        P2PTunnelServer_GetSessionInfo(accept_all, nullptr);
        P2PTunnelServer_Start("ABCDEFGHIJ0123456789"); // no relay: LAN only
        return lan_port;
    }();
    return port;
}

class MediaRelayFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = g_uConfig;
        const uint16_t port = start_service();
        if (port == 0)
            GTEST_SKIP() << "the P2P service was started by another test in this process";
        p2psvc::AppOptions plain; // the service here speaks without TLS
        plain.plain = true;
        const auto r = app_.connect_lan("127.0.0.1", port, plain);
        ASSERT_EQ(r.status, p2psvc::AppClient::Status::Connected) << r.text;
        sid_ = r.sid;
        ASSERT_TRUE(tutk_sid_valid(sid_));
        IOTC_Session_Channel_ON(sid_, 1);
        IOTC_Session_Channel_ON(sid_, 2);
        app_.channel_on(1);
        app_.channel_on(2);
        tutk_ch_t &ch = tutk_ch_data[sid_];
        ch.audio_fd = gateway_audio_.fd.get();
        ch.video_fd = gateway_video_.fd.get();
        snprintf(ch.peer_ip, sizeof ch.peer_ip, "127.0.0.1");
        ch.peer_audio_port = door_.port;
        ch.audio_pkt_cnt = 0;
        ch.call_index = 0;
        ch.is_ios = 0;
        tutk_rtsp_ch_data[sid_].state = 0;
    }

    void TearDown() override
    {
        g_uConfig = saved_;
        if (!tutk_sid_valid(sid_))
            return;
        tutk_ch_data[sid_].audio_on = 0;
        tutk_ch_data[sid_].video_on = 0;
        tutk_rtsp_ch_data[sid_].state = 0;
        app_.close();
    }

    // The door station sends to the gateway's socket; the loop calls the handler.
    void lan_audio(const Bytes &pkt)
    {
        door_.send_to(gateway_audio_, pkt);
        ASSERT_TRUE(gateway_audio_.readable(2000));
        read_lan_audio_stream(gateway_audio_.fd.get(), 0, sid_arg(sid_));
    }

    void lan_video(const Bytes &pkt)
    {
        door_.send_to(gateway_video_, pkt);
        ASSERT_TRUE(gateway_video_.readable(2000));
        read_lan_video_stream(gateway_video_.fd.get(), 0, sid_arg(sid_));
    }

    std::optional<Bytes> app_receives(int ch, int timeout_ms = 2000)
    {
        auto p = app_.receive_on(ch, timeout_ms);
        if (!p)
            return std::nullopt;
        return as_bytes(p->data);
    }

    GatewayConfig saved_{};
    p2psvc::AppClient app_;
    int sid_ = -1;
    UdpEnd gateway_audio_, gateway_video_, door_;
};

} // namespace

TEST_F(MediaRelayFlow, LanAudioReachesTheAppWithThePlatformGain)
{
    g_uConfig.FromDeviceVolume = 1024;
    g_uConfig.iosFromDeviceVolume = 256;
    tutk_ch_data[sid_].audio_on = 1;

    const Bytes speech = rtp(172, 0);
    lan_audio(speech);
    EXPECT_EQ(app_receives(2), with_gain(speech, 1024));

    tutk_ch_data[sid_].is_ios = 1;
    lan_audio(speech);
    EXPECT_EQ(app_receives(2), with_gain(speech, 256));

    // Too short to hold samples: passed on as it came.
    const Bytes runt = rtp(5, 0);
    lan_audio(runt);
    EXPECT_EQ(app_receives(2), runt);

    // Longer than the largest P2P packet: cut to 1388 bytes. Empty: dropped.
    const Bytes oversize = rtp(1500, 0);
    lan_audio(oversize);
    const auto cut = app_receives(2);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, with_gain(Bytes(oversize.begin(), oversize.begin() + 1388), 256));
    lan_audio({});
    EXPECT_FALSE(app_receives(2, 300).has_value());
    EXPECT_EQ(tutk_ch_data[sid_].audio_pkt_cnt, 4);
}

TEST_F(MediaRelayFlow, LanAudioWithoutCallOrFromAStrangerIsDropped)
{
    const Bytes speech = rtp(172, 0);
    lan_audio(speech); // no call
    tutk_rtsp_ch_data[sid_].state = 3;
    tutk_rtsp_ch_data[sid_].cam_addr = inet_addr("10.1.2.3");
    tutk_ch_data[sid_].audio_on = 1;
    lan_audio(speech); // camera stream, but not from the camera
    EXPECT_FALSE(app_receives(2, 300).has_value());

    // From the camera itself: passed on untouched, whatever the gain.
    tutk_rtsp_ch_data[sid_].cam_addr = htonl(INADDR_LOOPBACK);
    g_uConfig.FromDeviceVolume = 1024;
    lan_audio(speech);
    EXPECT_EQ(app_receives(2), speech);
}

TEST_F(MediaRelayFlow, AppAudioReachesTheDoorStation)
{
    g_uConfig.FromPhoneVolume = 128;
    tutk_ch_data[sid_].audio_on = 1;
    std::thread reader(thread_tutkrxaudiostream, sid_, audio_reader_gen[sid_].load());

    const Bytes speech = rtp(172, 0);
    const Bytes dtmf = rtp(16, 0x80 | 101);
    const std::string speech_text(speech.begin(), speech.end());
    const std::string dtmf_text(dtmf.begin(), dtmf.end());
    ASSERT_TRUE(app_.send(2, speech_text, false));
    EXPECT_EQ(door_.receive(2000), with_gain(speech, 128));
    ASSERT_TRUE(app_.send(2, dtmf_text, false));
    EXPECT_EQ(door_.receive(2000), dtmf);

    // The reader notices the end of the call within its read time-out.
    tutk_ch_data[sid_].audio_on = 0;
    reader.join();
}

TEST_F(MediaRelayFlow, AppDroppingMidCallLeavesTheAudioReaderIdle)
{
    tutk_ch_data[sid_].audio_on = 1;
    std::thread reader(thread_tutkrxaudiostream, sid_, audio_reader_gen[sid_].load());
    clockid_t reader_clock{};
    ASSERT_EQ(pthread_getcpuclockid(reader.native_handle(), &reader_clock), 0);
    auto reader_cpu = [&reader_clock] {
        timespec ts{};
        clock_gettime(reader_clock, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };

    // The phone drops without a BYE; until the watchdog ends the call, every
    // read of channel 2 fails at once.
    app_.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = reader_cpu();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = reader_cpu() - before;

    tutk_ch_data[sid_].audio_on = 0;
    reader.join();
    // A reader that retries without pause burns the two seconds.
    EXPECT_LT(used, 0.2);
}

TEST_F(MediaRelayFlow, LanVideoGoesThroughTheRingRenumberedAndSplit)
{
    tutk_ch_data[sid_].video_on = 1;
    tutk_ch_data[sid_].video_pt = 99;

    const Bytes small = rtp(300, 96, 0x41, 0x9A);
    const Bytes fu_a = rtp(1536, 0x80 | 96, 0x7C, 0x85); // whole IDR picture in one fragment
    lan_video(small);
    lan_video(fu_a);
    // This test stands in for the video worker.
    EXPECT_TRUE(relay_one_video_record());
    EXPECT_TRUE(relay_one_video_record());
    EXPECT_FALSE(relay_one_video_record());
    const auto a = app_receives(1);
    const auto b = app_receives(1);
    const auto c = app_receives(1);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->size(), 300u);
    EXPECT_EQ(b->size(), 768u);
    EXPECT_EQ(c->size(), 782u);
    EXPECT_EQ((*a)[1], 99);
    EXPECT_EQ((*b)[1], 99);
    EXPECT_EQ((*c)[1], 0x80 | 99);
    EXPECT_EQ((*b)[13], 0x85);
    EXPECT_EQ((*c)[13], 0x45);
    auto seq = [](const Bytes &p) { return static_cast<uint16_t>((p[2] << 8) | p[3]); };
    EXPECT_EQ(uint16_t(seq(*a) + 1), seq(*b));
    EXPECT_EQ(uint16_t(seq(*b) + 1), seq(*c));

    // An oversize datagram is cut to the 1536 bytes the handler takes in and
    // still sent as two fragments; an empty one is dropped.
    lan_video(rtp(2000, 96, 0x7C, 0x05));
    lan_video({});
    EXPECT_TRUE(relay_one_video_record());
    EXPECT_FALSE(relay_one_video_record());
    const auto d = app_receives(1);
    const auto e = app_receives(1);
    ASSERT_TRUE(d && e);
    EXPECT_EQ(d->size() + e->size(), 1536u + 14u);

    // Without a call nothing is queued.
    tutk_ch_data[sid_].video_on = 0;
    lan_video(small);
    EXPECT_FALSE(relay_one_video_record());
}

namespace {

// Calls the loop's handlers for one gateway socket until nothing waits on it.
void drain(const UdpEnd &sock, void (*handler)(int, short, void *), int sid)
{
    for (int i = 0; i < 1000 && sock.readable(0); ++i)
        handler(sock.fd.get(), 0, sid_arg(sid));
}

int call_alive_calls = 0;
void count_call_alive(int)
{
    ++call_alive_calls;
}

} // namespace

// A burst larger than one batch of the handler: every packet reaches the app
// in order with its gain, an empty datagram in the middle is dropped alone,
// and the call's node is refreshed once per 167 packets as one by one.
TEST_F(MediaRelayFlow, LanAudioBurstKeepsOrderGainAndRefreshCount)
{
    g_uConfig.FromDeviceVolume = 1024;
    tutk_ch_data[sid_].audio_on = 1;
    const SessionHandlers saved = session_handlers();
    SessionHandlers counting = saved;
    counting.call_alive = count_call_alive;
    set_session_handlers(counting);
    call_alive_calls = 0;

    constexpr int kPackets = 400;
    std::vector<Bytes> sent;
    for (int i = 0; i < kPackets; ++i) {
        Bytes p = rtp(40 + i % 150, 0);
        p[2] = static_cast<uint8_t>(i >> 8);
        p[3] = static_cast<uint8_t>(i);
        sent.push_back(p);
    }
    int handed = 0;
    for (int i = 0; i < kPackets; ++i) {
        door_.send_to(gateway_audio_, sent[static_cast<size_t>(i)]);
        if (i == 100)
            door_.send_to(gateway_audio_, {});
        // Bursts of 50 keep the socket's buffer well within its size.
        if (i % 50 == 49) {
            ASSERT_TRUE(gateway_audio_.readable(2000));
            drain(gateway_audio_, read_lan_audio_stream, sid_);
            for (; handed <= i; ++handed) {
                const auto got = app_receives(2);
                ASSERT_TRUE(got.has_value()) << "packet " << handed;
                ASSERT_EQ(*got, with_gain(sent[static_cast<size_t>(handed)], 1024)) << "packet " << handed;
            }
        }
    }
    set_session_handlers(saved);
    EXPECT_EQ(call_alive_calls, kPackets / AUDIO_REFRESH_PACKETS);
    EXPECT_EQ(tutk_ch_data[sid_].audio_pkt_cnt, kPackets % AUDIO_REFRESH_PACKETS);
    EXPECT_FALSE(app_receives(2, 300).has_value());
}

// Packets that queued at the gateway before the reader ran go out to the LAN
// together, in order, each with the treatment of its type.
TEST_F(MediaRelayFlow, QueuedAppAudioReachesTheDoorInOrder)
{
    g_uConfig.FromPhoneVolume = 128;
    tutk_ch_data[sid_].audio_on = 1;
    constexpr int kPackets = 100;
    std::vector<Bytes> sent;
    for (int i = 0; i < kPackets; ++i) {
        Bytes p = i % 7 == 3 ? rtp(16, 0x80 | 101) : rtp(172, 0);
        p[2] = static_cast<uint8_t>(i);
        sent.push_back(p);
        ASSERT_TRUE(app_.send(2, std::string(p.begin(), p.end()), false));
    }
    // Most of them are queued on channel 2 by the time the reader runs.
    std::thread reader(thread_tutkrxaudiostream, sid_, audio_reader_gen[sid_].load());
    for (int i = 0; i < kPackets; ++i) {
        const Bytes &p = sent[static_cast<size_t>(i)];
        const Bytes want = (p[1] & 0x7F) == 101 ? p : with_gain(p, 128);
        const auto got = door_.receive(2000);
        ASSERT_TRUE(got.has_value()) << "packet " << i;
        EXPECT_EQ(*got, want) << "packet " << i;
    }
    tutk_ch_data[sid_].audio_on = 0;
    reader.join();
}
