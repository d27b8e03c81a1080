// The per-packet rules of the media relay: camera mode, gain by direction and
// platform, telephone events, short datagrams, the call's keep-alive count and
// the video payload type.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/config.h"
#include "p2p/g711.h"
#include "p2p/media_paths.h"
#include "p2p/rtsp_session.h"
#include "p2p/session_channels.h"
#include "p2p/session_table.h"
#include "sip/channel_table.h"

namespace {

constexpr int SID = 5;

// Bytes run 0x90, 0x95, 0x9A and wrap past 0xFF; byte 1, the RTP payload type, is then overwritten
// with pt.
std::vector<uint8_t> audio_packet(int len, int pt = 0)
{
    std::vector<uint8_t> p(len);
    for (int i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(0x90 + i * 5);
    if (len > 1)
        p[1] = static_cast<uint8_t>(pt);
    return p;
}

// This is the expected payload after gain: only the bytes after the 12-byte RTP header go through
// the gain map, and packets of 12 bytes or fewer stay as they are.
std::vector<uint8_t> with_gain(std::vector<uint8_t> p, int gain)
{
    if (p.size() > 12)
        ulaw_apply_gain(p.data() + 12, static_cast<int>(p.size()) - 12, gain);
    return p;
}

class MediaPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_config_ = g_uConfig;
        // Distinct gains for Android (768) and iOS (300) let each case show which one was applied.
        g_uConfig.FromDeviceVolume = 768;
        g_uConfig.iosFromDeviceVolume = 300;
        // As start-up wires it: the call's keep-alive refreshes its channel-table node.
        set_session_handlers({.call_alive = update_listnote});
        reset_session();
    }
    void TearDown() override
    {
        g_uConfig = saved_config_;
        reset_session();
    }
    static void reset_session()
    {
        tutk_ch_t &ch = tutk_ch_data[SID];
        ch.audio_on = 0;
        ch.video_on = 0;
        ch.is_ios = 0;
        ch.audio_pkt_cnt = 0;
        ch.call_index = 0;
        ch.video_pt = 0;
        tutk_rtsp_ch_data[SID].state = 0;
        tutk_rtsp_ch_data[SID].cam_addr = 0;
    }

    GatewayConfig saved_config_{};
};

// inet_addr gives network byte order, and the same form is stored in cam_addr and passed as src.
const uint32_t CAMERA = inet_addr("10.10.3.7");
const uint32_t OTHER = inet_addr("10.10.3.8");

} // namespace

// RTSP states 3 and 4 are the camera stream: packets are forwarded untouched only from cam_addr,
// whether or not a call is on; in states 0 and 2 a call forwards with the platform gain and no
// call drops.
TEST_F(MediaPaths, LanAudioDecisions)
{
    struct Case {
        const char *what;
        int rtsp_state;
        bool audio_on;
        int16_t is_ios;
        uint32_t src;
        int len;
        bool forwarded;
        int gain; // 0: bytes unchanged
    };
    const Case cases[] = {
        {"call, Android app", 0, true, 0, OTHER, 172, true, 768},
        {"call, iOS app", 0, true, 1, OTHER, 172, true, 300},
        {"call, any source", 2, true, 0, CAMERA, 172, true, 768},
        {"no call", 0, false, 0, OTHER, 172, false, 0},
        {"call, header only", 0, true, 0, OTHER, 12, true, 0},
        {"call, shorter than a header", 0, true, 0, OTHER, 5, true, 0},
        {"camera stream from the camera", 3, false, 0, CAMERA, 172, true, 0},
        {"camera stream wins over a call", 4, true, 0, CAMERA, 172, true, 0},
        {"camera stream from elsewhere", 3, true, 0, OTHER, 172, false, 0},
    };
    for (const Case &c : cases) {
        reset_session();
        tutk_ch_data[SID].audio_on = c.audio_on;
        tutk_ch_data[SID].is_ios = c.is_ios;
        tutk_rtsp_ch_data[SID].state = c.rtsp_state;
        // cam_addr is set in every case, so the source address alone decides the camera cases.
        tutk_rtsp_ch_data[SID].cam_addr = CAMERA;
        const std::vector<uint8_t> original = audio_packet(c.len);
        std::vector<uint8_t> pkt = original;
        EXPECT_EQ(lan_audio_to_app(SID, pkt.data(), c.len, c.src), c.forwarded) << c.what;
        if (c.forwarded) {
            // A gain of 0 in the table means the bytes must come through unchanged, as for the
            // header-only and runt packets.
            EXPECT_EQ(pkt, c.gain ? with_gain(original, c.gain) : original) << c.what;
        }
    }
}

