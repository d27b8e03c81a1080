// App sessions end to end on loopback: a gateway service, the relay server and
// app clients in one process, each side on its own threads.
#include "session_fixture.h"

#include <event2/event.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

using namespace p2ptest;

namespace {

// Every test gets its own relay, built as a member, and a gateway logged in to it under kUid.
// SetUp checks that the relay listens before building the gateway, because the gateway is given
// the relay's port. timing() is virtual and is called from SetUp, on a fully built object, so a
// subclass's shorter keep-alive limits do reach the gateway.
class P2pSessionConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(relay.listening);
        gw = std::make_unique<TestGateway>(relay.port(), timing());
        ASSERT_EQ(gw->init(), kOk);
        ASSERT_EQ(gw->svc.start(kUid), kOk);
    }
    // The gateway is destroyed here, while the relay it logged in to still exists.
    void TearDown() override { gw.reset(); }

    virtual GatewayService::Timing timing() { return {}; }

    // Connects straight to the gateway's LAN port. Tests pass altered options to try a wrong
    // password or faster pings.
    AppClient::ConnectResult lan(AppClient &app, AppOptions o = app_options())
    {
        return app.connect_lan("127.0.0.1", gw->settings.lan_port, o);
    }
    // Reaches the gateway through the relay by UID. Another UID reaches a second gateway, or none
    // at all.
    AppClient::ConnectResult via_relay(AppClient &app, const std::string &uid = kUid)
    {
        return app.connect_relay("127.0.0.1", relay.port(), uid, app_options());
    }

    // Declared before gw, and built before SetUp runs, so its port is known when the gateway is
    // made.
    RelayHost relay;
    std::unique_ptr<TestGateway> gw;
};

} // namespace

// Runs the same checks over both routes, so relayed and LAN sessions must behave alike once
// connected.
TEST_F(P2pSessionConcurrency, RelayAndLanSessionsCarryPacketsBothWays)
{
    // relayed picks the route. want_mode is the mode the gateway must record for it and report
    // back through session_check.
    struct Mode {
        bool relayed;
        std::uint8_t want_mode;
    };
    // Each round closes and disconnects its session at the end, so the second round starts with no
    // session left from the first.
    for (const Mode m : {Mode{true, P2P_MODE_RELAY}, Mode{false, P2P_MODE_LAN}}) {
        AppClient app;
        const auto r = m.relayed ? via_relay(app) : lan(app);
        ASSERT_EQ(r.status, AppClient::Status::Connected) << r.text;
        const int sid = r.sid;
        {
            // seen is shared with the gateway's own threads, so it is read under the gateway's
            // mutex. back() is the latest session.
            std::lock_guard lk(gw->mutex);
            ASSERT_FALSE(gw->seen.empty());
            EXPECT_EQ(gw->seen.back().mode, m.want_mode);
            EXPECT_EQ(gw->seen.back().auth_len, 128u);
            EXPECT_EQ(gw->seen.back().user, kTunnelUser);
        }
        // session_check fills the record from the live session, so its mode must match what was
        // seen when the app was let in.
        IOTCSessionCheckInfo rec{};
        ASSERT_EQ(gw->svc.session_check(sid, &rec), kOk);
        EXPECT_EQ(rec.mode, m.want_mode);
        EXPECT_STREQ(rec.remote_ip, "127.0.0.1");

        // Both ends switch the channels on before any data moves. The app side must be on before
        // it can receive the gateway's replies below.
        ASSERT_EQ(gw->svc.channel_on(sid, 8), kOk);
        ASSERT_EQ(gw->svc.channel_on(sid, 2), kOk);
        app.channel_on(8);
        app.channel_on(2);
        ASSERT_TRUE(app.send(8, "INVITE sip:door"));
        // The false argument sends unreliably. A full 1388-byte payload of 0x80 bytes shows that
        // the largest unreliable packet, made of non-ASCII bytes, arrives whole.
        ASSERT_TRUE(app.send(2, std::string(1388, '\x80'), false));
        EXPECT_EQ(gw->read_text(sid, 8), "INVITE sip:door");
        EXPECT_EQ(gw->read_text(sid, 2), std::string(1388, '\x80'));

        // A reliable write reports 0 on success, while an unreliable write reports the bytes it
        // sent. Each packet reaches the app marked with the kind it was sent as.
        EXPECT_EQ(gw->svc.write(sid, "SIP/2.0 180 Ringing", 19, 8, true), 0);
        EXPECT_EQ(gw->svc.write(sid, std::string(1388, 'v').data(), 1388, 2, false), 1388);
        auto p = app.receive_on(8, 5000);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->data, "SIP/2.0 180 Ringing");
        EXPECT_TRUE(p->reliable);
        p = app.receive_on(2, 5000);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->data.size(), 1388u);
        EXPECT_FALSE(p->reliable);

        // wait_status confirms that the gateway learned of the app leaving before disconnect frees
        // the SID.
        app.close();
        ASSERT_TRUE(gw->wait_status(sid));
        EXPECT_EQ(gw->svc.disconnect(sid), kOk);
    }
}

