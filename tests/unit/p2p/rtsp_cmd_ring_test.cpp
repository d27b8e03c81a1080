// The RTSP command ring: records come out whole and in order across the
// wrap, records the ring can never hold are refused, and producers on many
// threads never interleave their bytes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "p2p/rtsp_cmd_queue.h"

namespace {

// Returns the popped record as a string, so an empty record and an empty ring both give "". The
// static buffer is shared by every call and has one byte more than the whole ring.
std::string pop(int *sid)
{
    static char buf[RTSP_CMD_Q_SIZE + 1];
    const int n = pop_RtspCmdQ(sid, buf);
    return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

// Pops until the ring reports nothing, so records left by an earlier test cannot show up as this
// test's output.
void drain()
{
    int sid = 0;
    static char buf[RTSP_CMD_Q_SIZE + 1];
    while (pop_RtspCmdQ(&sid, buf) > 0) {
    }
}

TEST(RtspCmdRing, RecordsComeOutWholeAcrossTheWrap)
{
    drain();
    int sid = -1;
    EXPECT_EQ(pop(&sid), "");
    // Records of odd sizes, many times round the ring.
    for (int round = 0; round < 200; ++round) {
        // The lengths run from 100 to 1399. For example, round 1 gives 137 and round 36 gives 100
        // + 1332 % 1300 = 132. With these lengths the record ends fall at many different places in
        // the ring.
        const std::string text(static_cast<std::size_t>(100 + round * 37 % 1300), static_cast<char>('a' + round % 26));
        ASSERT_EQ(push_RtspCmdQ(round % 8, static_cast<int>(text.size()), text.data()), 0);
        ASSERT_EQ(pop(&sid), text);
        EXPECT_EQ(sid, round % 8);
    }
    EXPECT_EQ(push_RtspCmdQ(1, 9, "RTSPCLOSE"), 0);
    EXPECT_EQ(push_RtspCmdQ(2, 0, ""), 0);
    EXPECT_EQ(pop(&sid), "RTSPCLOSE");
    EXPECT_EQ(sid, 1);
    EXPECT_EQ(pop(&sid), ""); // an empty record
    EXPECT_EQ(pop(&sid), ""); // and nothing more
}

TEST(RtspCmdRing, RefusesWhatItCanNeverHold)
{
    // A record as long as the whole ring is refused outright rather than waited on.
    const std::string huge(RTSP_CMD_Q_SIZE, 'x');
    EXPECT_EQ(push_RtspCmdQ(0, static_cast<int>(huge.size()), huge.data()), -1);
    // Only sessions 0 to 7 are accepted. The first test uses round % 8 to cover them all.
    EXPECT_EQ(push_RtspCmdQ(8, 1, "x"), -1);
    EXPECT_EQ(push_RtspCmdQ(-1, 1, "x"), -1);
    EXPECT_EQ(push_RtspCmdQ(0, -5, "x"), -1);
}

TEST(RtspCmdRingConcurrency, ProducersOnManyThreadsWithAFullRing)
{
    drain();
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i) + std::string(200, 'p');
                push_RtspCmdQ(t, static_cast<int>(text.size()), text.data());
            }
        });
    }
    std::vector<int> next(kThreads, 0);
    int got = 0;
    // The consumer runs while the producers are still pushing. An empty pop only means the ring is
    // empty for now, so it yields and tries again.
    while (got < kThreads * kEach) {
        int sid = -1;
        const std::string text = pop(&sid);
        if (text.empty()) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_GE(sid, 0);
        ASSERT_LT(sid, kThreads);
        // next[sid] counts the records seen from one producer, so each producer's records must
        // arrive whole and in push order. Records from different producers may interleave only at
        // record boundaries.
        ASSERT_EQ(text, std::to_string(sid) + ":" + std::to_string(next[sid]) + std::string(200, 'p'));
        ++next[sid];
        ++got;
    }
    for (auto &p : producers)
        p.join();
}

} // namespace
