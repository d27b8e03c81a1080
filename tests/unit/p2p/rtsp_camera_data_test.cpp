// The camera's byte stream in the session's fixed buffer: replies through the
// state machine whatever the read boundaries, interleaved frames whole, the
// lost-video recovery, and streams that are out of step or lie about lengths.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/rtsp_camera_data.h"
#include "p2p/rtsp_requests.h"
#include "p2p/rtsp_session.h"
#include "p2p/video_relay.h"

namespace {

// Index into every per-session global array the code under test reads and writes.
constexpr int SID = 4;

// Everything sent toward the app, frames and replies in the order they were sent, so tests can
// check ordering as well as content.
std::string to_app;
std::vector<std::string> replies;
// How many frame starts the sink still refuses; each refusal stands for a failed write to the app.
int refuse_frames = 0;

// Only the start of a frame can be refused, with -EAGAIN and nothing recorded; later pieces of a
// frame are always accepted.
int frame_sink(int, const char *data, int len, bool start)
{
    if (start && refuse_frames > 0) {
        --refuse_frames;
        return -EAGAIN;
    }
    to_app.append(data, static_cast<std::size_t>(len));
    return 0;
}

void reply_sink(int, const char *data, int len)
{
    replies.emplace_back(data, static_cast<std::size_t>(len));
    to_app.append(data, static_cast<std::size_t>(len));
}

const RtspAppOut kOut{frame_sink, reply_sink};

// Interleaved framing: '$', the channel, then the payload length as two big-endian bytes; a
// 40-byte payload gives '$', channel, 0x00, 0x28.
std::string frame(int channel, const std::string &payload)
{
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
    return f + payload;
}

// An RTP packet whose H.264 payload starts with the two given bytes.
std::string rtp(uint8_t b12, uint8_t b13, int len = 40)
{
    // Bytes 0 and 1 form a minimal RTP header with payload type 96; bytes 12 and 13 are the first
    // bytes after the 12-byte header, the ones the video recovery inspects.
    std::string p(static_cast<std::size_t>(len), 'x');
    p[0] = static_cast<char>(0x80);
    p[1] = 96;
    p[12] = static_cast<char>(b12);
    p[13] = static_cast<char>(b13);
    return p;
}

// Content-Length is added only for a non-empty body, then the blank line that ends the header.
std::string reply(const std::string &head, const std::string &body = "")
{
    std::string r = head;
    if (!body.empty())
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

class CameraData : public ::testing::Test {
protected:
    void SetUp() override
    {
        to_app.clear();
        replies.clear();
        refuse_frames = 0;
        // Clears the session's buffer state before each case, since the globals persist across
        // tests and across the loops that call SetUp again.
        rtsp_camera_reset(SID);
        tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[SID];
        r.state = 0;
        r.setup_audio = 0;
        r.has_audio = 0;
        r.interleaved = 0;
        r.vrecover = 0;
        rtsp_pw_check[SID] = 0;
        cur_rtsp_cmd[SID][0] = '\0';
        // The OPTIONS from the player records the gateway URL that later replies are rewritten to
        // carry, as the DESCRIBE and PLAY checks below show.
        ASSERT_EQ(isOptions(SID, "OPTIONS rtsp://127.0.0.1:54792/10.10.0.50:8554/live RTSP/1.0\r\n\r\n", 54792),
                  1);
        // With the count at 4999 the UDP PLAY reply is expected to announce seq=5000.
        video_SeqCnt[SID] = 4999;
    }

    // Delivers bytes as reads of at most chunk bytes into the free part of the
    // buffer, the way the loop reads the camera.
    static void feed(const std::string &bytes, std::size_t chunk)
    {
        // Each round copies min(chunk, free room, remaining bytes) and lets the code consume the
        // buffer; the offset checks both catch overruns and stop an endless loop when the code
        // leaves no room, which would make n zero.
        std::size_t at = 0;
        while (at < bytes.size()) {
            int &off = rtsp_offset[SID];
            ASSERT_GE(off, 0);
            ASSERT_LT(off, RTSP_BUF_USE);
            const std::size_t room = static_cast<std::size_t>(RTSP_BUF_USE - off);
            const std::size_t n = std::min({chunk, room, bytes.size() - at});
            std::memcpy(rtsp_buf[SID] + off, bytes.data() + at, n);
            off += static_cast<int>(n);
            at += n;
            rtsp_camera_bytes(SID, kOut);
        }
    }
};

// Two media sections, video with control stream=0 and audio with stream=1, whose camera URLs the
// gateway must rewrite.
const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 10.10.0.50\r\ns=cam\r\nm=video 0 RTP/AVP 96\r\n"
                         "a=control:rtsp://10.10.0.50:8554/live/stream=0\r\nm=audio 0 RTP/AVP 0\r\n"
                         "a=control:rtsp://10.10.0.50:8554/live/stream=1\r\n";

std::string session_transcript()
{
    // Replies for CSeq 1 to 5 (options, describe, video and audio setup, play), then three
    // interleaved frames on channels 0, 1 and 2.
    return reply("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n") +
           reply("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://10.10.0.50:8554/live/\r\n", kSdp) +
           reply("RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=4208-4209;"
                 "server_port=45412-45413\r\nSession: abc\r\n") +
           reply("RTSP/1.0 200 OK\r\nCSeq: 4\r\nTransport: RTP/AVP;unicast;client_port=4108-4109;"
                 "server_port=47844-47845\r\nSession: abc\r\n") +
           reply("RTSP/1.0 200 OK\r\nCSeq: 5\r\nRTP-Info: url=rtsp://10.10.0.50:8554/live/stream=0;seq=9243;"
                 "rtptime=1\r\nSession: abc\r\n") +
           frame(0, rtp(0x67, 0)) + frame(1, std::string(8, '\x81')) + frame(2, rtp(0, 0, 172));
}

TEST_F(CameraData, SessionRepliesGoThroughTheStateMachineWhateverTheReadBoundaries)
{
    // The first pass, with the whole transcript in one read, sets the reference output; every
    // smaller read size down to one byte must produce exactly the same bytes.
    std::string expected;
    for (std::size_t chunk : {std::size_t{100000}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                              std::size_t{7}, std::size_t{64}, std::size_t{333}}) {
        SCOPED_TRACE(chunk);
        SetUp();
        strcpy(cur_rtsp_cmd[SID], "PLAY");
        feed(session_transcript(), chunk);
        const tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[SID];
        EXPECT_EQ(r.state, 4);
        EXPECT_EQ(r.has_audio, 1);
        EXPECT_EQ(r.setup_audio, 0);
        // Server ports come from the two SETUP replies and are stored in network byte order.
        EXPECT_EQ(r.cam_vport, htons(45412));
        EXPECT_EQ(r.cam_aport, htons(47844));
        EXPECT_EQ(r.rtp_seq, 9243);
        EXPECT_EQ(rtsp_offset[SID], 0);
        ASSERT_EQ(replies.size(), 5u);
        if (expected.empty())
            expected = to_app;
        EXPECT_EQ(to_app, expected);
    }
    // The description names the gateway's URL and address, with its length
    // counted again.
    const std::string &desc = replies[1];
    EXPECT_NE(desc.find("Content-Base: rtsp://127.0.0.1:54792/10.10.0.50:8554/live/"), std::string::npos);
    EXPECT_NE(desc.find("a=control:rtsp://127.0.0.1:54792/10.10.0.50:8554/live/stream=1"), std::string::npos);
    EXPECT_NE(desc.find("IN IP4 127.0.0.1"), std::string::npos);
    // The rewritten URLs are longer than the camera's, so the announced length must equal the body
    // actually sent.
    const std::size_t body = desc.size() - (desc.find("\r\n\r\n") + 4);
    EXPECT_NE(desc.find("Content-Length: " + std::to_string(body) + "\r\n"), std::string::npos);
    // Over UDP the player is told the gateway's numbering.
    EXPECT_NE(replies[4].find("seq=5000;"), std::string::npos);
    EXPECT_NE(replies[4].find("url=rtsp://127.0.0.1:54792/10.10.0.50:8554/live/stream=0"), std::string::npos);
    // The frames follow the PLAY reply whole and in order.
    EXPECT_EQ(to_app.substr(to_app.size() - session_transcript().size() + session_transcript().find('$')),
              session_transcript().substr(session_transcript().find('$')));
}

TEST_F(CameraData, InterleavedPlayKeepsTheCamerasSequence)
{
    tutk_rtsp_ch_data[SID].interleaved = 1;
    tutk_rtsp_ch_data[SID].state = 3;
    // Interleaved streams are not renumbered, so the PLAY reply keeps the camera's seq=9243.
    feed(reply("RTSP/1.0 200 OK\r\nCSeq: 5\r\nRTP-Info: url=rtsp://10.10.0.50/live;seq=9243\r\n"), 1000);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].find("seq=9243"), std::string::npos);
}