// Two refusals, one through AppClient and one by hand, must each send back a refusal code. Neither
// may use up a SID.
TEST_F(P2pSessionConcurrency, RefusedAppsLearnTheCodeAndLeaveNoSession)
{
    AppClient app;
    AppOptions wrong = app_options();
    wrong.password = "Door.Phone 2";
    auto r = lan(app, wrong);
    EXPECT_EQ(r.status, AppClient::Status::Refused);
    // The app gets the gateway's refusal code, not just a failed connection.
    EXPECT_EQ(r.code, -888);

    // A hand-made hello with empty auth data gets a Refused frame. Its payload holds the code as a
    // u32, read back as a signed int. The gateway then closes the connection.
    UniqueFd raw = raw_connect(gw->settings.lan_port);
    const Frame f = raw_hello(raw, "");
    EXPECT_EQ(f.header.type, FrameType::Refused);
    EXPECT_EQ(static_cast<int>(*decode_u32(f.payload)), -777);
    EXPECT_TRUE(closed_by_peer(raw));

    char buf[8];
    // SID 0 is not live after the refusals, so reading from it fails.
    EXPECT_EQ(gw->svc.read(0, buf, sizeof buf, 0, 3), kInvalidSession);
    AppClient good;
    r = via_relay(good);
    ASSERT_EQ(r.status, AppClient::Status::Connected);
    // Refusals handed back their SIDs, so the lowest free SID, 0, goes to the next good app.
    EXPECT_EQ(r.sid, 0) << "refused sessions gave their SID back";
}

// Eight sessions fill the table. They alternate between relay and LAN to show that both routes
// draw from one pool of SIDs, given out lowest free first: 0 to 7.
TEST_F(P2pSessionConcurrency, NinthSessionRefusedAndFreedSidReused)
{
    std::vector<std::unique_ptr<AppClient>> apps;
    for (int i = 0; i < 8; ++i) {
        apps.push_back(std::make_unique<AppClient>());
        const auto r = (i % 2) ? lan(*apps.back()) : via_relay(*apps.back());
        ASSERT_EQ(r.status, AppClient::Status::Connected) << i;
        EXPECT_EQ(r.sid, i);
    }
    AppClient ninth;
    // With every SID taken, the ninth app is refused with kTooManySessions instead of being
    // queued.
    auto r = via_relay(ninth);
    EXPECT_EQ(r.status, AppClient::Status::Refused);
    EXPECT_EQ(r.code, kTooManySessions);

    // The app on SID 5 leaves; once the gateway lets the SID go it is reused.
    apps[5]->close();
    // After the app on SID 5 leaves, the SID stays held until the gateway calls disconnect.
    // Channel calls still work, but reads and writes report kRemoteClosed, and a read returns at
    // once rather than waiting its 1000 ms.
    ASSERT_TRUE(gw->wait_status(5));
    char buf[8];
    ASSERT_EQ(gw->svc.channel_on(5, 3), kOk);
    EXPECT_EQ(gw->svc.read(5, buf, sizeof buf, 1000, 3), kRemoteClosed);
    EXPECT_EQ(gw->svc.write(5, "x", 1, 3, true), kRemoteClosed);
    ASSERT_EQ(gw->svc.disconnect(5), kOk);
    // Only after disconnect does the SID become invalid.
    EXPECT_EQ(gw->svc.read(5, buf, sizeof buf, 0, 3), kInvalidSession);
    AppClient again;
    r = lan(again);
    ASSERT_EQ(r.status, AppClient::Status::Connected);
    // SID 5 is now the only free one, so a new LAN app gets it.
    EXPECT_EQ(r.sid, 5);
    // The others were not disturbed.
    ASSERT_EQ(gw->svc.channel_on(7, 4), kOk);
    apps[7]->send(4, "still here");
    EXPECT_EQ(gw->read_text(7, 4), "still here");
}

// Channels must be switched on before reads or writes. A read on an on channel waits no longer
// than its time-out, and a read returns one packet per call.
TEST_F(P2pSessionConcurrency, ChannelsMustBeOnAndReadsTimeOut)
{
    AppClient app;
    const auto r = lan(app);
    ASSERT_EQ(r.status, AppClient::Status::Connected);
    const int sid = r.sid;
    char buf[1388];
    EXPECT_EQ(gw->svc.read(sid, buf, sizeof buf, 0, 4), kChannelOff);
    EXPECT_EQ(gw->svc.write(sid, "x", 1, 4, true), kChannelOff);
    EXPECT_EQ(gw->svc.write(sid, "x", 1, 4, false), kChannelOff);
    // Channel numbers outside the accepted set, such as 32 and -1, are refused with the same
    // kChannelOff as a channel that is off.
    EXPECT_EQ(gw->svc.channel_on(sid, 32), kChannelOff);
    EXPECT_EQ(gw->svc.channel_on(sid, -1), kChannelOff);

    ASSERT_EQ(gw->svc.channel_on(sid, 4), kOk);
    // With nothing queued, a time-out of 0 returns 0 at once, while a 50 ms time-out ends in
    // kTimeout.
    EXPECT_EQ(gw->svc.read(sid, buf, sizeof buf, 0, 4), 0) << "time-out 0 returns at once";
    EXPECT_EQ(gw->svc.read(sid, buf, sizeof buf, 50, 4), kTimeout);

    // One packet per call, cut to the caller's buffer.
    app.send(4, std::string(100, 'a'));
    app.send(4, std::string(50, 'b'));
    // Only 10 bytes of the 100-byte packet fit in the buffer. The call returns 10 and the rest of
    // that packet is dropped, so the next read gets the 50-byte 'b' packet.
    EXPECT_EQ(gw->svc.read(sid, buf, 10, 5000, 4), 10);
    EXPECT_EQ(gw->read_text(sid, 4), std::string(50, 'b'));

    // A reader waiting on a channel that is switched off is woken and told so
    // at once, not when its (long) wait runs out.
    std::atomic<int> waiting_rc{1};
    std::promise<void> returned;
    std::thread reader([&] {
        waiting_rc = gw->svc.read(sid, buf, sizeof buf, 60000, 4);
        returned.set_value();
    });
    // Gives the reader time to block inside read before the channel is switched off.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(gw->svc.channel_off(sid, 4), kOk);
    // The 15 s bound is far below the reader's 60 s wait, so a ready future means channel_off woke
    // the reader early. join follows in either case, so the thread is never left running.
    const bool woken = returned.get_future().wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    reader.join();
    EXPECT_TRUE(woken) << "the reader slept through the channel's end";
    EXPECT_EQ(waiting_rc.load(), kChannelOff);

    // Packets for a channel that was switched off are not kept.
    app.send(4, "late");
    app.send(5, "marker");
    ASSERT_EQ(gw->svc.channel_on(sid, 5), kOk);
    EXPECT_EQ(gw->read_text(sid, 5), "marker");
    ASSERT_EQ(gw->svc.channel_on(sid, 4), kOk);
    EXPECT_EQ(gw->svc.read(sid, buf, sizeof buf, 0, 4), 0);
}

