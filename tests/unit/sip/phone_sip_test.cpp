// The phone side of call control: what tutk_sip_cmd_pars sends to the LAN
// device for each message a phone sends on channel 8, and what it does to the
// call tables and the session's media. The LAN device is a UDP socket on
// 127.0.0.77:5060; the gateway's own address is 127.0.0.9.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lan_info.h"
#include "p2p/event_loop.h"
#include "p2p/session_channels.h"
#include "p2p/session_table.h"
#include "sip/channel_table.h"
#include "sip/invite_table.h"
#include "sip/p2p_sip_reader.h"
#include "sip/sip_message.h"
#include "test_device.h"

namespace {

// The test's LAN device; its texts are written with 127.0.0.77 (and 127000000077).
inline TestDevice g_device{"127.0.0.77", "127000000077", {}, {}};

std::string on_device(std::string text)
{
    return g_device.on_device(std::move(text));
}
constexpr const char *kGateway = "127.0.0.9";

std::string sdp(int audio, int video)
{
    return "v=0\r\no=- 7 8 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
           "m=audio " +
           std::to_string(audio) + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\nm=video " +
           std::to_string(video) + " RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n";
}

// A phone's INVITE to a LAN device, in the phone's loopback view.
std::string phone_invite(const std::string &user, const std::string &callid)
{
    return "INVITE sip:" + user +
           "@127.0.0.2:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5061;rport;branch=z9hG4bK.x\r\n"
           "From: <sip:GW42_1@127.0.0.1:5061>;tag=a8\r\n"
           "To: <sip:" +
           user +
           "@127.0.0.2:5060>\r\n"
           "Call-ID: " +
           callid +
           "\r\n"
           "CSeq: 102 INVITE\r\n"
           "Contact: <sip:GW42_1@127.0.0.1:5061>\r\n"
           "User-Agent: Android Phone 5.2.0\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: 9\r\n\r\n" +
           sdp(10000, 10002);
}

// A phone's answer to a door station's INVITE; `extra` goes before the blank line.
std::string phone_answer(const std::string &status, const std::string &callid, bool with_sdp,
                         const std::string &agent = "Android Phone 5.2.0")
{
    std::string msg = "SIP/2.0 " + status +
                      "\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.2:5061;rport=5061;branch=z9hG4bK-1\r\n"
                      "From: <sip:A1001001_3_250_1@127.0.0.2:5061>;tag=1\r\n"
                      "To: <sip:GW42_1@127.0.0.1:5060>;tag=ph\r\n"
                      "Call-ID: " +
                      callid +
                      "\r\n"
                      "CSeq: 1 INVITE\r\n"
                      "Contact: <sip:GW42_1@127.0.0.1:5060>\r\n"
                      "User-Agent: " +
                      agent + "\r\n";
    if (with_sdp)
        return msg + "Content-Type: application/sdp\r\nContent-Length: 1\r\n\r\n" + sdp(32000, 32002);
    return msg + "Content-Length: 0\r\n\r\n";
}

std::string phone_request(const std::string &method, const std::string &callid)
{
    return method +
           " sip:A1001001_3_250_1@127.0.0.2:5061 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5060;rport;branch=z9hG4bK-2\r\n"
           "From: <sip:GW42_1@127.0.0.1:5060>;tag=ph\r\n"
           "To: <sip:A1001001_3_250_1@127.0.0.2:5061>;tag=1\r\n"
           "Call-ID: " +
           callid + "\r\nCSeq: 2 " + method + "\r\nContent-Length: 0\r\n\r\n";
}

std::string line_with(const std::string &text, const std::string &what)
{
    const size_t at = text.find(what);
    if (at == std::string::npos)
        return {};
    const size_t start = text.rfind('\n', at);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, text.find("\r\n", at) - from);
}

// The number on the Content-Length line.
size_t declared_length(const std::string &text)
{
    const std::string line = line_with(text, "Content-Length:");
    return line.empty() ? 0 : std::stoul(line.substr(strlen("Content-Length:")));
}

