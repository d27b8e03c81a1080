// Rewriting relayed SIP texts: the loopback view of the phones, the relay
// ports in the SDP, the Contact line and the Content-Length line, on door
// station and app traffic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/sip_message.h"
#include "sip_test_support.h"

namespace {

using Rewriter = int (*)(char *, const char *);

// Prefilling the buffer with 'x' makes any byte the rewriter leaves unwritten show up in the
// result, so a short copy or a missing terminator fails the comparison; the rewriter's return
// value is handed back only when the caller asks for it.
std::string run(Rewriter f, const std::string &in, int *result = nullptr)
{
    std::vector<char> out(SIP_MSG_SIZE, 'x');
    const int r = f(out.data(), in.c_str());
    if (result != nullptr) {
        *result = r;
    }
    return out.data();
}

std::string line_with(const std::string &text, const std::string &start)
{
    const std::size_t at = text.find(start);
    if (at == std::string::npos) {
        return "<none>";
    }
    return text.substr(at, text.find("\r\n", at) - at);
}

// The expected value is the byte count from "v=0" to the end of the output, written after three
// spaces; the header text before it and the body after "v=0" must match the input byte for byte.
TEST(ContentLength, CountsTheBodyFromVersionLine)
{
    for (const char *fixture : {"door_invite_av.sip", "door_invite_audio.sip", "ok200_ios.sip"}) {
        const std::string in = load_sip_fixture(fixture);
        int r = 0;
        const std::string out = run(calculate_content_Length, in, &r);
        EXPECT_EQ(r, 0) << fixture;
        const std::size_t body = out.find("v=0");
        ASSERT_NE(body, std::string::npos) << fixture;
        EXPECT_EQ(line_with(out, "Content-Length:"), "Content-Length:   " + std::to_string(out.size() - body))
            << fixture;
        // Only the one line changes.
        EXPECT_EQ(out.substr(0, out.find("Content-Length:")), in.substr(0, in.find("Content-Length:")))
            << fixture;
        EXPECT_EQ(out.substr(body), in.substr(in.find("v=0"))) << fixture;
    }
}

// Each input lacks either a Content-Length header or a body start: the ACK has no "v=0", the
// second has no header, and the third has only "v=" after its header; each gives -1 and a verbatim
// copy.
TEST(ContentLength, WithoutBodyOrHeaderTheCopyIsUnchanged)
{
    for (const std::string &in :
         {load_sip_fixture("ack_android.sip"), std::string("v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\n"),
          std::string("Content-Length: 12\r\nv=")}) {
        int r = 0;
        EXPECT_EQ(run(calculate_content_Length, in, &r), in);
        EXPECT_EQ(r, -1);
    }
}

// The 22 is the input's length from "v=0": 5 for "v=0\r\n" plus 17 for "Content-Length: 9". A
// header that ends the text gets a CRLF appended, while a body that ends the text is left without
// one.
TEST(ContentLength, LastLineWithoutLineEnd)
{
    EXPECT_EQ(run(calculate_content_Length, "v=0\r\nContent-Length: 9"), "v=0\r\nContent-Length:   22\r\n");
    EXPECT_EQ(run(calculate_content_Length, "X\r\nContent-Length: 1\r\nv=0"),
              "X\r\nContent-Length:   3\r\nv=0");
}

struct SdpCase {
    const char *fixture;
    int slot;
    const char *audio_line;
    const char *video_line;
};

// The expected ports follow 4100 + 2*slot for audio and 4200 + 2*slot for video: slot 3 gives
// 4106/4206, slot 7 gives 4114, and slot 0 gives 4100/4200. The payload types after the profile
// are kept.
TEST(RelayPortsInSdp, MediaLinesCarryTheSlotPorts)
{
    const SdpCase cases[] = {
        {"door_invite_av.sip", 3, "m=audio 4106 RTP/AVP 0 101", "m=video 4206 RTP/AVP 99"},
        {"door_invite_audio.sip", 7, "m=audio 4114 RTP/AVP 0", "<none>"},
        {"ok200_ios.sip", 0, "m=audio 4100 RTP/AVP 0 101", "m=video 4200 RTP/AVP 99"},
    };
    for (const auto &c : cases) {
        const std::string in = load_sip_fixture(c.fixture);
        std::vector<char> out(SIP_MSG_SIZE);
        EXPECT_EQ(change_av_port_sdp(out.data(), in.c_str(), c.slot), 0) << c.fixture;
        const std::string text = out.data();
        EXPECT_EQ(line_with(text, "m=audio"), c.audio_line) << c.fixture;
        EXPECT_EQ(line_with(text, "m=video"), c.video_line) << c.fixture;
        // Nothing before the first media line changes.
        EXPECT_EQ(text.substr(0, text.find("m=audio")), in.substr(0, in.find("m=audio"))) << c.fixture;
    }
}

// Rejected inputs are: no media line at all, a profile other than RTP/AVP, a media line without a
// profile (audio or video), and slots 8 and -1, which lie outside the 0..7 used by the accepting
// tests. Each gives -1 and an unchanged copy.
TEST(RelayPortsInSdp, MissingAnchorsOrSlotGiveAnUnchangedCopy)
{
    const struct {
        std::string in;
        int slot;
    } cases[] = {
        {load_sip_fixture("ack_android.sip"), 0},
        {"m=audio 5004 UDP/TLS/RTP/SAVPF 0\r\n", 1},
        {"m=audio 5004\r\n", 1},
        {"m=audio 5004 RTP/AVP 0\r\nm=video 9000\r\n", 1},
        {load_sip_fixture("door_invite_av.sip"), 8},
        {load_sip_fixture("door_invite_av.sip"), -1},
    };
    for (const auto &c : cases) {
        std::vector<char> out(SIP_MSG_SIZE);
        EXPECT_EQ(change_av_port_sdp(out.data(), c.in.c_str(), c.slot), -1) << c.in;
        EXPECT_EQ(std::string(out.data()), c.in);
    }
}

// Every "address:" on the first Contact line is replaced, including the one inside the expires
// parameter. The second Contact, the Via and the c= line keep the old address.
TEST(Contact, OnlyTheFirstContactLineNamesTheGateway)
{
    const std::string in = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.10.1.30:5060\r\n"
                           "Contact: <sip:gw42_1@10.10.1.30:5060>;expires=10.10.1.30:1\r\n"
                           "Contact: <sip:x@10.10.1.30:5060>\r\n\r\nc=IN IP4 10.10.1.30\r\n";
    std::vector<char> out(SIP_MSG_SIZE);
    EXPECT_EQ(change_contact(out.data(), in.c_str(), "10.10.1.30", "10.10.0.20"), 0);
    EXPECT_EQ(std::string(out.data()), "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.10.1.30:5060\r\n"
                                       "Contact: <sip:gw42_1@10.10.0.20:5060>;expires=10.10.0.20:1\r\n"
                                       "Contact: <sip:x@10.10.1.30:5060>\r\n\r\nc=IN IP4 10.10.1.30\r\n");

    // The address must be followed by ":" to count.
    EXPECT_EQ(change_contact(out.data(), "Contact: <sip:a@10.10.1.3>\r\n", "10.10.1.3", "9.9.9.9"), 0);
    // The call still returns 0 although nothing was replaced.
    EXPECT_STREQ(out.data(), "Contact: <sip:a@10.10.1.3>\r\n");
    // A last line without line end gets one.
    EXPECT_EQ(change_contact(out.data(), "Contact: <sip:a@1.1.1.1:5060>", "1.1.1.1", "2.2.2.2"), 0);
    // Only "\n" is appended, not "\r\n".
    EXPECT_STREQ(out.data(), "Contact: <sip:a@2.2.2.2:5060>\n");
    // An empty address changes nothing rather than every ":" on the line.
    EXPECT_EQ(change_contact(out.data(), "Contact: <sip:a@1.1.1.1:5060>\r\n", "", "2.2.2.2"), 0);
    EXPECT_STREQ(out.data(), "Contact: <sip:a@1.1.1.1:5060>\r\n");

    // The ACK fixture has no Contact line to rewrite, so the result is -1 and a verbatim copy.
    const std::string ack = load_sip_fixture("ack_android.sip");
    EXPECT_EQ(change_contact(out.data(), ack.c_str(), "127.0.0.2", "10.10.0.20"), -1);
    EXPECT_EQ(std::string(out.data()), ack);
}

TEST(LoopbackView, LanTextForThePhone)
{
    std::vector<char> out(SIP_MSG_SIZE);
    const std::string in = load_sip_fixture("door_invite_av.sip");
    EXPECT_EQ(lan_convert_sip_cmd(out.data(), in.c_str(), "10.10.0.20", "10.10.1.30"), 0);
    const std::string text = out.data();
    EXPECT_EQ(line_with(text, "INVITE"), "INVITE sip:gw42_1@127.0.0.1:5060 SIP/2.0");
    EXPECT_EQ(line_with(text, "Via:"), "Via: SIP/2.0/UDP 127.0.0.2:5061;rport;branch=z9hG4bK1763551200");
    EXPECT_EQ(line_with(text, "Contact:"), "Contact: <sip:0101001@127.0.0.2:5061>");
    EXPECT_EQ(line_with(text, "c=IN"), "c=IN IP4 127.0.0.2");
    // The Call-ID alone keeps the door station's address: it names the call.
    EXPECT_EQ(line_with(text, "Call-ID:"), "Call-ID: 1453791036@10.10.1.30");
    // The only "10.10." left is the one in the Call-ID value, just before the CSeq line.
    EXPECT_EQ(text.find("10.10."), text.find("10.10.1.30\r\nCSeq:"));

    // Port parameters swap too.
    EXPECT_EQ(lan_convert_sip_cmd(out.data(), "rport=5060;x=5061;h:5060;g:5061", "1.1.1.1", "2.2.2.2"), 0);
    EXPECT_STREQ(out.data(), "rport=5061;x=5060;h:5061;g:5060");
}

TEST(LoopbackView, GatewayAddressIsReplacedFirst)
{
    std::vector<char> out(SIP_MSG_SIZE);
    EXPECT_EQ(lan_convert_sip_cmd(out.data(),
                                  "Via: SIP/2.0/UDP 192.168.1.10:5060\r\nTo: <sip:a@192.168.1.1:5061>\r\n",
                                  "192.168.1.1", "192.168.1.10"),
              0);
    EXPECT_STREQ(out.data(), "Via: SIP/2.0/UDP 127.0.0.10:5061\r\nTo: <sip:a@127.0.0.1:5060>\r\n");
}

// The reverse direction turns the loopback addresses back into LAN ones; as the check below shows,
// only the Call-ID keeps 127.0.0.2.
TEST(LoopbackView, PhoneTextForTheLan)
{
    std::vector<char> out(SIP_MSG_SIZE);
    const std::string in = load_sip_fixture("ok200_ios.sip");
    EXPECT_EQ(tutk_convert_sip_cmd(out.data(), in.c_str(), "10.10.0.20", "10.10.1.30"), 0);
    const std::string text = out.data();
    EXPECT_EQ(line_with(text, "Via:"),
              "Via: SIP/2.0/UDP 10.10.1.30:5060;rport=5060;branch=z9hG4bK1763551200");
    EXPECT_EQ(line_with(text, "From:"), "From: \"Door 1\" <sip:0101001@10.10.0.20:5061>;tag=1939516717");
    EXPECT_EQ(line_with(text, "c=IN"), "c=IN IP4 10.10.0.20");
    EXPECT_EQ(line_with(text, "Call-ID:"), "Call-ID: 1453791036@127.0.0.2");
    EXPECT_EQ(text.find("127.0.0."), text.find("127.0.0.2\r\nCSeq:"));
}

// Whatever the address rewrites do to the other headers, the Call-ID (any case
// of the header name, also as the first or last line) crosses the gateway
// unchanged in both directions, so that both ends and both call-table lookups
// see the same call.
TEST(LoopbackView, CallIdCrossesUnchanged)
{
    std::vector<char> out(SIP_MSG_SIZE);
    for (const char *text :
         {"INVITE sip:a@10.10.0.20:5061 SIP/2.0\r\nCall-ID: 7-1@10.10.0.1:5060\r\nTo: <sip:a@10.10.0.20>\r\n",
          "call-id: 7-1@10.10.0.1:5060\r\nTo: <sip:a@10.10.0.20>\r\n",
          "To: <sip:a@10.10.0.20:5061>\r\nCALL-ID: 7-1@10.10.0.1:5060"}) {
        const std::string in = text;
        // Return values are not checked here; only the Call-ID and the rewritten To address are.
        lan_convert_sip_cmd(out.data(), in.c_str(), "10.10.0.20", "10.10.0.1");
        const std::string phone = out.data();
        EXPECT_NE(phone.find("7-1@10.10.0.1:5060"), std::string::npos) << phone;
        EXPECT_NE(phone.find("<sip:a@127.0.0.1"), std::string::npos) << phone;
        tutk_convert_sip_cmd(out.data(), phone.c_str(), "10.10.0.20", "10.10.0.1");
        const std::string back = out.data();
        EXPECT_NE(back.find("7-1@10.10.0.1:5060"), std::string::npos) << back;
        EXPECT_EQ(back.find("127.0.0."), std::string::npos) << back;
    }
    // The Call-ID line keeps its loopback address, while the Via line on the next line is
    // rewritten.
    tutk_convert_sip_cmd(out.data(), "Call-ID: x@127.0.0.1\r\nVia: SIP/2.0/UDP 127.0.0.1\r\n", "10.10.0.20",
                         "10.10.0.1");
    EXPECT_STREQ(out.data(), "Call-ID: x@127.0.0.1\r\nVia: SIP/2.0/UDP 10.10.0.1\r\n");
}

// The phone-side 200 OK goes through the four rewrites in a row, each in place.
TEST(RewriteChain, PhoneAnswerForTheDoorStation)
{
    // The same buffer is both source and destination of every call. Content-Length comes last so
    // that it counts the body after the port rewrite for slot 5 (4110/4210) has changed its size.
    std::vector<char> buf(SIP_MSG_SIZE);
    const std::string in = load_sip_fixture("ok200_ios.sip");
    std::memcpy(buf.data(), in.c_str(), in.size() + 1);
    EXPECT_EQ(tutk_convert_sip_cmd(buf.data(), buf.data(), "10.10.0.20", "10.10.1.30"), 0);
    EXPECT_EQ(change_av_port_sdp(buf.data(), buf.data(), 5), 0);
    EXPECT_EQ(change_contact(buf.data(), buf.data(), "10.10.1.30", "10.10.0.20"), 0);
    EXPECT_EQ(calculate_content_Length(buf.data(), buf.data()), 0);
    const std::string text = buf.data();
    EXPECT_EQ(line_with(text, "Contact:"), "Contact: <sip:gw42_1@10.10.0.20:5061>");
    EXPECT_EQ(line_with(text, "m=audio"), "m=audio 4110 RTP/AVP 0 101");
    EXPECT_EQ(line_with(text, "m=video"), "m=video 4210 RTP/AVP 99");
    EXPECT_EQ(line_with(text, "Content-Length:"),
              "Content-Length:   " + std::to_string(text.size() - text.find("v=0")));
}

// Rewrites that grow a text of full size stop at 1387 characters.
TEST(RewriteBounds, GrowingTextsAreCutAtTheMessageSize)
{
    // Each input is grown to SIP_MSG_MAX and grows further on rewriting. One-digit SDP ports
    // become four-digit ones, each "A:" on the Contact line becomes "BBBB:", and the length "0"
    // becomes a longer number.
    std::string sdp = "m=audio 1 RTP/AVP 0\r\nm=video 2 RTP/AVP 9\r\n";
    sdp += std::string(SIP_MSG_MAX - sdp.size(), 'a');
    std::string ports;
    while (ports.size() + 5 <= SIP_MSG_MAX) {
        ports += ":5061";
    }
    std::string contact = "Contact: ";
    while (contact.size() + 2 <= SIP_MSG_MAX) {
        contact += "A:";
    }
    // "Content-Length:0\n" (17 characters) plus "v=0" (3) accounts for the 20 subtracted, so the
    // input is exactly SIP_MSG_MAX long.
    const std::string body = "Content-Length:0\nv=0" + std::string(SIP_MSG_MAX - 20, 'b');

    std::vector<char> out(SIP_MSG_SIZE);
    EXPECT_EQ(change_av_port_sdp(out.data(), sdp.c_str(), 2), 0);
    // The SDP and Content-Length results fill the limit exactly, while the others need only stay
    // within it.
    EXPECT_EQ(strlen(out.data()), SIP_MSG_MAX);
    EXPECT_EQ(lan_convert_sip_cmd(out.data(), ports.c_str(), "1.1.1.1", "2.2.2.2"), 0);
    EXPECT_LE(strlen(out.data()), SIP_MSG_MAX);
    EXPECT_EQ(change_contact(out.data(), contact.c_str(), "A", "BBBB"), 0);
    EXPECT_LE(strlen(out.data()), SIP_MSG_MAX);
    EXPECT_EQ(calculate_content_Length(out.data(), body.c_str()), 0);
    EXPECT_EQ(strlen(out.data()), SIP_MSG_MAX);
    EXPECT_EQ(tutk_convert_sip_cmd(out.data(), std::string(SIP_MSG_MAX, '1').c_str(), "1111111111", "2"), 0);
    EXPECT_LE(strlen(out.data()), SIP_MSG_MAX);
}

} // namespace