// A packet sent before the gateway's first channel_on is held and handed to the first reader.
TEST_F(P2pSessionConcurrency, EarlyPacketsWaitForTheFirstOn)
{
    // An app may speak on a channel before the gateway's reader has switched it on.
    AppClient app;
    const auto r = via_relay(app);
    ASSERT_EQ(r.status, AppClient::Status::Connected);
    app.send(3, "dev1,ch1,nick");
    // Lets the packet reach the gateway before the channel exists on its side.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(gw->svc.channel_on(r.sid, 3), kOk);
    EXPECT_EQ(gw->read_text(r.sid, 3), "dev1,ch1,nick");
}

// Setting buf_size before the app connects gives this session a 4096-byte receive buffer. The test
// checks three bounds: 64 held packets before the first ON, bytes given back when a channel goes
// off, and unreliable drops when the buffer is full.
TEST_F(P2pSessionConcurrency, EarlyHoldAndSwitchedOffChannelsKeepTheirBounds)
{
    gw->buf_size = 4096;
    AppClient app;
    const auto r = lan(app);
    ASSERT_EQ(r.status, AppClient::Status::Connected);
    const int sid = r.sid;
    ASSERT_EQ(gw->svc.channel_on(sid, 5), kOk);
    // A packet on channel 5 read back means everything sent before it has
    // been sorted onto the channels.
    auto settle = [&](const std::string &marker) {
        app.send(5, marker);
        ASSERT_EQ(gw->read_text(sid, 5), marker);
    };

    // Before its first ON a channel holds 64 packets; the rest are dropped.
    for (int i = 0; i < 70; ++i) {
        app.send(9, "early " + std::to_string(i));
    }
    settle("m1");
    EXPECT_EQ(gw->svc.stats().dropped_rx, 6u);
    ASSERT_EQ(gw->svc.channel_on(sid, 9), kOk);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(gw->read_text(sid, 9), "early " + std::to_string(i));
    }
    char buf[1388];
    EXPECT_EQ(gw->svc.read(sid, buf, sizeof buf, 0, 9), 0);

    // Unread packets of a channel switched off leave the receive buffer with
    // it: afterwards the session takes as many unreliable packets as before.
    const std::string pkt(1000, 'u');
    // Each round puts 4 × 1000 = 4000 bytes into the 4096-byte buffer and then switches the
    // channel off unread. If those bytes still counted, round two would overflow and raise
    // dropped_rx above 6.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(gw->svc.channel_on(sid, 9), kOk);
        for (int i = 0; i < 4; ++i) {
            app.send(9, pkt, false);
        }
        settle("m" + std::to_string(round + 2));
        ASSERT_EQ(gw->svc.channel_off(sid, 9), kOk);
    }
    EXPECT_EQ(gw->svc.stats().dropped_rx, 6u) << "a switched-off channel's bytes were still counted";

    // A full receive buffer drops unreliable packets and keeps what it holds.
    ASSERT_EQ(gw->svc.channel_on(sid, 9), kOk);
    // Each packet is 1001 bytes: one digit plus 1000. Four fill 4004 of 4096 bytes, and a fifth
    // would not fit, so packets 4 and 5 are dropped, 6 + 2 = 8, and packets 0 to 3 survive in
    // order.
    for (int i = 0; i < 6; ++i) {
        app.send(9, std::to_string(i) + pkt, false);
    }
    settle("m9");
    EXPECT_EQ(gw->svc.stats().dropped_rx, 8u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(gw->read_text(sid, 9, 0), std::to_string(i) + pkt);
    }
    EXPECT_EQ(gw->svc.read(sid, buf, sizeof buf, 0, 9), 0);
}

