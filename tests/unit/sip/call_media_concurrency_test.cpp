// A call's media facts under the threads that share them: a phone (or a LAN
// device) retransmits its 200 OK, and each copy writes the session's call
// facts again, while the event loop relays the call's audio and video with
// them and the app-audio reader takes its destination. Run in the
// ThreadSanitizer build, which reports any unguarded hand-off.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "p2p/audio_relay.h"
#include "p2p/media_paths.h"
#include "p2p/session_manager.h"
#include "p2p/session_table.h"
#include "sip/call_media.h"

TEST(CallMediaConcurrency, RetransmittedOkWhileTheLoopRelaysTheCall)
{
    const int sid = 6;
    tutk_ch_t &ch = tutk_ch_data[sid];
    ListNote note{};
    snprintf(note.ip, sizeof note.ip, "127.0.0.1");
    note.audio_port = 5004;
    note.video_pt = 99;
    note.is_ios = 1;
    start_call_media(sid, 3, note); // the first 200 OK switches the media on

    std::atomic<bool> done{false};
    std::atomic<int> toggles{0};
    std::thread phone([&] {
        for (int i = 0; i < 2000 || toggles < 50; ++i)
            start_call_media(sid, 3, note);
        done = true;
    });
    // The loop's per-packet rules read the facts the 200 OK wrote.
    std::thread loop([&] {
        std::array<uint8_t, 172> pkt{};
        pkt[0] = 0x80;
        while (!done) {
            lan_audio_to_app(sid, pkt.data(), static_cast<int>(pkt.size()), 0);
            const int pt = lan_video_payload_type(sid, 0); // -1 between two calls
            EXPECT_TRUE(pt == 99 || pt == -1) << pt;
        }
    });
    // Calls on the SID end and are answered again meanwhile: each answer
    // starts an audio reader, which takes the call's address as it starts.
    std::thread calls([&] {
        while (!done) {
            del_tutk_avstream_proc(sid);
            new_tutk_avstream_proc(sid);
            ++toggles;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    phone.join();
    loop.join();
    calls.join();
    new_tutk_avstream_proc(sid);
    EXPECT_EQ(ch.call_index, 3);
    EXPECT_EQ(ch.audio_on, 1u);
    del_tutk_avstream_proc(sid); // the reader ends
}
