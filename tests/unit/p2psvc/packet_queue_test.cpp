#include "p2psvc/packet_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>

using p2psvc::gateway::PacketQueue;

namespace {

void push_text(PacketQueue &q, const std::string &pkt)
{
    std::uint8_t *room = q.push(pkt.size());
    if (!pkt.empty()) {
        std::memcpy(room, pkt.data(), pkt.size());
    }
}

std::string front_text(const PacketQueue &q)
{
    const auto p = q.front();
    return {reinterpret_cast<const char *>(p.data()), p.size()};
}

// A packet whose bytes tell its number, so a torn or misplaced one shows.
std::string numbered(int n, std::size_t len)
{
    std::string p(len, static_cast<char>('a' + n % 26));
    const std::string tag = std::to_string(n) + ":";
    p.replace(0, std::min(tag.size(), len), tag.substr(0, len));
    return p;
}

} // namespace

TEST(PacketQueue, KeepsOrderAndBytesThroughWrapsAndGrowth)
{
    // Random pushes and pops of every size a channel sees (empty packets,
    // audio, full unreliable frames, the odd large one) against a plain
    // queue of strings; the ring wraps and grows many times on the way.
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> size_pick(0, 1388);
    std::uniform_int_distribution<int> step(0, 9);
    PacketQueue q;
    std::deque<std::string> model;
    std::size_t model_bytes = 0;
    std::size_t grows = 0;
    std::size_t last_capacity = 0;
    for (int i = 0; i < 200000; ++i) {
        const int s = step(rng);
        // Mostly balanced, with runs that fill and runs that drain.
        const bool push = (i / 5000) % 2 == 0 ? s < 6 : s < 4;
        if (push) {
            std::size_t len = static_cast<std::size_t>(size_pick(rng));
            if (s == 0 && i % 97 == 0) {
                len = PacketQueue::kMaxPacket;
            }
            model.push_back(numbered(i, len));
            model_bytes += len;
            push_text(q, model.back());
        } else if (!model.empty()) {
            ASSERT_EQ(front_text(q), model.front()) << "step " << i;
            model_bytes -= model.front().size();
            model.pop_front();
            q.pop();
        }
        ASSERT_EQ(q.size(), model.size());
        ASSERT_EQ(q.payload_bytes(), model_bytes);
        ASSERT_EQ(q.empty(), model.empty());
        if (q.capacity() != last_capacity) {
            ++grows;
            last_capacity = q.capacity();
        }
    }
    while (!model.empty()) {
        ASSERT_EQ(front_text(q), model.front());
        model.pop_front();
        q.pop();
    }
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.payload_bytes(), 0u);
    EXPECT_GT(grows, 1u);
}

TEST(PacketQueue, SteadyTrafficNeedsNoMoreRoom)
{
    // A reader that keeps about 100 packets behind: after the first rounds
    // the ring has found its size and packets only move through it.
    PacketQueue q;
    int next_in = 0;
    int next_out = 0;
    auto run = [&](int rounds) {
        for (int r = 0; r < rounds; ++r) {
            for (int k = 0; k < 37; ++k, ++next_in) {
                push_text(q, numbered(next_in, 160 + static_cast<std::size_t>(next_in % 1229)));
            }
            while (q.size() > 100) {
                ASSERT_EQ(front_text(q), numbered(next_out, 160 + static_cast<std::size_t>(next_out % 1229)));
                q.pop();
                ++next_out;
            }
        }
    };
    run(200);
    const std::size_t settled = q.capacity();
    run(20000);
    EXPECT_EQ(q.capacity(), settled);
}

TEST(PacketQueue, ClearKeepsTheRoomAndReleaseGivesItBack)
{
    PacketQueue q;
    for (int i = 0; i < 50; ++i) {
        push_text(q, numbered(i, 1000));
    }
    const std::size_t cap = q.capacity();
    ASSERT_GE(cap, 50u * 1000u);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.payload_bytes(), 0u);
    EXPECT_EQ(q.capacity(), cap);
    push_text(q, "after clear");
    push_text(q, "");
    EXPECT_EQ(front_text(q), "after clear");
    q.pop();
    EXPECT_EQ(front_text(q), "");
    q.release();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.capacity(), 0u);
    push_text(q, "after release");
    EXPECT_EQ(front_text(q), "after release");
}