// Four gateway threads and one app sender each push 5000 reliable packets at once over one relayed
// session. Every packet must arrive whole and in each sender's own order.
TEST_F(P2pSessionConcurrency, ReliableTrafficStaysOrderedUnderLoad)
{
    AppClient app;
    const auto r = via_relay(app);
    ASSERT_EQ(r.status, AppClient::Status::Connected);
    const int sid = r.sid;
    ASSERT_EQ(gw->svc.channel_on(sid, 6), kOk);
    app.channel_on(6);
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 5000;

    // Gateway to app from several threads: each thread's packets in order, none lost or torn.
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // Each packet starts with "w:i:" and is padded to 1384 bytes with the writer's own letter.
        // The receiver can then check the writer, the sequence number, the length and the tail of
        // every packet.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                std::string pkt = std::to_string(w) + ":" + std::to_string(i) + ":";
                pkt.resize(1384, static_cast<char>('a' + w));
                int rc;
                // kQueueFull is back-pressure rather than failure, so the writer waits 1 ms and
                // retries the same packet. This keeps its sequence without gaps.
                while ((rc = gw->svc.write(sid, pkt.data(), 1384, 6, true)) == kQueueFull) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_EQ(rc, 0);
            }
        });
    }
    // App to gateway at the same time, one sender.
    std::thread app_sender([&] {
        for (int i = 0; i < kPerWriter; ++i) {
            ASSERT_TRUE(app.send(6, "up:" + std::to_string(i)));
        }
    });
    std::array<int, kWriters> next{};
    for (int got = 0; got < kWriters * kPerWriter; ++got) {
        auto p = app.receive_on(6, 10000);
        ASSERT_TRUE(p) << "after " << got;
        ASSERT_EQ(p->data.size(), 1384u);
        // The writer index is one digit, so the first colon sits at position 1 and find(':', 2)
        // finds the second one. The prefix up to it must match the next sequence number this
        // writer is expected to send.
        const int w = p->data[0] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters);
        ASSERT_EQ(p->data.substr(0, p->data.find(':', 2) + 1),
                  std::to_string(w) + ":" + std::to_string(next[w]) + ":");
        ASSERT_EQ(p->data.back(), 'a' + w);
        ++next[w];
    }
    // The app's packets are read only after every gateway packet has arrived, which also shows
    // that the upstream packets were kept while the downstream flow ran.
    for (int i = 0; i < kPerWriter; ++i) {
        ASSERT_EQ(gw->read_text(sid, 6), "up:" + std::to_string(i));
    }
    // Writers are joined last. Their final writes may depend on the app draining the queue, which
    // the loop above has done.
    for (auto &t : writers) {
        t.join();
    }
    app_sender.join();
}

// A reliable sender facing a small receive buffer must be slowed down. Every one of 3000 packets
// arrives in order, and dropped_rx stays 0.
TEST_F(P2pSessionConcurrency, SmallReceiveBufferSlowsTheAppInsteadOfLosingPackets)
{
    gw->buf_size = 4096; // the session holds at most about three packets unread
    AppClient app;
    const auto r = lan(app);
    ASSERT_EQ(r.status, AppClient::Status::Connected);
    ASSERT_EQ(gw->svc.channel_on(r.sid, 5), kOk);
    std::thread sender([&] {
        for (int i = 0; i < 3000; ++i) {
            std::string pkt = std::to_string(i);
            pkt.resize(1000, '.');
            app.send(5, pkt);
        }
    });
    for (int i = 0; i < 3000; ++i) {
        const std::string p = gw->read_text(r.sid, 5);
        // Each packet starts with its decimal index, followed by '.' padding, so the text before
        // the first '.' must count up from 0.
        ASSERT_EQ(p.substr(0, p.find('.')), std::to_string(i));
    }
    sender.join();
    EXPECT_EQ(gw->svc.stats().dropped_rx, 0u);
}