TEST_F(CameraData, OtherAnswersPassWithoutMovingTheState)
{
    // Neither the 401 nor the 404 advances state 1; the 401 also sets the password check flag, and
    // both replies still reach the app.
    tutk_rtsp_ch_data[SID].state = 1;
    feed(reply("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"x\"\r\n"), 1000);
    EXPECT_EQ(tutk_rtsp_ch_data[SID].state, 1);
    EXPECT_EQ(rtsp_pw_check[SID], 1);
    feed(reply("RTSP/1.0 404 Not Found\r\nCSeq: 3\r\n"), 1000);
    EXPECT_EQ(tutk_rtsp_ch_data[SID].state, 1);
    EXPECT_EQ(replies.size(), 2u);
}

TEST_F(CameraData, BadStreamsStayInStepOrResync)
{
    // Each bad prefix is followed by one good frame, which must always come through.
    const std::string good = frame(2, rtp(0, 0, 100));
    struct Case {
        const char *name;
        std::string bytes;
        std::string expected; // what reaches the app
    };
    // The largest length two bytes can express, more than the session buffer holds, so the frame
    // must pass in pieces.
    const std::string big(65535, 'v');
    const Case cases[] = {
        {"empty frame", frame(2, "") + good, frame(2, "") + good},
        {"frame longer than the buffer", frame(2, big) + good, frame(2, big) + good},
        {"garbage before a frame", std::string("\x01\x02garbage$\x09zz", 12) + good, good},
        {"binary without line ends", std::string(20000, '\xff') + good, good},
        {"reply that never ends", "RTSP/1.0 200 OK\r\n" + std::string(12000, 'h') + good, good},
        {"huge Content-Length", "RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n" + good, good},
        {"Content-Length past any integer",
         "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n" + good, good},
        {"negative Content-Length", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n" + good,
         "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n" + good},
        {"reply cut by a frame", "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n" + good,
         "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n" + good},
    };
    for (const Case &c : cases) {
        for (std::size_t chunk : {std::size_t{9216}, std::size_t{5}, std::size_t{1500}}) {
            SCOPED_TRACE(std::string(c.name) + " in reads of " + std::to_string(chunk));
            SetUp();
            tutk_rtsp_ch_data[SID].state = 4;
            // Three read sizes per case: one bigger than most cases, a tiny one and a packet-sized
            // one; the buffer must end empty every time.
            feed(c.bytes, chunk);
            EXPECT_EQ(to_app, c.expected);
            EXPECT_EQ(rtsp_offset[SID], 0);
        }
    }
}