class PhoneSip : public testing::Test {
protected:
    void SetUp() override
    {
        init_linklist();
        delete_all_invite_cmd();
        for (tutk_ch_t &ch : tutk_ch_data) {
            ch.device_id[0] = '\0';
            ch.audio_on = 0;
            ch.video_on = 0;
            ch.peer_ip[0] = '\0';
        }
        strcpy(mylan[0].Ip, kGateway);
        strcpy(mylan[0].Mask, "255.0.0.0");
        strcpy(mylan[1].Ip, "0.0.0.0");
        lansipcmd_fd = socket(AF_INET, SOCK_DGRAM, 0);
        device_fd_ = g_device.open_socket();
        ASSERT_GE(device_fd_, 0);
    }
    void TearDown() override
    {
        close(lansipcmd_fd);
        lansipcmd_fd = -1;
        close(device_fd_);
    }

    // Feeds one phone message on slot s; returns the log.
    static std::string feed(int s, const std::string &msg)
    {
        testing::internal::CaptureStdout();
        tutk_sip_cmd_pars(s, msg.c_str());
        return testing::internal::GetCapturedStdout();
    }

    // The datagram the LAN device received, or "" when none came.
    std::string at_device()
    {
        char buf[4096];
        const ssize_t n = recv(device_fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // A door station's call to GW42_1 as the LAN relay records it (node and invite record).
    static int door_call(const std::string &callid, int slot)
    {
        ListNote note{};
        snprintf(note.callid, sizeof note.callid, "%s\r", callid.c_str());
        snprintf(note.ip, sizeof note.ip, "%s", g_device.ip.c_str());
        note.channel = slot;
        note.audio_port = 5004;
        note.video_pt = 99;
        const int k = add_listnote(note);
        InviteCmd rec{};
        strcpy(rec.device_id, "GW42_1");
        memcpy(rec.callid, note.callid, sizeof rec.callid);
        strcpy(rec.src_ip, g_device.ip.c_str());
        add_invite_cmd(&rec);
        return k;
    }

    int device_fd_ = -1;
};

} // namespace

TEST_F(PhoneSip, PhoneInviteByAddressReachesTheDeviceInLanTerms)
{
    const std::string out = feed(3, phone_invite(on_device("127000000077"), "7HK@127.0.0.1"));
    EXPECT_NE(out.find("[TUTK SIP cmd : INVITE][ch:3](0)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(on_device("INVITE Cmd=>[127.0.0.77, a:0, v:99]\n")), std::string::npos) << out;

    const std::string sent = at_device();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(line_with(sent, "INVITE"), on_device("INVITE sip:127000000077@127.0.0.9:5060 SIP/2.0"));
    EXPECT_EQ(line_with(sent, "Via:"), on_device("Via: SIP/2.0/UDP 127.0.0.77:5061;rport;branch=z9hG4bK.x"));
    EXPECT_EQ(line_with(sent, "Contact:"), "Contact: <sip:GW42_1@127.0.0.9:5061>");
    EXPECT_EQ(line_with(sent, "Call-ID:"), "Call-ID: 7HK@127.0.0.1");
    EXPECT_EQ(line_with(sent, "m=audio"), "m=audio 4106 RTP/AVP 0 101");
    EXPECT_EQ(line_with(sent, "m=video"), "m=video 4206 RTP/AVP 99");
    EXPECT_EQ(declared_length(sent), sent.size() - sent.find("v=0"));
    EXPECT_NE(out.find("send number : " + std::to_string(sent.size()) + ", " + std::to_string(sent.size()) +
                       " [5060]\n"),
              std::string::npos)
        << out;

    // The call is recorded under the phone's slot, so the device's answers find their way back.
    ListNote note{};
    strcpy(note.callid, "7HK@127.0.0.1\r");
    ASSERT_NE(find_listnote(&note), 0);
    EXPECT_EQ(note.channel, 3);
    EXPECT_STREQ(note.ip, g_device.ip.c_str());
}

TEST_F(PhoneSip, AnswersToADoorCallGoBackAndDriveTheCall)
{
    const int k = door_call("C1@10.10.0.1", 2);

    // 180: forwarded, and the pending INVITE is acknowledged.
    std::string out = feed(2, phone_answer("180 Ringing", "C1@10.10.0.1", false));
    EXPECT_NE(out.find(on_device("Other Cmd=>[127.0.0.77]\n")), std::string::npos) << out;
    strcpy(tutk_ch_data[2].device_id, "GW42_1");
    std::string sent = at_device();
    EXPECT_EQ(line_with(sent, "SIP/2.0"), "SIP/2.0 180 Ringing");
    EXPECT_EQ(line_with(sent, "Call-ID:"), "Call-ID: C1@10.10.0.1");
    EXPECT_EQ(line_with(sent, "To:"), on_device("To: <sip:GW42_1@127.0.0.77:5060>;tag=ph"));
    InviteCmd rec{};
    ASSERT_TRUE(find_invite_cmd("GW42_1", &rec));
    EXPECT_EQ(rec.ack, 1);

    // 200 OK with SDP: the slot's relay ports, the gateway as Contact, media on.
    out = feed(2, phone_answer("200 OK", "C1@10.10.0.1", true, "PortSIP SDK for IOS"));
    EXPECT_NE(out.find(on_device("200OK Cmd=>[127.0.0.77, a:0, v:99] IOS Phone\n")), std::string::npos)
        << out;
    EXPECT_NE(out.find("################## IOS ##################\n"), std::string::npos) << out;
    sent = at_device();
    EXPECT_EQ(line_with(sent, "m=audio"), "m=audio 4104 RTP/AVP 0 101");
    EXPECT_EQ(line_with(sent, "m=video"), "m=video 4204 RTP/AVP 99");
    EXPECT_EQ(line_with(sent, "c=IN"), "c=IN IP4 127.0.0.9");
    EXPECT_EQ(line_with(sent, "Contact:"), "Contact: <sip:GW42_1@127.0.0.9:5060>");
    EXPECT_EQ(declared_length(sent), sent.size() - sent.find("v=0"));
    const tutk_ch_t &ch = tutk_ch_data[2];
    EXPECT_STREQ(ch.peer_ip, g_device.ip.c_str());
    EXPECT_EQ(ch.peer_audio_port, 5004);
    EXPECT_EQ(ch.video_pt, 99u);
    EXPECT_EQ(ch.is_ios, 1);
    EXPECT_EQ(ch.call_index, k);
    EXPECT_EQ(ch.audio_on, 1u);

    out = feed(2, phone_request("ACK", "C1@10.10.0.1"));
    EXPECT_NE(out.find(on_device("Other Cmd=>[127.0.0.77]\n")), std::string::npos) << out;
    EXPECT_EQ(line_with(at_device(), "ACK"), "ACK sip:A1001001_3_250_1@127.0.0.9:5061 SIP/2.0");

    out = feed(2, phone_request("BYE", "C1@10.10.0.1"));
    EXPECT_NE(out.find(on_device("BYE Cmd=>[127.0.0.77]\n")), std::string::npos) << out;
    EXPECT_EQ(line_with(at_device(), "BYE"), "BYE sip:A1001001_3_250_1@127.0.0.9:5061 SIP/2.0");
    EXPECT_EQ(tutk_ch_data[2].audio_on, 0u);
}

TEST_F(PhoneSip, RefusalAcknowledgesTheInviteOnce)
{
    door_call("C2@10.10.0.1", 1);
    strcpy(tutk_ch_data[1].device_id, "GW42_1");
    struct Case {
        const char *status;
        const char *log;
    };
    for (const Case &c : {Case{"486 Busy Here", "Mobile Phone GW42_1 answer 48x ...., delete auto INVITE\n"},
                          Case{"603 Decline", nullptr}}) {
        SCOPED_TRACE(c.status);
        const std::string out = feed(1, phone_answer(c.status, "C2@10.10.0.1", false));
        EXPECT_EQ(count(out, "Mobile Phone"), c.log != nullptr ? 1 : 0) << out;
        if (c.log != nullptr) {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        }
        EXPECT_EQ(line_with(at_device(), "SIP/2.0 "), std::string("SIP/2.0 ") + c.status);
    }
    InviteCmd rec{};
    ASSERT_TRUE(find_invite_cmd("GW42_1", &rec));
    EXPECT_EQ(rec.ack, 1);
}

// Messages of no known call, garbage and cut texts are dropped: nothing reaches
// any device and the calls that exist are untouched.
TEST_F(PhoneSip, BadInputIsDroppedWithoutEffect)
{
    door_call("LIVE@10.10.0.1", 4);
    const std::string cut_answer = phone_answer("200 OK", "LIVE@10.10.0.1", true).substr(0, 60);
    const std::string cases[] = {
        "",
        "garbage \x01\x02\xff",
        std::string(SIP_MSG_MAX, 'A'),
        phone_answer("180 Ringing", "NOBODY@10.10.0.1", false),
        phone_request("BYE", "NOBODY@10.10.0.1"),
        phone_invite("A9_9", "PH2@127.0.0.1").substr(0, 200),
        cut_answer,
    };
    for (const std::string &msg : cases) {
        SCOPED_TRACE(msg.substr(0, 40));
        const std::string out = feed(4, msg);
        EXPECT_NE(out.find("find list note Error !\n"), std::string::npos) << out;
        EXPECT_EQ(count(out, "send number"), 0) << out;
    }
    EXPECT_EQ(at_device(), "");
    InviteCmd rec{};
    ASSERT_TRUE(find_invite_cmd("GW42_1", &rec));
    EXPECT_EQ(rec.ack, 0);
    EXPECT_EQ(tutk_ch_data[4].audio_on, 0u);
    // Out-of-range slots are refused outright.
    EXPECT_EQ(feed(8, phone_request("BYE", "LIVE@10.10.0.1")), "");
    EXPECT_EQ(feed(-1, phone_request("BYE", "LIVE@10.10.0.1")), "");
}

// A phone that answers a call whose node carries no phone slot (the phone was
// never reached) relays the answer but has no slot whose media could start.
TEST_F(PhoneSip, AnswerForACallWithoutPhoneSlotStartsNoMedia)
{
    door_call("NOSLOT@10.10.0.1", NO_PHONE_CHANNEL);
    const std::string out = feed(0, phone_answer("200 OK", "NOSLOT@10.10.0.1", true));
    EXPECT_NE(out.find("200OK Cmd=>"), std::string::npos) << out;
    EXPECT_EQ(line_with(at_device(), "SIP/2.0"), "SIP/2.0 200 OK");
    for (const tutk_ch_t &ch : tutk_ch_data)
        EXPECT_EQ(ch.audio_on, 0u);
}

TEST(PhoneSipReader, ReaderOfAnEndedSessionDoesNotTakeOverTheNextOne)
{
    const int sid = 5;
    // The reader was started for one session, but only runs after the app
    // reconnected on the same SID (a newer session began).
    const std::uint32_t old_gen = ++tutk_session_gen[sid];
    ++tutk_session_gen[sid];
    tutk_ch_data[sid].active = 0;
    testing::internal::CaptureStdout();
    auto reader = std::async(std::launch::async, [old_gen] { thread_tutkrxsipcmd(sid, old_gen); });
    const bool ended = reader.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    const bool took_over = tutk_ch_data[sid].active != 0;
    ++tutk_session_gen[sid]; // ends a reader that did take over
    reader.wait();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended) << out;
    EXPECT_FALSE(took_over);
    EXPECT_NE(out.find("[thread_tutkrxsipcmd] Thread exit...[5, 8]\n"), std::string::npos) << out;
}
