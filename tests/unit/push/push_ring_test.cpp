// The push ring: entries come out whole and in order across the wrap, a full
// ring is never taken for an empty one, and a writer's wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "push/push_internal.h"

namespace {

std::string text_of(int i)
{
    // Sizes 0..90 so that entries straddle the ring's end at every offset.
    return std::string(static_cast<std::size_t>(i % 91), static_cast<char>('a' + i % 26));
}

TEST(PushRing, EntriesComeOutWholeAndInOrderAcrossManyWraps)
{
    auto ring = std::make_unique<PushRing>();
    char buf[PushRing::kSize];
    uint16_t code = 0;
    EXPECT_EQ(ring->pop(&code, buf, sizeof buf), -1);
    int next_out = 0;
    for (int i = 0; i < 600; ++i) {
        const std::string t = text_of(i);
        ASSERT_EQ(
            ring->push(static_cast<int>(t.size()), static_cast<uint16_t>(0xFF00 + i % 256), t.data(), 0, 1),
            static_cast<int>(t.size()));
        if (i % 3 == 2) { // the reader lags behind by a few entries
            while (ring->used() > 200) {
                const int len = ring->pop(&code, buf, sizeof buf);
                ASSERT_EQ(std::string(buf, static_cast<std::size_t>(len)), text_of(next_out));
                ASSERT_EQ(code, 0xFF00 + next_out % 256);
                ++next_out;
            }
        }
    }
    while (ring->pop(&code, buf, sizeof buf) >= 0)
        ++next_out;
    EXPECT_EQ(next_out, 600);
    EXPECT_EQ(ring->used(), 0);
}

TEST(PushRing, AnEntryWithoutTextCarriesItsCode)
{
    PushRing ring;
    ASSERT_EQ(ring.push(0, 70, "", 0, 1), 0);
    char buf[8] = "junk";
    uint16_t code = 0;
    EXPECT_EQ(ring.pop(&code, buf, sizeof buf), 0);
    EXPECT_EQ(code, 70);
}

TEST(PushRing, AFullRingRefusesAfterItsBoundedWaitAndStaysIntact)
{
    PushRing ring;
    const std::string t(96, 'x'); // 100 bytes an entry: ten fit, the eleventh does not
    int stored = 0;
    while (ring.push(static_cast<int>(t.size()), 1, t.data(), 2, 1) >= 0)
        ++stored;
    EXPECT_EQ(stored, 10);
    EXPECT_GT(ring.used(), 0); // full is not empty
    char buf[PushRing::kSize];
    uint16_t code = 0;
    ASSERT_EQ(ring.pop(&code, buf, sizeof buf), 96);
    EXPECT_EQ(ring.push(static_cast<int>(t.size()), 2, t.data(), 0, 1), 96);
    int popped = 0;
    while (ring.pop(&code, buf, sizeof buf) == 96)
        ++popped;
    EXPECT_EQ(popped, 10);
    EXPECT_EQ(code, 2);
}

TEST(PushRing, TextsLongerThanTheRingAreCutToOneEntry)
{
    PushRing ring;
    const std::string t(5000, 'q');
    EXPECT_EQ(ring.push(static_cast<int>(t.size()), 3, t.data(), 0, 1), PushRing::kTextMax);
    char buf[PushRing::kSize];
    uint16_t code = 0;
    EXPECT_EQ(ring.pop(&code, buf, sizeof buf), PushRing::kTextMax);
    EXPECT_EQ(strlen(buf), static_cast<std::size_t>(PushRing::kTextMax));
}

TEST(PushRingConcurrency, AWaitingWriterGoesOnOnceTheReaderMakesRoom)
{
    auto ring = std::make_unique<PushRing>();
    const std::string t(200, 'w');
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(ring->push(static_cast<int>(t.size()), 5, t.data(), 0, 1), 200);
    std::atomic<int> result{-2};
    std::thread writer([&] { result = ring->push(static_cast<int>(t.size()), 6, t.data(), 2000, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buf[PushRing::kSize];
    uint16_t code = 0;
    EXPECT_EQ(ring->pop(&code, buf, sizeof buf), 200);
    writer.join();
    EXPECT_EQ(result, 200);
}

// A burst from several producers against a slow reader: every entry that was
// accepted comes out whole, in each producer's order, and the rest were refused.
TEST(PushRingConcurrency, ABurstFromSeveralProducersNeverCorruptsTheRing)
{
    auto ring = std::make_unique<PushRing>();
    std::mutex writers;
    constexpr int kProducers = 4;
    constexpr int kEach = 250;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                char text[64];
                const int len =
                    snprintf(text, sizeof text, "p%d-%04d-%s", p, i, std::string(i % 40, 'z').c_str());
                std::lock_guard<std::mutex> lock(writers);
                if (ring->push(len, static_cast<uint16_t>(p), text, 1, 1) >= 0)
                    ++accepted;
            }
        });
    }
    int last_seen[kProducers] = {-1, -1, -1, -1};
    int received = 0;
    std::thread reader([&] {
        char buf[PushRing::kSize];
        uint16_t code = 0;
        for (;;) {
            const int len = ring->pop(&code, buf, sizeof buf);
            if (len < 0) {
                if (done)
                    break;
                std::this_thread::yield();
                continue;
            }
            int p = -1;
            int i = -1;
            ASSERT_EQ(sscanf(buf, "p%d-%d-", &p, &i), 2) << buf;
            ASSERT_EQ(p, code);
            ASSERT_EQ(len, static_cast<int>(strlen(buf)));
            ASSERT_EQ(std::string(buf + 8), std::string(i % 40, 'z'));
            ASSERT_GT(i, last_seen[p]);
            last_seen[p] = i;
            ++received;
        }
    });
    for (auto &t : producers)
        t.join();
    done = true;
    reader.join();
    EXPECT_EQ(received, accepted.load());
    EXPECT_GT(accepted.load(), 0);
}

} // namespace

namespace {

// The writers' bound covers the wait for the lock too: a writer behind one
// that holds the lock past the bound gives up, and writes nothing.
TEST(PushRingConcurrency, TheBoundCoversTheWaitForTheLock)
{
    auto ring = std::make_unique<PushRing>();
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        pthread_mutex_lock(&lock);
        held = true;
        while (!release)
            std::this_thread::yield();
        pthread_mutex_unlock(&lock);
    });
    while (!held)
        std::this_thread::yield();
    EXPECT_EQ(push_ring_write(*ring, &lock, 5, 1, "hello", 30, 5), -1);
    EXPECT_EQ(ring->used(), 0);
    release = true;
    holder.join();
    EXPECT_EQ(push_ring_write(*ring, &lock, 5, 1, "hello", 30, 5), 5);
    // A full ring: both writers give up after their bound.
    const std::string t(96, 'f');
    while (push_ring_write(*ring, &lock, static_cast<int>(t.size()), 2, t.data(), 0, 1) >= 0) {
    }
    std::atomic<int> refused{0};
    std::thread a([&] { refused += push_ring_write(*ring, &lock, 96, 3, t.data(), 30, 5) < 0; });
    std::thread b([&] { refused += push_ring_write(*ring, &lock, 96, 3, t.data(), 30, 5) < 0; });
    a.join();
    b.join();
    EXPECT_EQ(refused, 2);
}

} // namespace
