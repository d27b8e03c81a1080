// The SSH command ring carries each session's tunnel as a byte stream: what
// goes in comes out whole and in order per session, also across the wrap and
// with several producers; a ring that stays full makes the producer give up
// after a bounded wait instead of hanging, and says so.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/record_ring.h"
#include "p2p/ssh_cmd_queue.h"

namespace {

std::string pop(int *sid)
{
    static char buf[SSH_CMD_Q_SIZE + 1];
    const int n = pop_SshCmdQ(sid, buf);
    return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

void drain()
{
    int sid = 0;
    while (!pop(&sid).empty()) {
    }
}

// A byte pattern that differs at every offset of a session's stream, so that
// a lost, repeated or misplaced record shows.
std::string stream_bytes(int sid, std::size_t from, std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((from + i) * 131 + static_cast<std::size_t>(sid) * 7 + (from + i) / 251);
    return s;
}

TEST(SshCmdRing, BinaryRecordsComeOutWholeAcrossTheWrap)
{
    drain();
    int sid = -1;
    std::size_t offset = 0;
    // Sizes that land the records' headers and bodies on every side of the wrap.
    for (int round = 0; round < 300; ++round) {
        const auto n = static_cast<std::size_t>(1 + round * 613 % 1388);
        const std::string data = stream_bytes(3, offset, n);
        ASSERT_EQ(push_SshCmdQ(3, static_cast<int>(n), data.data()), 0);
        ASSERT_EQ(pop(&sid), data) << "round " << round;
        EXPECT_EQ(sid, 3);
        offset += n;
    }
    // The commands and an empty record come out as they went in.
    EXPECT_EQ(push_SshCmdQ(5, 7, "SSHOPEN"), 0);
    EXPECT_EQ(push_SshCmdQ(5, 0, ""), 0);
    EXPECT_EQ(push_SshCmdQ(6, 8, "SSHCLOSE"), 0);
    EXPECT_EQ(pop(&sid), "SSHOPEN");
    EXPECT_EQ(sid, 5);
    EXPECT_EQ(pop(&sid), "");
    EXPECT_EQ(pop(&sid), "SSHCLOSE");
    EXPECT_EQ(sid, 6);
    EXPECT_EQ(pop(&sid), "");
}

TEST(SshCmdRing, RefusesWhatItCanNeverHold)
{
    const std::string huge(SSH_CMD_Q_SIZE, 'x');
    EXPECT_EQ(push_SshCmdQ(0, static_cast<int>(huge.size()), huge.data()), -1);
    EXPECT_EQ(push_SshCmdQ(8, 1, "x"), -1);
    EXPECT_EQ(push_SshCmdQ(-1, 1, "x"), -1);
    EXPECT_EQ(push_SshCmdQ(0, -5, "x"), -1);
    EXPECT_EQ(push_SshCmdQ(0, 5, nullptr), -1);
}

TEST(SshCmdRing, AFullRingIsReportedAfterABoundedWaitAndLeftIntact)
{
    std::array<char, 64> storage{};
    std::atomic<int> tp{0};
    std::atomic<int> bp{0};
    std::mutex m;
    RecordRing ring(storage, tp, bp, m);
    const std::string a(40, 'a');
    ASSERT_EQ(ring.push(1, 40, a.data(), 0), 0);
    // 45 of 63 usable bytes are taken: a 20-byte record does not fit.
    const std::string b(20, 'b');
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ring.push(2, 20, b.data(), 2), -2);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    // Nothing of the refused record went in.
    char buf[64];
    int sid = -1;
    ASSERT_EQ(ring.pop(&sid, buf), 40);
    EXPECT_EQ(std::string(buf, 40), a);
    EXPECT_EQ(ring.pop(&sid, buf), 0);
    // A producer that waits gets its record in once the worker has read.
    ASSERT_EQ(ring.push(1, 40, a.data(), 0), 0);
    std::thread consumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        char out[64];
        int s = -1;
        EXPECT_EQ(ring.pop(&s, out), 40);
    });
    EXPECT_EQ(ring.push(2, 20, b.data(), 20), 0);
    consumer.join();
    ASSERT_EQ(ring.pop(&sid, buf), 20);
    EXPECT_EQ(sid, 2);
    EXPECT_EQ(std::string(buf, 20), b);
}

TEST(SshCmdRingConcurrency, EachSessionsStreamArrivesWholeAndInOrder)
{
    drain();
    constexpr int kSessions = 4;
    constexpr std::size_t kBytes = 300000; // many times round the ring
    std::vector<std::thread> producers;
    std::atomic<int> refused{0};
    for (int s = 0; s < kSessions; ++s) {
        producers.emplace_back([s, &refused] {
            std::size_t sent = 0;
            for (int i = 0; sent < kBytes; ++i) {
                const std::size_t n = std::min<std::size_t>(kBytes - sent, 1 + (i * 389 + s * 97) % 1388);
                const std::string data = stream_bytes(s, sent, n);
                if (push_SshCmdQ(s, static_cast<int>(n), data.data()) != 0)
                    ++refused;
                sent += n;
            }
        });
    }
    std::array<std::string, kSessions> got;
    std::size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total < kSessions * kBytes && std::chrono::steady_clock::now() < deadline) {
        int sid = -1;
        const std::string data = pop(&sid);
        if (data.empty()) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_GE(sid, 0);
        ASSERT_LT(sid, kSessions);
        got[static_cast<std::size_t>(sid)] += data;
        total += data.size();
    }
    for (auto &p : producers)
        p.join();
    EXPECT_EQ(refused.load(), 0);
    for (int s = 0; s < kSessions; ++s)
        EXPECT_TRUE(got[static_cast<std::size_t>(s)] == stream_bytes(s, 0, kBytes)) << "session " << s;
}

} // namespace