TEST_F(CameraData, VideoRecoversAtAnSpsAfterAnIdrStartOnceAWriteFailed)
{
    tutk_rtsp_ch_data[SID].state = 4;
    const std::string p_frame = frame(0, rtp(0x41, 0x00));
    const std::string idr_start = frame(0, rtp(0x7C, 0x85));
    const std::string idr_middle = frame(0, rtp(0x7C, 0x05));
    const std::string sps = frame(0, rtp(0x67, 0x42));
    const std::string audio = frame(2, rtp(0, 0));
    // Refusing the first frame start begins recovery: the remaining video is dropped until an IDR
    // start has been seen and then an SPS follows, while audio on channel 2 still passes.
    refuse_frames = 1;
    feed(p_frame + p_frame + sps + audio + idr_start + idr_middle + p_frame + sps + p_frame, 100000);
    // Lost: the refused frame, the P frame and SPS before the IDR start, the
    // IDR itself and what follows up to the next SPS. Audio goes on.
    EXPECT_EQ(to_app, audio + sps + p_frame);
    // Recovery ends when the SPS after the IDR start is forwarded.
    EXPECT_EQ(tutk_rtsp_ch_data[SID].vrecover, 0);
}

TEST(RtspContentLength, IsSetToTheBody)
{
    // The header claims 3 bytes but the body "abcdef" is 6; the function rewrites the value and
    // returns the new message length.
    char msg[128] = "RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef";
    const int n = rtsp_fix_content_length(msg, static_cast<int>(strlen(msg)), sizeof msg);
    EXPECT_STREQ(msg, "RTSP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
    EXPECT_EQ(n, static_cast<int>(strlen(msg)));
    // A message with no Content-Length is left unchanged and its length returned.
    char none[64] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    EXPECT_EQ(rtsp_fix_content_length(none, static_cast<int>(strlen(none)), sizeof none),
              static_cast<int>(strlen(none)));
}

} // namespace
