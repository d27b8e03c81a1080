// The re-invite sweep with the call tables' clock frozen: when a pending
// INVITE is armed, resent, dropped after the phone's acknowledgement, or
// answered "486 Busy Here"; and the phone's view of a stored INVITE.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lan_info.h"
#include "p2p/event_loop.h"
#include "p2p/session_table.h"
#include "sip/channel_table.h"
#include "sip/invite_table.h"
#include "sip/lan_sip_relay.h"
#include "sip/reinvite.h"
#include "sip/sip_clock.h"
#include "test_device.h"

namespace {

// The test's LAN device; its texts are written with 127.0.0.78 (and 127000000077).
inline TestDevice g_device{"127.0.0.78", "127000000077", {}, {}};

std::string on_device(std::string text)
{
    return g_device.on_device(std::move(text));
}

std::string door_invite(const std::string &callid, const std::string &fmtp = "profile-level-id=64e029")
{
    const std::string body = "v=0\r\no=0101001 20 20 IN IP4 127.0.0.78\r\ns=Talk\r\nc=IN IP4 127.0.0.78\r\n"
                             "t=0 0\r\nm=audio 5004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                             "m=video 9078 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\na=fmtp:99 " +
                             fmtp + "; packetization-mode=1\r\n";
    return on_device("INVITE sip:GW42_1@127.0.0.9:5061 SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 127.0.0.78:5060;rport;branch=z9hG4bK-" +
                     callid +
                     "\r\n"
                     "From: <sip:0101001@127.0.0.78:5060>;tag=19\r\n"
                     "To: <sip:GW42_1@127.0.0.9:5061>\r\n"
                     "Call-ID: " +
                     callid +
                     "@127.0.0.78\r\n"
                     "CSeq: 20 INVITE\r\n"
                     "Contact: <sip:0101001@127.0.0.78:5060>\r\n"
                     "Content-Type: application/sdp\r\n"
                     "Content-Length:   999\r\n\r\n" +
                     body);
}

class ReinviteSweep : public testing::Test {
protected:
    void SetUp() override
    {
        sip_clock_freeze();
        init_linklist();
        delete_all_invite_cmd();
        for (tutk_ch_t &ch : tutk_ch_data)
            ch.device_id[0] = '\0';
        strcpy(mylan[0].Ip, "127.0.0.9");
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

    // The door station's INVITE as the LAN relay receives it; returns what the
    // device got back (the "100 Trying").
    std::string ring(const std::string &callid)
    {
        testing::internal::CaptureStdout();
        lan_sip_cmd_pars(g_device.ip.c_str(), door_invite(callid).c_str());
        testing::internal::GetCapturedStdout();
        return at_device();
    }

    static std::string sweep()
    {
        testing::internal::CaptureStdout();
        check_invite_cmd_sweep();
        return testing::internal::GetCapturedStdout();
    }

    static InviteCmd record()
    {
        InviteCmd rec{};
        find_invite_cmd("GW42_1", &rec);
        return rec;
    }

    std::string at_device()
    {
        char buf[4096];
        const ssize_t n = recv(device_fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    int device_fd_ = -1;
};

constexpr const char *kAutoSend = ">>>>>>>>>>>>>>>>>>>> IOT GW Auto send INVITE CMD >>>>>>>>>>>>>>>>>>>\n";

} // namespace

// An app that connects during the ring: nothing is sent while it is away, the
// first sweep that finds it arms the record, every later one resends, and the
// phone's 180 ends the resends.
TEST_F(ReinviteSweep, DeliversOnceTheAppIsConnectedUntilAcknowledged)
{
    ASSERT_EQ(ring("r1").rfind("SIP/2.0 100 Trying", 0), 0u);

    std::string out = sweep();
    EXPECT_NE(out.find("[GW42_1] 58\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, kAutoSend), 0);
    sip_clock_advance(30);
    out = sweep();
    EXPECT_NE(out.find("[GW42_1] 28\n"), std::string::npos) << out;
    EXPECT_EQ(record().armed, 0);

    // Two apps of the account: the lower slot is the one rung.
    strcpy(tutk_ch_data[6].device_id, "GW42_1");
    strcpy(tutk_ch_data[5].device_id, "GW42_1");
    out = sweep();
    EXPECT_EQ(count(out, kAutoSend), 0) << out;
    EXPECT_EQ(record().armed, 1);

    for (int round = 0; round < 2; ++round) {
        sip_clock_advance(2);
        out = sweep();
        EXPECT_EQ(count(out, kAutoSend), 1) << out;
        EXPECT_NE(out.find("INVITE Cmd=>[5, A:0, V:99]\n"), std::string::npos) << out;
        // No P2P service in this test: the four attempts of a phone send.
        EXPECT_EQ(count(out, "Tutk data resemd["), 3) << out;
        EXPECT_EQ(count(out, "Tutk data send err\n"), 1) << out;
    }
    // The send recorded the phone's slot on the call.
    ListNote note{};
    memcpy(note.callid, record().callid, sizeof note.callid);
    ASSERT_NE(find_listnote(&note), 0);
    EXPECT_EQ(note.channel, 5);

    ASSERT_EQ(set_invite_ack_bycallid(record().callid), 1);
    out = sweep();
    EXPECT_NE(out.find("delete ch:5 auto invite cmd\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, kAutoSend), 0);
    EXPECT_EQ(get_invite_cmd_count(), 0);
    EXPECT_EQ(at_device(), "") << "the door station hears nothing from the sweep";
}

// Whatever else holds, a record past its 58 s is answered busy and dropped;
// at exactly 58 s it is still kept.
TEST_F(ReinviteSweep, ExpiredInviteIsAnsweredBusy)
{
    struct Case {
        const char *name;
        bool connected;
        bool acknowledged;
    };
    for (const Case &c :
         {Case{"app never connected", false, false}, Case{"phone sent 200 OK only", true, false},
          Case{"acknowledged but app gone", false, true}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ring("r2");
        if (c.connected)
            strcpy(tutk_ch_data[0].device_id, "GW42_1");
        if (c.acknowledged)
            set_invite_ack_bycallid(record().callid);
        sip_clock_advance(58);
        std::string out = sweep();
        EXPECT_NE(out.find("[GW42_1] 0\n"), std::string::npos) << out;
        EXPECT_EQ(get_invite_cmd_count(), 1);

        sip_clock_advance(1);
        out = sweep();
        EXPECT_NE(out.find(on_device("send : 486 Busy Here to 127.0.0.78\n")), std::string::npos) << out;
        EXPECT_EQ(count(out, kAutoSend), 0) << out;
        EXPECT_EQ(get_invite_cmd_count(), 0);
        const std::string busy = at_device();
        EXPECT_EQ(busy.rfind("SIP/2.0 486 Busy Here\r\n", 0), 0u) << busy;
        EXPECT_NE(busy.find(on_device("Call-ID: r2@127.0.0.78\r\n")), std::string::npos) << busy;
    }
}

// A connected app whose call is no longer in the channel table (node reclaimed)
// is not rung: the record waits, unarmed, for its expiry.
TEST_F(ReinviteSweep, CallUnknownToTheChannelTableIsNotSent)
{
    ring("r3");
    ListNote note{};
    memcpy(note.callid, record().callid, sizeof note.callid);
    del_listnote(find_listnote(&note));
    strcpy(tutk_ch_data[1].device_id, "GW42_1");
    for (int i = 0; i < 3; ++i) {
        const std::string out = sweep();
        EXPECT_EQ(count(out, kAutoSend), 0) << out;
        sip_clock_advance(2);
    }
    EXPECT_EQ(record().armed, 0);
    EXPECT_EQ(get_invite_cmd_count(), 1);
}

TEST(PhoneInviteText, ProfileAddressesPortsAndLength)
{
    g_device.pick();
    struct Case {
        const char *fmtp;
        const char *expect_fmtp;
    };
    for (const Case &c :
         {Case{"profile-level-id=64e029", "a=fmtp:99 profile-level-id=428014; packetization-mode=1"},
          Case{"sprop=64e029", "a=fmtp:99 sprop=64e029; packetization-mode=1"}}) {
        SCOPED_TRACE(c.fmtp);
        char out[SIP_MSG_SIZE];
        ASSERT_EQ(phone_invite_text(out, door_invite("p1", c.fmtp).c_str(), "127.0.0.9", g_device.ip.c_str()),
                  0);
        const std::string text = out;
        EXPECT_NE(text.find(c.expect_fmtp), std::string::npos) << text;
        EXPECT_EQ(text.rfind("INVITE sip:GW42_1@127.0.0.1:5060 SIP/2.0\r\n", 0), 0u) << text;
        EXPECT_NE(text.find("Via: SIP/2.0/UDP 127.0.0.2:5061;rport;"), std::string::npos) << text;
        EXPECT_NE(text.find(on_device("Call-ID: p1@127.0.0.78\r\n")), std::string::npos) << text;
        EXPECT_NE(text.find("c=IN IP4 127.0.0.2\r\n"), std::string::npos) << text;
        const size_t at = text.find("Content-Length:");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(std::stoul(text.substr(at + 15)), text.size() - text.find("v=0")) << text;
    }
    char out[SIP_MSG_SIZE];
    EXPECT_EQ(phone_invite_text(out, "INVITE sip:a@b SIP/2.0\r\nContent-Length: 0\r\n\r\n", "127.0.0.9",
                                g_device.ip.c_str()),
              -1);
}