// A raw client takes a session, shrinks its receive buffer to 4096 bytes and never reads.
// Unreliable writes must keep returning, either as sent or as dropped.
TEST_F(P2pSessionConcurrency, UnreliableWritesAreDroppedNotBlockedWhenTheAppStopsReading)
{
    // A hand-made app that takes the session and then never reads.
    UniqueFd raw = raw_connect(gw->settings.lan_port);
    const int small = 4096;
    setsockopt(raw.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const Frame f = raw_hello(raw, make_auth_data(kTunnelUser, kTunnelPassword));
    ASSERT_EQ(f.header.type, FrameType::Welcome);
    const int sid = decode_welcome(f.payload)->sid;
    ASSERT_EQ(gw->svc.channel_on(sid, 1), kOk);
    const std::string pkt(1388, 'v');
    int sent = 0;
    int dropped = 0;
    // 20000 × 1388 bytes is about 27.8 MB, so once the unread socket backs up, later writes can
    // only be dropped. A return of 0 counts as a drop and 1388 as sent, and the drops must match
    // unreliable_dropped_tx exactly.
    for (int i = 0; i < 20000; ++i) {
        const int rc = gw->svc.write(sid, pkt.data(), 1388, 1, false);
        ASSERT_TRUE(rc == 0 || rc == 1388) << rc;
        rc == 0 ? ++dropped : ++sent;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_GT(sent, 0);
    EXPECT_EQ(gw->svc.stats().unreliable_dropped_tx, static_cast<std::uint64_t>(dropped));
}

// A batch reaches the app as the same packets written one by one would: in
// order, each whole; packets no single write would send are skipped alone.
TEST_F(P2pSessionConcurrency, UnreliableBatchArrivesInOrderAndSkipsWhatOneWriteWouldRefuse)
{
    AppClient app;
    const auto r = via_relay(app);
    ASSERT_EQ(r.status, AppClient::Status::Connected) << r.text;
    std::vector<std::string> pkts;
    std::vector<IOTCPacket> batch;
    // Packet i is 20 + 19i bytes, from 20 up to 1331 at i = 69, each with a unique "i:" prefix.
    // Next comes one 1388-byte packet, the largest that is sent.
    for (int i = 0; i < 70; ++i) {
        std::string p = std::to_string(i) + ":";
        p.resize(static_cast<std::size_t>(20 + i * 19), 'a' + i % 26);
        pkts.push_back(p);
    }
    pkts.push_back(std::string(1388, 'L'));
    const std::string too_long(1389, 'X');
    for (const auto &p : pkts)
        batch.push_back({p.data(), static_cast<int>(p.size())});
    // A 1389-byte entry goes in at index 10 and a zero-length entry at index 40, counted after the
    // first insert. Both are skipped alone, so write_batch reports the 71 real packets rather than
    // 73.
    batch.insert(batch.begin() + 10, IOTCPacket{too_long.data(), 1389});
    batch.insert(batch.begin() + 40, IOTCPacket{too_long.data(), 0});
    // With channel 1 off, the whole batch is refused with kChannelOff before anything is sent.
    EXPECT_EQ(gw->svc.write_batch(r.sid, batch.data(), static_cast<int>(batch.size()), 1), kChannelOff);
    ASSERT_EQ(gw->svc.channel_on(r.sid, 1), kOk);
    app.channel_on(1);
    EXPECT_EQ(gw->svc.write_batch(r.sid, batch.data(), static_cast<int>(batch.size()), 1),
              static_cast<int>(pkts.size()));
    for (const auto &want : pkts) {
        const auto got = app.receive_on(1, 5000);
        ASSERT_TRUE(got.has_value()) << want.substr(0, want.find(':'));
        EXPECT_EQ(got->data, want);
        EXPECT_FALSE(got->reliable);
    }
    // Nothing arrives after the 71 expected packets, so the two skipped entries sent nothing.
    EXPECT_FALSE(app.receive_on(1, 200).has_value());
    // kMaxSessions is one past the last valid SID, so it is rejected as an invalid session.
    EXPECT_EQ(gw->svc.write_batch(kMaxSessions, batch.data(), 1, 1), kInvalidSession);

    // The app's batches the other way, through the relay.
    ASSERT_EQ(gw->svc.channel_on(r.sid, 2), kOk);
    // The app's batch carries the same 71 packets, plus the 1389-byte one at index 5. send_batch
    // also skips that one and counts 71.
    std::vector<std::string_view> views(pkts.begin(), pkts.end());
    views.insert(views.begin() + 5, too_long);
    EXPECT_EQ(app.send_batch(2, views.data(), static_cast<int>(views.size())), static_cast<int>(pkts.size()));
    // Read back in batches of at most 16, cut to each slot's size: the same
    // packets in the same order as one read at a time.
    std::vector<std::array<char, 1388>> bufs(16);
    std::vector<IOTCReadSlot> slots;
    for (auto &b : bufs)
        slots.push_back({b.data(), static_cast<int>(b.size()), -1});
    slots[3].cap = 10;
    std::size_t next = 0;
    // The 100-round bound stops the loop if read_batch keeps returning short batches. Packets cut
    // to fit slot 3 still count as read.
    for (int round = 0; round < 100 && next < pkts.size(); ++round) {
        const int got = gw->svc.read_batch(r.sid, slots.data(), 16, 5000, 2);
        ASSERT_GT(got, 0);
        ASSERT_LE(got, 16);
        for (int i = 0; i < got; ++i, ++next) {
            const auto &want = pkts[next];
            const std::size_t keep = std::min(want.size(), static_cast<std::size_t>(slots[i].cap));
            EXPECT_EQ(std::string(slots[i].buf, static_cast<std::size_t>(slots[i].len)), want.substr(0, keep));
        }
    }
    EXPECT_EQ(next, pkts.size());
    // Once drained, a time-out of 0 returns 0, while channel 3, which was never switched on,
    // reports kChannelOff.
    EXPECT_EQ(gw->svc.read_batch(r.sid, slots.data(), 16, 0, 2), 0);
    EXPECT_EQ(gw->svc.read_batch(r.sid, slots.data(), 16, 0, 3), kChannelOff);
}

// Same stalled reader as above, but with 600 batches of 32 × 1388 bytes. Each return is the number
// of packets sent, the shortfall from 32 is counted as dropped, and the total must match
// unreliable_dropped_tx.
TEST_F(P2pSessionConcurrency, UnreliableBatchesAreDroppedNotBlockedWhenTheAppStopsReading)
{
    UniqueFd raw = raw_connect(gw->settings.lan_port);
    const int small = 4096;
    setsockopt(raw.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const Frame f = raw_hello(raw, make_auth_data(kTunnelUser, kTunnelPassword));
    ASSERT_EQ(f.header.type, FrameType::Welcome);
    const int sid = decode_welcome(f.payload)->sid;
    ASSERT_EQ(gw->svc.channel_on(sid, 1), kOk);
    const std::string pkt(1388, 'v');
    const std::vector<IOTCPacket> batch(32, IOTCPacket{pkt.data(), 1388});
    long sent = 0;
    long dropped = 0;
    for (int i = 0; i < 600; ++i) {
        const int rc = gw->svc.write_batch(sid, batch.data(), 32, 1);
        ASSERT_TRUE(rc >= 0 && rc <= 32) << rc;
        sent += rc;
        dropped += 32 - rc;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_GT(sent, 0);
    EXPECT_EQ(gw->svc.stats().unreliable_dropped_tx, static_cast<std::uint64_t>(dropped));
}

// A gateway-side disconnect ends the app's session, and the SID is then unknown to the gateway. A
// second disconnect reports kNoSuchSession, not kInvalidSession.
TEST_F(P2pSessionConcurrency, GatewayDisconnectEndsTheAppSession)
{
    AppClient app;
    const auto r = via_relay(app);
    ASSERT_EQ(r.status, AppClient::Status::Connected);
    ASSERT_EQ(gw->svc.disconnect(r.sid), kOk);
    EXPECT_EQ(app.wait_end(5000), AppClient::End::Closed);
    EXPECT_EQ(gw->svc.disconnect(r.sid), kNoSuchSession);
    std::lock_guard lk(gw->mutex);
    EXPECT_TRUE(gw->statuses.empty()) << "the gateway's own disconnect is not reported back to it";
}

// open_tunnel returns a local port on the app's side. A TCP connection to it is carried over the
// relayed session to the echo server, and the same bytes must come back.
TEST_F(P2pSessionConcurrency, TunnelCarriesALoopbackConnection)
{
    LoopbackEcho echo;
    AppClient app;
    ASSERT_EQ(via_relay(app).status, AppClient::Status::Connected);
    const std::uint16_t local = app.open_tunnel(0, echo.port);
    ASSERT_NE(local, 0);
    UniqueFd c = raw_connect(local);
    ASSERT_TRUE(c.valid());
    const std::string data = tunnel_pattern();
    const std::string back = echo_round_trip(c, data);
    EXPECT_TRUE(back == data);
    c.reset();
}

// free_port gives a port with no listener, so the gateway's connect fails. The app then closes its
// local end, which makes recv return 0 or an error. The session itself stays open.
TEST_F(P2pSessionConcurrency, TunnelToAClosedPortIsRefused)
{
    AppClient app;
    ASSERT_EQ(lan(app).status, AppClient::Status::Connected);
    const std::uint16_t local = app.open_tunnel(0, free_port());
    UniqueFd c = raw_connect(local);
    char b;
    EXPECT_LE(recv(c.get(), &b, 1, 0), 0) << "the local end is closed when the gateway cannot connect";
    EXPECT_TRUE(app.open()) << "the session outlives a failed tunnel";
}

namespace {

// Counts the libevent log messages that mention accept. It is atomic because the callback runs on
// the loop's thread while the test reads the count.
std::atomic<int> accept_warnings{0};

void count_accept_warnings(int, const char *msg)
{
    if (std::strstr(msg, "accept") != nullptr) {
        ++accept_warnings;
    }
}

} // namespace

// Drives the gateway's listener into descriptor exhaustion and checks that it pauses and recovers
// instead of retrying accept in a loop.
TEST_F(P2pSessionConcurrency, LanListenerPausesWhileOutOfDescriptorsAndThenAcceptsAgain)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int top = 0;
    // The highest descriptor now open, plus 32, becomes the soft limit, leaving little room to
    // fill.
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        top = std::max(top, std::atoi(e.path().filename().c_str()));
    }
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(top + 32);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    accept_warnings = 0;
    event_set_log_callback(&count_accept_warnings);

    // Every descriptor taken but the one the app's connection needs: the
    // gateway cannot accept it.
    std::vector<UniqueFd> fill;
    // dup(0) is called until it fails, so every descriptor under the limit is taken. Freeing one
    // leaves exactly enough for the app's socket, so the gateway's accept has none left.
    for (int fd; (fd = dup(0)) >= 0;) {
        fill.emplace_back(fd);
    }
    fill.pop_back();
    UniqueFd app(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(gw->settings.lan_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect completes in the kernel's backlog even though the gateway cannot accept yet. The 300
    // ms wait gives the listener time to fail on accept.
    const bool connected = connect(app.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Descriptors, the limit and the log callback are restored before any ASSERT, so a failure
    // cannot leave the process without descriptors or with a dangling callback.
    fill.clear();
    setrlimit(RLIMIT_NOFILE, &old);
    event_set_log_callback(nullptr);

    ASSERT_TRUE(connected);
    // Fewer than 5 accept warnings over 300 ms shows that the listener stopped trying rather than
    // spinning.
    EXPECT_LT(accept_warnings.load(), 5) << "the listener kept failing to accept instead of pausing";
    EXPECT_EQ(raw_hello(app, make_auth_data(kTunnelUser, kTunnelPassword)).header.type, FrameType::Welcome)
        << "accepting resumes once descriptors are free";
}

// Each malformed input gets its own connection, which the gateway must close. The good session
// opened first must keep working, and the relay must drop a misbehaving peer in the same way.
TEST_F(P2pSessionConcurrency, BrokenPeersAreDroppedAndOthersCarryOn)
{
    AppClient good;
    const auto r = lan(good);
    ASSERT_EQ(r.status, AppClient::Status::Connected);
    ASSERT_EQ(gw->svc.channel_on(r.sid, 8), kOk);

    const std::string hello = encode_frame(
        FrameType::Hello, 0, encode_hello({kTunnelVersion, make_auth_data(kTunnelUser, kTunnelPassword)}));
    // Builds a bare 4-byte frame header through put_header, with any type byte, channel and
    // length, so that invalid frames can be sent.
    auto header = [](std::uint8_t type, std::uint8_t ch, std::uint16_t n) {
        std::string h(4, '\0');
        put_header(reinterpret_cast<std::uint8_t *>(h.data()), static_cast<FrameType>(type), ch, n);
        return h;
    };
    struct Case {
        const char *what;
        bool authenticate_first;
        std::string bytes;
    };
    // Four cases are sent before any hello, and five after a valid Welcome. The later ones show
    // that an authenticated session is still closed for a bad frame.
    const Case cases[] = {
        {"plain garbage", false, "GET / HTTP/1.1\r\n\r\n"},
        {"unknown frame type", false, header(0x7f, 0, 0)},
        {"data before authentication", false, header(0x20, 8, 3) + "abc"},
        {"hello too long", false, header(0x10, 0, 2000) + std::string(2000, 'x')},
        {"channel 32", true, header(0x20, 32, 3) + "abc"},
        {"oversize reliable", true, header(0x20, 8, 1385) + std::string(1385, 'x')},
        {"oversize unreliable", true, header(0x21, 2, 1389) + std::string(1389, 'x')},
        {"relay control frame in a session", true, header(0x01, 0, 20) + std::string(20, 'A')},
        {"second hello", true, hello},
    };
    for (const auto &c : cases) {
        UniqueFd raw = raw_connect(gw->settings.lan_port);
        if (c.authenticate_first) {
            ASSERT_EQ(raw_hello(raw, make_auth_data(kTunnelUser, kTunnelPassword)).header.type,
                      FrameType::Welcome)
                << c.what;
        }
        raw_send(raw, c.bytes);
        EXPECT_TRUE(closed_by_peer(raw)) << c.what;
    }
    // A frame cut short by the end of the connection.
    {
        UniqueFd raw = raw_connect(gw->settings.lan_port);
        raw_send(raw, hello.substr(0, hello.size() - 10));
    }
    good.send(8, "after the storm");
    EXPECT_EQ(gw->read_text(r.sid, 8), "after the storm");
    // bad_frames is at least the number of cases. The truncated hello may or may not be counted,
    // so this uses ≥ rather than ==.
    EXPECT_GE(gw->svc.stats().bad_frames, std::size(cases));

    // The relay treats a peer that breaks the protocol the same way.
    UniqueFd raw = raw_connect(relay.port());
    raw_send(raw, header(0x20, 8, 3) + "abc");
    EXPECT_TRUE(closed_by_peer(raw));
    AppClient again;
    EXPECT_EQ(via_relay(again).status, AppClient::Status::Connected);
}

// Connect and the app's hello go out in one send. The relay must keep the hello until pairing and
// then pass it on, so that Paired arrives first and the gateway's Welcome follows.
TEST_F(P2pSessionConcurrency, RelayHoldsAnAppsHelloUntilPaired)
{
    UniqueFd raw = raw_connect(relay.port());
    raw_send(raw,
             encode_frame(FrameType::Connect, 0, kUid) +
                 encode_frame(FrameType::Hello, 0,
                              encode_hello({kTunnelVersion, make_auth_data(kTunnelUser, kTunnelPassword)})));
    Frame f;
    ASSERT_EQ(read_frame(raw.get(), f, 5000), ReadStatus::Ok);
    EXPECT_EQ(f.header.type, FrameType::Paired);
    // Ping frames may come before the Welcome and are skipped. If a read fails, f keeps the last
    // frame and the check below fails.
    while (read_frame(raw.get(), f, 5000) == ReadStatus::Ok && f.header.type == FrameType::Ping) {
    }
    EXPECT_EQ(f.header.type, FrameType::Welcome);
}

TEST_F(P2pSessionConcurrency, RelayDropsAnAppWhoseEarlyBytesAreGarbage)
{
    // The garbage waits at the relay until the gateway attaches; dropping the
    // app then also ends the gateway's new connection, while the relay is
    // still handling that connection's ATTACH.
    UniqueFd raw = raw_connect(relay.port());
    // Connect followed by 40 bytes of garbage: the relay holds the garbage until the gateway
    // attaches and then drops the app. A new app must still be able to connect afterwards.
    raw_send(raw, encode_frame(FrameType::Connect, 0, kUid) + std::string(40, '\x7f'));
    EXPECT_TRUE(closed_by_peer(raw));
    AppClient again;
    EXPECT_EQ(via_relay(again).status, AppClient::Status::Connected);
}

// Two gateways on one relay under different UIDs: each app's packet reaches only its own gateway's
// peer, and receive(200) with nothing pending shows no crossed traffic.
TEST_F(P2pSessionConcurrency, RelayKeepsGatewaysApart)
{
    // A second gateway under another UID on the same relay.
    TestGateway other(relay.port());
    ASSERT_EQ(other.init(), kOk);
    ASSERT_EQ(other.svc.start(kOtherUid), kOk);

    AppClient mine;
    AppClient theirs;
    const auto a = via_relay(mine, kUid);
    const auto b = via_relay(theirs, kOtherUid);
    ASSERT_EQ(a.status, AppClient::Status::Connected);
    ASSERT_EQ(b.status, AppClient::Status::Connected);
    mine.channel_on(8);
    theirs.channel_on(8);
    ASSERT_EQ(gw->svc.channel_on(a.sid, 8), kOk);
    ASSERT_EQ(other.svc.channel_on(b.sid, 8), kOk);
    gw->svc.write(a.sid, "for mine", 8, 8, true);
    other.svc.write(b.sid, "for theirs", 10, 8, true);
    auto p = mine.receive_on(8, 5000);
    auto q = theirs.receive_on(8, 5000);
    ASSERT_TRUE(p && q);
    EXPECT_EQ(p->data, "for mine");
    EXPECT_EQ(q->data, "for theirs");
    EXPECT_FALSE(mine.receive(200));
    EXPECT_FALSE(theirs.receive(200));
    // The relay counts both logged-in gateways.
    EXPECT_EQ(relay.stats().gateways, 2u);

    AppClient nobody;
    // A UID that no gateway has logged in under gives NotLoggedIn with a fixed text.
    const auto n = via_relay(nobody, "NOTLOGGEDIN000000000");
    EXPECT_EQ(n.status, AppClient::Status::NotLoggedIn);
    EXPECT_EQ(n.text, "UID not logged in");
}

namespace {

// The same fixture with short keep-alive timings: pings every 100 ms, death after 800 ms of
// silence, and 800 ms to authenticate. The three tests below depend on them.
class P2pKeepAliveConcurrency : public P2pSessionConcurrency {
protected:
    GatewayService::Timing timing() override
    {
        GatewayService::Timing t;
        t.ping_every = std::chrono::milliseconds(100);
        t.dead_after = std::chrono::milliseconds(800);
        t.handshake_limit = std::chrono::milliseconds(800);
        return t;
    }
};

} // namespace

// The raw client never answers pings, so after 800 ms of silence the gateway ends the session. The
// pending 5000 ms read returns kRemoteTimedOut early, and the socket is closed.
TEST_F(P2pKeepAliveConcurrency, SilentAppIsTimedOut)
{
    UniqueFd raw = raw_connect(gw->settings.lan_port);
    const Frame f = raw_hello(raw, make_auth_data(kTunnelUser, kTunnelPassword));
    ASSERT_EQ(f.header.type, FrameType::Welcome);
    const int sid = decode_welcome(f.payload)->sid;
    ASSERT_EQ(gw->svc.channel_on(sid, 3), kOk);
    char buf[16];
    EXPECT_EQ(gw->svc.read(sid, buf, sizeof buf, 5000, 3), kRemoteTimedOut);
    EXPECT_TRUE(gw->wait_status(sid));
    EXPECT_TRUE(closed_by_peer(raw));
}

// No hello is ever sent, so the gateway closes the connection once the 800 ms handshake limit
// passes.
TEST_F(P2pKeepAliveConcurrency, ConnectionThatNeverAuthenticatesIsClosed)
{
    UniqueFd raw = raw_connect(gw->settings.lan_port);
    EXPECT_TRUE(closed_by_peer(raw));
}

TEST_F(P2pKeepAliveConcurrency, LiveAppStaysConnected)
{
    AppClient app;
    AppOptions o = app_options();
    // The app pings every 100 ms, and the 1500 ms wait is well past the 800 ms dead limit, so only
    // its pings keep the session alive.
    o.ping_every_ms = 100;
    const auto r = lan(app, o);
    ASSERT_EQ(r.status, AppClient::Status::Connected);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(app.open());
    ASSERT_EQ(gw->svc.channel_on(r.sid, 3), kOk);
    app.send(3, "abc,ch1");
    EXPECT_EQ(gw->read_text(r.sid, 3), "abc,ch1");
}

namespace {

// Has no shared relay, so the test below can destroy its relay and start another one on the same
// port.
class P2pReloginConcurrency : public ::testing::Test {};

} // namespace

// The relay is destroyed under a logged-in gateway and restarted on the same port on its own loop.
// The gateway, retrying every 200 ms, must log in again.
TEST_F(P2pReloginConcurrency, GatewayLogsInAgainAfterTheRelayRestarts)
{
    auto relay = std::make_unique<RelayHost>();
    ASSERT_TRUE(relay->listening);
    const std::uint16_t port = relay->port();
    GatewayService::Timing t;
    t.ping_every = std::chrono::milliseconds(100);
    t.dead_after = std::chrono::milliseconds(800);
    t.relay_retry = std::chrono::milliseconds(200);
    TestGateway gw(port, t);
    ASSERT_EQ(gw.init(), kOk);
    ASSERT_EQ(gw.svc.start(kUid), kOk);

    relay.reset();
    const RelayServer::Options o = test_relay_options(port);
    EventLoop loop;
    RelayServer again(loop.base(), o);
    ASSERT_TRUE(again.listen());
    loop.start();
    AppClient app;
    AppClient::ConnectResult r;
    // Until the gateway has logged in again, connects report NotLoggedIn. Up to 100 tries, 100 ms
    // apart, allow about 10 s. Any other status ends the loop and is checked below.
    for (int i = 0; i < 100; ++i) {
        r = app.connect_relay("127.0.0.1", port, kUid, app_options());
        if (r.status != AppClient::Status::NotLoggedIn) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.status, AppClient::Status::Connected) << r.text;
    app.close();
    loop.stop();
}

// Three rounds each end a session with a TCP reset mid-stream. Each time only that session ends,
// the gateway reports it and disconnect frees the SID for the next round.
TEST_F(P2pSessionConcurrency, AppThatResetsItsConnectionMidStreamEndsOnlyItsSession)
{
    for (int round = 0; round < 3; ++round) {
        UniqueFd raw = raw_connect(gw->settings.lan_port);
        const Frame f = raw_hello(raw, make_auth_data(kTunnelUser, kTunnelPassword));
        ASSERT_EQ(f.header.type, FrameType::Welcome);
        const int sid = decode_welcome(f.payload)->sid;
        ASSERT_EQ(gw->svc.channel_on(sid, 8), kOk);
        // SO_LINGER with a zero time-out makes the close send a reset instead of a normal
        // shutdown.
        const linger reset{1, 0};
        setsockopt(raw.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        raw.reset();
        const std::string pkt(1384, 's');
        // Reliable writes go on until one fails, at most 2000 tries 50 µs apart, so the gateway is
        // writing when it meets the reset.
        for (int i = 0; i < 2000 && gw->svc.write(sid, pkt.data(), 1384, 8, true) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ASSERT_TRUE(gw->wait_status(sid));
        ASSERT_EQ(gw->svc.disconnect(sid), kOk);
    }
}
