// Recognising the apps' RTSP requests and rewriting them for the camera: the
// camera named in the URL, the client ports moved to the gateway's media
// ports, and a digest-signed URI left as the app signed it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "p2p/rtsp_requests.h"
#include "p2p/rtsp_session.h"

namespace {

// Puts the session back to a known state before each case. The app ports are set to 77, not 0, so
// the tests can see that an accepted OPTIONS zeroes them.
void reset(int sid)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    r.cam_ip[0] = '\0';
    r.cam_addr = 0;
    r.cam_port = 0;
    r.app_vport = 77;
    r.app_aport = 77;
    r.interleaved = 0;
    r.play_url[0] = '\0';
    r.session_id[0] = '\0';
    ipcam_cmpstr[sid][0] = '\0';
    ipcam_dstip[sid][0] = '\0';
    ipcam_dstport[sid] = 0;
}

// Rewrites into a buffer of RTSP_REQUEST_MAX bytes. A negative count means the output did not fit,
// and it becomes "<too long>" so a failed expectation prints readably.
std::string rewrite(std::string_view text, std::string_view prefix, RtspRewrite how = {})
{
    char out[RTSP_REQUEST_MAX];
    const int n = rtsp_rewrite_request(text, prefix, how, out, sizeof out);
    return n < 0 ? "<too long>" : std::string(out, static_cast<std::size_t>(n));
}

