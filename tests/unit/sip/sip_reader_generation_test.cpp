// The channel-8 reader belongs to the session it was started for. A reader
// whose thread only gets to run after the app has already reconnected on the
// same SID must leave the new session to that session's own reader, not adopt
// it (two readers would split the phone's SIP messages between them).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "p2p/session_channels.h"
#include "p2p/session_table.h"
#include "sip/p2p_sip_reader.h"

namespace {

bool ends_within(std::atomic<bool> &done, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done;
}

} // namespace

TEST(SipReaderGeneration, LateReaderOfAnEndedSessionLeavesTheNextOneAlone)
{
    const int sid = 3;
    tutk_ch_t &ch = tutk_ch_data[sid];
    ch.active = 0;
    const std::uint32_t first = ++tutk_session_gen[sid]; // the first session is accepted...
    const std::uint32_t second = ++tutk_session_gen[sid]; // ...and replaced before its reader ran

    std::atomic<bool> late_done{false};
    std::thread late([&] {
        thread_tutkrxsipcmd(sid, first);
        late_done = true;
    });
    const bool late_ended = ends_within(late_done, std::chrono::seconds(3));
    EXPECT_TRUE(late_ended) << "the late reader stayed on the SID";
    EXPECT_EQ(ch.active, 0u) << "the late reader took the session's command channels";
    ch.active = 0; // ends a reader that wrongly stayed
    late.join();

    // The current session's reader runs until the next session begins.
    std::atomic<bool> own_done{false};
    std::thread own([&] {
        thread_tutkrxsipcmd(sid, second);
        own_done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ch.active == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ch.active, 1u);
    EXPECT_FALSE(own_done);
    ++tutk_session_gen[sid];
    EXPECT_TRUE(ends_within(own_done, std::chrono::seconds(5)));
    ch.active = 0;
    own.join();
}