TEST_F(MediaPaths, EveryHundredAndSixtySeventhPacketRefreshesTheCall)
{
    init_linklist();
    ListNote note{};
    strcpy(note.callid, "media-test-call");
    // The node number is 1-based, hence nodes[node - 1] below.
    const int node = add_listnote(note);
    ASSERT_GT(node, 0);
    tutk_ch_data[SID].audio_on = 1;
    tutk_ch_data[SID].call_index = node;

    auto expiry = [&] { return snapshot_linklist().nodes[node - 1].expire; };
    const int32_t at_add = expiry(); // now + 60; a refresh sets now + 30
    std::vector<uint8_t> pkt = audio_packet(172);
    // Packets 1 to 166 only raise audio_pkt_cnt, and the call's expiry stays at its value from the
    // add.
    for (int i = 1; i <= 166; ++i) {
        lan_audio_to_app(SID, pkt.data(), 172, OTHER);
        ASSERT_EQ(tutk_ch_data[SID].audio_pkt_cnt, i);
    }
    EXPECT_EQ(expiry(), at_add);
    // Packet 167 resets the count to 0 and calls call_alive, here update_listnote, which moves the
    // expiry to about now + 30, earlier than the now + 60 set at the add.
    lan_audio_to_app(SID, pkt.data(), 172, OTHER);
    EXPECT_EQ(tutk_ch_data[SID].audio_pkt_cnt, 0);
    EXPECT_LE(expiry(), static_cast<int32_t>(time(nullptr)) + 30);
    EXPECT_LT(expiry(), at_add);

    // Camera packets and dropped packets do not count.
    tutk_rtsp_ch_data[SID].state = 3;
    tutk_rtsp_ch_data[SID].cam_addr = CAMERA;
    lan_audio_to_app(SID, pkt.data(), 172, CAMERA);
    EXPECT_EQ(tutk_ch_data[SID].audio_pkt_cnt, 0);
    init_linklist();
}

TEST_F(MediaPaths, AppAudioGainSparesTelephoneEvents)
{
    struct Case {
        const char *what;
        int len;
        int byte1;
        bool amplified;
    };
    // Gain is skipped for payload type 101, with or without the marker bit 0x80, and for packets
    // with no bytes past the 12-byte header; gain 128 is a quarter.
    const Case cases[] = {
        {"speech", 172, 0, true},
        {"speech with marker", 172, 0x80, true},
        {"telephone event", 16, 101, false},
        {"telephone event with marker", 16, 0x80 | 101, false},
        {"header only", 12, 0, false},
        {"runt", 3, 0, false},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> original = audio_packet(c.len);
        if (c.len > 1)
            original[1] = static_cast<uint8_t>(c.byte1);
        std::vector<uint8_t> pkt = original;
        app_audio_to_lan(pkt.data(), c.len, 128);
        EXPECT_EQ(pkt, c.amplified ? with_gain(original, 128) : original) << c.what;
    }
}

TEST_F(MediaPaths, VideoPayloadType)
{
    struct Case {
        const char *what;
        int rtsp_state;
        bool video_on;
        uint32_t video_pt;
        uint32_t src;
        int pt;
    };
    // A call returns the negotiated video_pt, 0 when none was set, and a camera packet from
    // cam_addr returns 0 too; -1 comes back with no call, from a stranger in camera mode, and in
    // state 2 without a call.
    const Case cases[] = {
        {"call", 0, true, 99, OTHER, 99},
        {"call, no type negotiated", 0, true, 0, OTHER, 0},
        {"no call", 0, false, 99, OTHER, -1},
        {"camera keeps its type", 3, true, 99, CAMERA, 0},
        {"camera stream from elsewhere", 3, true, 99, OTHER, -1},
        {"stream not set up yet", 2, false, 99, CAMERA, -1},
    };
    for (const Case &c : cases) {
        reset_session();
        tutk_ch_data[SID].video_on = c.video_on;
        tutk_ch_data[SID].video_pt = c.video_pt;
        tutk_rtsp_ch_data[SID].state = c.rtsp_state;
        tutk_rtsp_ch_data[SID].cam_addr = CAMERA;
        EXPECT_EQ(lan_video_payload_type(SID, c.src), c.pt) << c.what;
    }
}