TEST(RtspRequests, OptionsChoosesTheCameraOrRefuses)
{
    struct Case {
        const char *text;
        // url_port is the port passed to isOptions, and prefix is what it should store in
        // ipcam_cmpstr.
        int url_port;
        int result;
        const char *cam_ip;
        int cam_port;
        const char *prefix;
    };
    // A camera without a port gets 554. The stored prefix runs from the scheme through the URL's
    // port and slash. The refusals cover three octets, a name instead of an address, five octets,
    // an octet over 255, port 0, a port over 65535, port 554, a host too long, a method other than
    // OPTIONS, and a URL with nothing after the prefix.
    const Case cases[] = {
        {"OPTIONS rtsp://127.0.0.1:54792/192.168.1.20/live RTSP/1.0\r\nCSeq: 1\r\n\r\n", 54792, 1, "192.168.1.20",
         554, "rtsp://127.0.0.1:54792/"},
        {"OPTIONS rtsp://127.0.0.1:54792/192.168.1.20:8554/live RTSP/1.0\r\n\r\n", 54792, 1, "192.168.1.20", 8554,
         "rtsp://127.0.0.1:54792/"},
        // Leading line feeds are skipped; a host other than loopback is kept.
        {"\n\nOPTIONS rtsp://localhost:54792/10.0.0.5/a RTSP/1.0\r\n\r\n", 54792, 1, "10.0.0.5", 554,
         "rtsp://localhost:54792/"},
        // The gateway's own port is always accepted.
        {"OPTIONS rtsp://127.0.0.1:54784/10.10.0.50:554/x RTSP/1.0\r\n\r\n", 54792, 1, "10.10.0.50", 554,
         "rtsp://127.0.0.1:54784/"},
        {"OPTIONS rtsp://127.0.0.1:54792/192.168.1/live RTSP/1.0\r\n\r\n", 54792, 0, "", 0, ""},
        {"OPTIONS rtsp://127.0.0.1:54792/camera/live RTSP/1.0\r\n\r\n", 54792, 0, "", 0, ""},
        {"OPTIONS rtsp://127.0.0.1:54792/1.2.3.4.5/live RTSP/1.0\r\n\r\n", 54792, 0, "", 0, ""},
        {"OPTIONS rtsp://127.0.0.1:54792/1.2.3.999/live RTSP/1.0\r\n\r\n", 54792, 0, "", 0, ""},
        {"OPTIONS rtsp://127.0.0.1:54792/1.2.3.4:0/live RTSP/1.0\r\n\r\n", 54792, 0, "", 0, ""},
        {"OPTIONS rtsp://127.0.0.1:54792/1.2.3.4:99999/live RTSP/1.0\r\n\r\n", 54792, 0, "", 0, ""},
        {"OPTIONS rtsp://127.0.0.1:554/1.2.3.4/live RTSP/1.0\r\n\r\n", 54792, 0, "", 0, ""},
        {"OPTIONS rtsp://averyveryverylonghostname:54792/1.2.3.4/live RTSP/1.0\r\n\r\n", 54792, 0, "", 0, ""},
        {"DESCRIBE rtsp://127.0.0.1:54792/1.2.3.4/live RTSP/1.0\r\n\r\n", 54792, 0, "", 0, ""},
        // Only the first line counts.
        {"GET / HTTP/1.0\r\nX: OPTIONS rtsp://127.0.0.1:54792/1.2.3.4/live\r\n\r\n", 54792, 0, "", 0, ""},
        {"OPTIONS rtsp://127.0.0.1:54792/", 54792, 0, "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Resetting before every case stops a refused case from passing on fields left over from
        // an accepted one.
        reset(3);
        EXPECT_EQ(isOptions(3, c.text, c.url_port), c.result);
        if (c.result == 0)
            continue;
        const tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[3];
        EXPECT_STREQ(r.cam_ip, c.cam_ip);
        // cam_addr must equal what inet_addr gives for the stored text, so the two forms of the
        // camera address cannot disagree.
        EXPECT_EQ(r.cam_addr, inet_addr(c.cam_ip));
        EXPECT_EQ(r.cam_port, c.cam_port);
        EXPECT_STREQ(ipcam_cmpstr[3], c.prefix);
        EXPECT_EQ(r.app_vport, 0);
        EXPECT_EQ(r.app_aport, 0);
    }
}

TEST(RtspRequests, ClassifiersLookAtTheFirstLineWithThePrefix)
{
    reset(1);
    // OPTIONS must come first. The other classifiers match against the prefix that isOptions
    // stores for this session.
    ASSERT_EQ(isOptions(1, "OPTIONS rtsp://127.0.0.1:54792/10.1.1.1/live RTSP/1.0\r\n\r\n", 54792), 1);
    const std::string p = "rtsp://127.0.0.1:54792/10.1.1.1/live";
    EXPECT_EQ(isDescribe(1, "DESCRIBE " + p + " RTSP/1.0\r\n\r\n"), 1);
    // A URL naming the camera directly lacks the stored prefix, so it is not recognised.
    EXPECT_EQ(isDescribe(1, "DESCRIBE rtsp://10.1.1.1/live RTSP/1.0\r\n\r\n"), 0);
    EXPECT_EQ(isDescribe(1, "OPTIONS " + p + " RTSP/1.0\r\nX: DESCRIBE " + p + "\r\n\r\n"), 0);
    EXPECT_EQ(isPause(1, "PAUSE " + p + " RTSP/1.0\r\n\r\n"), 1);
    EXPECT_EQ(isTeardown(1, "TEARDOWN " + p + " RTSP/1.0\r\n\r\n"), 1);
    EXPECT_EQ(isGetParameter(1, "GET_PARAMETER " + p + " RTSP/1.0\r\n\r\n"), 1);
    EXPECT_EQ(rtsp_method("GET_PARAMETER " + p + " RTSP/1.0\r\n"), "GET_PARAMETER");
    // The method word is cut to 15 characters.
    EXPECT_EQ(rtsp_method("A_VERY_LONG_METHOD_WORD " + p), "A_VERY_LONG_MET");
    EXPECT_EQ(rtsp_method("no url here\r\n"), "");

    // SETUP: the first client port, or interleaved without one.
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[1];
    // For client_port=5000-5001, only the first port, 5000, is kept as the app's video port.
    EXPECT_EQ(isSetup_Video(1, "SETUP " + p + "/trackID=1 RTSP/1.0\r\nTransport: RTP/AVP;unicast;"
                                             "client_port=5000-5001\r\n\r\n"),
              1);
    EXPECT_EQ(r.app_vport, 5000);
    EXPECT_EQ(r.interleaved, 0);
    // A TCP interleaved transport stores no audio port and marks the session interleaved.
    EXPECT_EQ(isSetup_Audio(1, "SETUP " + p + "/trackID=2 RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;"
                                             "interleaved=2-3\r\n\r\n"),
              1);
    EXPECT_EQ(r.app_aport, 0);
    EXPECT_EQ(r.interleaved, 1);
    // A client_port on the request line is not a transport.
    r.interleaved = 0;
    // With no Transport header there is no client port, so the session counts as interleaved.
    EXPECT_EQ(isSetup_Video(1, "SETUP " + p + "/client_port=1 RTSP/1.0\r\n\r\n"), 1);
    EXPECT_EQ(r.app_vport, 0);
    EXPECT_EQ(r.interleaved, 1);
}

TEST(RtspRequests, PlayKeepsTheCameraUrlWithoutItsLineEndAndTheWholeSession)
{
    reset(2);
    // The camera port 8554 in the OPTIONS URL is kept in play_url.
    ASSERT_EQ(isOptions(2, "OPTIONS rtsp://127.0.0.1:54792/10.1.1.1:8554/live RTSP/1.0\r\n\r\n", 54792), 1);
    EXPECT_EQ(isPlay(2, "PLAY rtsp://127.0.0.1:54792/10.1.1.1:8554/live/ RTSP/1.0\r\nCSeq: 5\r\n"
                        "Session: mT2soW4m_dkjM0wZ\r\n\r\n"),
              1);
    EXPECT_STREQ(tutk_rtsp_ch_data[2].play_url, "rtsp://10.1.1.1:8554/live/ RTSP/1.0");
    // The session value is copied whole, up to its line end.
    EXPECT_STREQ(tutk_rtsp_ch_data[2].session_id, "mT2soW4m_dkjM0wZ");
}

TEST(RtspRequests, RewritesNameTheCamera)
{
    const std::string prefix = "rtsp://127.0.0.1:54792/";
    struct Case {
        const char *in;
        RtspRewrite how;
        const char *out;
    };
    const Case cases[] = {
        {"DESCRIBE rtsp://127.0.0.1:54792/10.1.1.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n", {},
         "DESCRIBE rtsp://10.1.1.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n"},
        // Every occurrence in a full rewrite.
        {"PLAY rtsp://127.0.0.1:54792/10.1.1.1/live RTSP/1.0\r\nX: rtsp://127.0.0.1:54792/a\r\n\r\n", {},
         "PLAY rtsp://10.1.1.1/live RTSP/1.0\r\nX: rtsp://a\r\n\r\n"},
        // Digest: the request line only; the signed uri stays.
        {"SETUP rtsp://127.0.0.1:54792/10.1.1.1/live/s=0 RTSP/1.0\r\nAuthorization: Digest username=\"u\", "
         "uri=\"rtsp://127.0.0.1:54792/10.1.1.1/live/s=0\"\r\n\r\n",
         {true, 0, 0},
         "SETUP rtsp://10.1.1.1/live/s=0 RTSP/1.0\r\nAuthorization: Digest username=\"u\", "
         "uri=\"rtsp://127.0.0.1:54792/10.1.1.1/live/s=0\"\r\n\r\n"},
        // SID 2: the app's ports become the gateway's video or audio ports.
        {"SETUP rtsp://127.0.0.1:54792/10.1.1.1/live/s=0 RTSP/1.0\r\nTransport: RTP/AVP;unicast;"
         "client_port=5000-5001\r\n\r\n",
         {false, 5000, 4204},
         "SETUP rtsp://10.1.1.1/live/s=0 RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=4204-4205\r\n\r\n"},
        {"SETUP rtsp://127.0.0.1:54792/10.1.1.1/live/s=1 RTSP/1.0\r\nTransport: RTP/AVP;unicast;"
         "client_port=5000-5001\r\n\r\n",
         {true, 5000, 4104},
         "SETUP rtsp://10.1.1.1/live/s=1 RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=4104-4105\r\n\r\n"},
        // Text without the prefix passes unchanged.
        {"GARBAGE\r\n\r\n", {}, "GARBAGE\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rewrite(c.in, prefix, c.how), c.out);
    }
    // Output that would not fit is refused rather than cut.
    char small[16];
    // The first case's output is far longer than 16 bytes, so it returns -1 rather than a
    // truncated request.
    EXPECT_EQ(rtsp_rewrite_request(cases[0].in, prefix, {}, small, sizeof small), -1);
}

TEST(RtspRequests, AuthorizationHeaderIsFoundInAnyCase)
{
    // The header name is matched in any case, but only where it starts a header line. So
    // "X-Authorization" does not count, and neither does the request line.
    EXPECT_TRUE(rtsp_has_authorization("SETUP x RTSP/1.0\r\nCSeq: 1\r\nauthorization: Digest a\r\n\r\n"));
    EXPECT_FALSE(rtsp_has_authorization("SETUP x RTSP/1.0\r\nX-Authorization: no\r\n\r\n"));
    EXPECT_FALSE(rtsp_has_authorization("Authorization: on the first line\r\n"));
}

} // namespace
