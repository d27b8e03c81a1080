// CMS command queue: records come out whole, in order, across the ring's end,
// and a full ring holds its producer back instead of overwriting.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cms/cmd_queue.h"

namespace {

using Record = std::vector<unsigned char>;

// A record is a two-byte big-endian length, a code byte and that many payload bytes, so n = length
// + 3; e.g. header 0x01 0x2C gives 303 bytes. An empty result means pop_CmdQ found nothing.
Record pop_record()
{
    std::array<unsigned char, CMD_RECORD_MAX> out{};
    if (!pop_CmdQ(out.data()))
        return {};
    const std::size_t n = ((std::size_t(out[0]) << 8) | out[1]) + 3;
    return Record(out.begin(), out.begin() + n);
}

void drain()
{
    while (!pop_record().empty()) {
    }
}

class CmdQueue : public ::testing::Test {
protected:
    // The ring is set up once for the suite; the tests share it, so SetUp drains whatever an
    // earlier test left behind.
    static void SetUpTestSuite() { cmd_queue_init(); }
    void SetUp() override { drain(); }
};

} // namespace

TEST_F(CmdQueue, RecordLayouts)
{
    struct Case {
        int len;
        std::string text;
        Record expected;
    };
    // Commands take sub 0 and the given length, so length 1 carries just the sub byte; text
    // records hold sub, text and terminator, so "ab" gives length 4.
    const Case cases[] = {
        {0, "", {0, 0, 0x07}},
        {1, "", {0, 1, 0x28, 0x00}},
        {-1, "ab", {0, 4, 0x2C, 0x00, 'a', 'b', 0}},
    };
    for (const auto &c : cases) {
        if (c.len >= 0)
            ASSERT_EQ(queue_cms_cmd(c.expected[2], 0, static_cast<std::uint16_t>(c.len)), 1);
        else
            ASSERT_EQ(queue_cms_text(c.expected[2], 0, c.text), 1);
        EXPECT_EQ(pop_record(), c.expected);
    }
    EXPECT_TRUE(pop_record().empty());
}

TEST_F(CmdQueue, RecordsSurviveWrapAroundInOrder)
{
    // 300-byte records do not divide 4096, so the ring's end falls inside
    // records again and again.
    const std::string text(295, 'x');
    // Each record is 3 header bytes, the sub byte, 295 characters and a terminator, 300 bytes in
    // all; 40 rounds of three pass 36000 bytes through the ring.
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 3; ++i) {
            std::string t = text;
            t[0] = static_cast<char>('a' + i);
            ASSERT_EQ(queue_cms_text(0x2C, static_cast<std::uint8_t>(round), t), 1);
        }
        for (int i = 0; i < 3; ++i) {
            Record r = pop_record();
            ASSERT_EQ(r.size(), 3u + 2 + 295);
            EXPECT_EQ(r[3], round);
            EXPECT_EQ(r[4], 'a' + i);
            EXPECT_EQ(r.back(), 0);
        }
    }
    EXPECT_TRUE(pop_record().empty());
}

TEST_F(CmdQueue, OversizeRecordIsRefusedNotTruncated)
{
    // Both are refused whole with 0 and leave nothing to pop.
    EXPECT_EQ(queue_cms_text(0x2C, 0, std::string(600, 'y')), 0);
    EXPECT_EQ(queue_cms_cmd(0x2C, 0, 510), 0);
    EXPECT_TRUE(pop_record().empty());
}

TEST_F(CmdQueue, FullRingWaitsForTheConsumer)
{
    // Fill the ring with 500-byte records until the next one cannot fit.
    const std::string text(495, 'z');
    int queued = 0;
    // 8 × 500 = 4000 bytes are queued; the ninth record is the one that must wait.
    while (queued < 8)
        ASSERT_EQ(queue_cms_text(0x2C, static_cast<std::uint8_t>(queued++), text), 1);
    std::atomic<bool> done{false};
    // The ninth call runs on its own thread because it is expected to block until a pop makes
    // room.
    std::thread producer([&] {
        queue_cms_text(0x2C, 8, text);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms the producer must still be waiting, neither returned nor overwriting.
    EXPECT_FALSE(done.load());
    for (int i = 0; i <= 8; ++i) {
        Record r;
        // Polls up to 100 times at 20 ms, since the ninth record lands only after the blocked
        // producer wakes.
        for (int tries = 0; r.empty() && tries < 100; ++tries) {
            r = pop_record();
            if (r.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(r.size(), 500u) << "record " << i;
        EXPECT_EQ(r[3], i);
    }
    producer.join();
    EXPECT_TRUE(done.load());
}

TEST(CmdQueueConcurrency, ProducersAndConsumerKeepRecordsWhole)
{
    // This is not a fixture test, so it sets up and empties the ring itself.
    cmd_queue_init();
    drain();
    constexpr int kProducers = 4;
    constexpr int kEach = 400;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p] {
            for (int i = 0; i < kEach; ++i) {
                // Lengths vary as 1 + (i·37) % 200 copies of the producer's letter plus the
                // decimal index; e.g. i = 6 gives 23 letters then "6".
                std::string t(static_cast<std::size_t>(1 + (i * 37) % 200), static_cast<char>('A' + p));
                t += std::to_string(i);
                queue_cms_text(0x2C, static_cast<std::uint8_t>(p), t);
            }
        });
    }
    std::array<int, kProducers> next{};
    int got = 0;
    while (got < kProducers * kEach) {
        // One sem_wait comes before each pop, so the loop relies on cmd_sem being posted once per
        // queued record.
        sem_wait(&cmd_sem);
        Record r = pop_record();
        ASSERT_FALSE(r.empty());
        const int p = r[3];
        ASSERT_LT(p, kProducers);
        std::string t(r.begin() + 4, r.end() - 1);
        // Each producer's records arrive complete and in its own order.
        std::string expected(static_cast<std::size_t>(1 + (next[p] * 37) % 200), static_cast<char>('A' + p));
        expected += std::to_string(next[p]);
        ASSERT_EQ(t, expected);
        ++next[p];
        ++got;
    }
    for (auto &t : producers)
        t.join();
}
