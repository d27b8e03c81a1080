// The LAN SIP relay's decisions: new calls recorded once, CANCEL for a phone
// never reached answered and the pending INVITE dropped, messages of a
// connected phone's call relayed (and the media switched), everything else
// dropped. Peers are on loopback; the P2P write has no service behind it, so
// every relay ends in the retry path.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/text_utils.h"
#include "p2p/event_loop.h"
#include "p2p/session_table.h"
#include "sip/channel_table.h"
#include "sip/invite_table.h"
#include "sip/lan_sip_relay.h"
#include "sip/sip_message.h"

namespace {

// Every message is fed with this address as its source, and the relay's answers go to port 5060 on
// it.
const char *kPeer = "127.0.0.1";

// The audio port 5004 and video payload type 96 are the values ConnectedPhoneCallIsRelayed expects
// in the slot's peer_audio_port and video_pt after a 200 OK with this body.
std::string sdp()
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 5004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
           "m=video 5006 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
}

std::string request(const std::string &method, const std::string &account, const std::string &callid,
                    bool with_sdp)
{
    std::string msg = method + " sip:" + account +
                      "@127.0.0.1:5061 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:5060;rport;branch=z9hG4bK-" +
                      callid +
                      "\r\n"
                      "From: <sip:A1001001_3_250_1@127.0.0.1>;tag=1\r\n"
                      "To: <sip:" +
                      account +
                      "@127.0.0.1>\r\n"
                      "Call-ID: " +
                      callid +
                      "@127.0.0.1\r\n"
                      "CSeq: 1 " +
                      method +
                      "\r\n"
                      "Contact: <sip:A1001001_3_250_1@127.0.0.1:5060>\r\n";
    // With SDP the body follows the content headers. Without it, the message ends with
    // "Content-Length: 0" and the blank line.
    if (with_sdp)
        return msg + "Content-Type: application/sdp\r\nContent-Length: 200\r\n\r\n" + sdp();
    return msg + "Content-Length: 0\r\n\r\n";
}

// The answer of the called side for a call made with request(): same Call-ID form, CSeq of the
// INVITE, optional SDP.
std::string ok200(const std::string &callid, bool with_sdp)
{
    std::string msg = "SIP/2.0 200 OK\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-x\r\n"
                      "From: <sip:GW42_2@127.0.0.1>;tag=2\r\n"
                      "To: <sip:A1001001_3_250_1@127.0.0.1>;tag=3\r\n"
                      "Call-ID: " +
                      callid +
                      "@127.0.0.1\r\n"
                      "CSeq: 1 INVITE\r\n";
    if (with_sdp)
        return msg + "Content-Type: application/sdp\r\nContent-Length: 200\r\n\r\n" + sdp();
    return msg + "Content-Length: 0\r\n\r\n";
}

// The call's node as the channel table holds it.
bool call_node(const std::string &callid, ListNote &note)
{
    note = ListNote{};
    std::string upper = "CALL-ID: " + callid + "@127.0.0.1\r";
    str_toupper(upper.c_str(), upper.data());
    snprintf(note.callid, sizeof note.callid, "%s", upper.c_str() + 9);
    // find_listnote fills the note's other fields when the key is found and returns a nonzero
    // index, or 0 when it is not found.
    return find_listnote(&note) != 0;
}

// Each test starts with empty channel and invite tables and with no phone on any slot, so a call
// counts as one for a connected phone only when a test writes a device_id.
class LanSipRelay : public testing::Test {
protected:
    void SetUp() override
    {
        init_linklist();
        delete_all_invite_cmd();
        for (tutk_ch_t &ch : tutk_ch_data) {
            ch.device_id[0] = '\0';
            ch.audio_on = 0;
            ch.video_on = 0;
        }
        // Responses go from this socket to port 5060 of the loopback peer.
        lansipcmd_fd = socket(AF_INET, SOCK_DGRAM, 0);
    }
    // Setting the descriptor to -1 keeps a later test from sending on a closed descriptor.
    void TearDown() override
    {
        close(lansipcmd_fd);
        lansipcmd_fd = -1;
    }

    // The relay's decisions are read from its log, so stdout is captured around the single call.
    static std::string feed(const std::string &msg)
    {
        testing::internal::CaptureStdout();
        lan_sip_cmd_pars(kPeer, msg.c_str());
        return testing::internal::GetCapturedStdout();
    }

    // The search resumes one character past each hit, so overlapping hits count: "aa" occurs twice
    // in "aaa".
    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

} // namespace

TEST_F(LanSipRelay, InviteForUnconnectedPhoneIsRecordedOnce)
{
    const std::string invite = request("INVITE", "GW42_1", "c1", true);
    // The retransmission brings no second 100 Trying and no second record.
    std::string out = feed(invite) + feed(invite);
    EXPECT_EQ(count(out, "IOT GW send : 100 Trying to 127.0.0.1\n"), 1) << out;
    EXPECT_EQ(get_invite_cmd_count(), 1);

    InviteCmd rec{};
    ASSERT_TRUE(find_invite_cmd("GW42_1", &rec));
    EXPECT_STREQ(rec.invite, invite.c_str());
    EXPECT_STREQ(rec.src_ip, kPeer);
    EXPECT_EQ(rec.ack, 0);
    EXPECT_EQ(rec.armed, 0);

    ListNote note;
    ASSERT_TRUE(call_node("c1", note));
    EXPECT_EQ(note.channel, NO_PHONE_CHANNEL);
    EXPECT_STREQ(note.ip, kPeer);
    EXPECT_STREQ(rec.callid, note.callid);
}

TEST_F(LanSipRelay, CancelForUnreachedPhoneIsAnsweredAndDropsTheInvite)
{
    feed(request("INVITE", "GW42_1", "c2", true));
    // For an unreached phone, an ACK is neither answered nor sent over P2P, and the pending record
    // stays.
    std::string ack = feed(request("ACK", "GW42_1", "c2", false));
    EXPECT_EQ(count(ack, "send : "), 0) << "only a CANCEL is answered for an unreached phone";
    EXPECT_EQ(count(ack, "Tutk data"), 0);
    EXPECT_EQ(get_invite_cmd_count(), 1);

    std::string out = feed(request("CANCEL", "GW42_1", "c2", false));
    // The CANCEL gets its own 200 OK from the gateway and removes the pending INVITE.
    EXPECT_EQ(count(out, "send : Cancel 200OK to 127.0.0.1\n"), 1) << out;
    EXPECT_EQ(get_invite_cmd_count(), 0);
}

TEST_F(LanSipRelay, ConnectedPhoneCallIsRelayed)
{
    // A slot whose device_id equals the To user marks that phone as connected, so the call is
    // bound to slot 2.
    strcpy(tutk_ch_data[2].device_id, "GW42_2");
    std::string out = feed(request("INVITE", "GW42_2", "c3", true));
    EXPECT_EQ(count(out, "100 Trying"), 1);
    ListNote note;
    ASSERT_TRUE(call_node("c3", note));
    EXPECT_EQ(note.channel, 2);
    // The node's index is kept to check that the 200 OK stores it as the slot's call_index.
    const int node = find_listnote(&note);

    // A 200 OK without SDP is just another message.
    out = feed(ok200("c3", false));
    // Without SDP the 200 OK is logged as an ordinary message and leaves the media off.
    EXPECT_EQ(count(out, "Other Cmd=>[2]\n"), 1) << out;
    EXPECT_EQ(tutk_ch_data[2].audio_on, 0u);

    // With SDP the slot takes the peer address, audio port and video payload type from the body,
    // and audio is switched on.
    out = feed(ok200("c3", true));
    EXPECT_EQ(count(out, "200OK Cmd=>[2, A:0, V:96] Android Phone\n"), 1) << out;
    EXPECT_EQ(count(out, "################ Android ################\n"), 1);
    EXPECT_STREQ(tutk_ch_data[2].peer_ip, kPeer);
    EXPECT_EQ(tutk_ch_data[2].peer_audio_port, 5004);
    EXPECT_EQ(tutk_ch_data[2].video_pt, 96u);
    EXPECT_EQ(tutk_ch_data[2].call_index, node);
    EXPECT_EQ(tutk_ch_data[2].audio_on, 1u);
    // No P2P service behind the session: four attempts, then the message is lost.
    EXPECT_EQ(count(out, "Tutk data resemd["), 3);
    EXPECT_EQ(count(out, "Tutk data send err\n"), 1);

    // The BYE is relayed and switches the slot's audio off again.
    out = feed(request("BYE", "GW42_2", "c3", false));
    EXPECT_EQ(count(out, "BYE Cmd=>[2]\n"), 1) << out;
    EXPECT_EQ(tutk_ch_data[2].audio_on, 0u);

    // For a connected phone even a CANCEL goes to the phone, unanswered here.
    out = feed(request("CANCEL", "GW42_2", "c3", false));
    EXPECT_EQ(count(out, "Other Cmd=>[2]\n"), 1) << out;
    EXPECT_EQ(count(out, "Cancel 200OK"), 0);
}

TEST_F(LanSipRelay, BadInputIsDroppedWithoutReply)
{
    // Non-SIP text, a long run of one character, a BYE and a 200 OK for an unknown call, and an
    // INVITE cut inside its headers. None of them may produce an answer or a P2P write.
    const std::string cases[] = {
        "hello world, not SIP",
        std::string(1387, 'x'),
        request("BYE", "GW42_1", "unknown", false),
        ok200("unknown", true),
        request("INVITE", "GW42_1", "cut", true).substr(0, 120),
    };
    for (const std::string &msg : cases) {
        SCOPED_TRACE(msg.substr(0, 40));
        std::string out = feed(msg);
        EXPECT_EQ(count(out, "send : "), 0) << out;
        EXPECT_EQ(count(out, "Tutk data"), 0) << out;
    }
}

TEST_F(LanSipRelay, InviteWithUnusableViaIsRecordedButNotAnswered)
{
    std::string invite = request("INVITE", "GW42_1", "c4", true);
    const std::string via = "rport;branch=z9hG4bK-c4";
    // Replacing "rport;branch=…" with "received=1" leaves a Via with no rport and no branch.
    invite.replace(invite.find(via), via.size(), "received=1");
    std::string out = feed(invite);
    EXPECT_EQ(count(out, "100 Trying"), 0) << out;
    EXPECT_EQ(get_invite_cmd_count(), 1);
}

TEST_F(LanSipRelay, KeepAlivesAreIgnored)
{
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads that port back
    // into a, so a becomes the destination of the datagrams below.
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);

    // "\r\n\r\n" is 4 bytes and "ping!" is 5. The check below expects the relay's log line only
    // for the datagram longer than 4 bytes.
    for (const char *data : {"\r\n\r\n", "ping!"}) {
        sendto(tx, data, strlen(data), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        testing::internal::CaptureStdout();
        // read_cb is called directly on the bound socket, so it reads the datagram sent just
        // before.
        read_cb(rx, 0, nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("[LAN  sip cmd :") != std::string::npos, strlen(data) > 4) << out;
    }
    close(tx);
    close(rx);
}

TEST_F(LanSipRelay, InviteFloodFromOneHostLeavesOtherDoorStationsWorking)
{
    // One LAN host sends INVITEs for ever new accounts and calls.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10000; ++i) {
        const std::string n = std::to_string(i);
        lan_sip_cmd_pars(kPeer, request("INVITE", "GW" + n + "_1", "flood" + n, true).c_str());
    }
    std::string out = testing::internal::GetCapturedStdout();
    // The host holds a share of the tables, not all of them.
    const ChannelTableView table = snapshot_linklist();
    int calls_from_host = 0;
    // A node counts for the host when it holds a Call-ID and its stored address is kPeer.
    for (const ListNote &n : table.nodes)
        calls_from_host += n.callid[0] != '\0' && strcmp(n.ip, kPeer) == 0;
    EXPECT_LE(get_invite_cmd_count(), 16);
    EXPECT_LE(calls_from_host, 16);
    // Every INVITE beyond the host's share heard a refusal, none was left unanswered.
    EXPECT_EQ(count(out, "100 Trying to 127.0.0.1\n"), get_invite_cmd_count());
    EXPECT_EQ(count(out, "486 Busy Here to 127.0.0.1\n"), 10000 - get_invite_cmd_count());
    EXPECT_GT(count(out, "INVITE from 127.0.0.1 refused: "), 0);

    // A retransmission of a refused INVITE is refused again, not half taken.
    out = feed(request("INVITE", "GW9999_1", "flood9999", true));
    EXPECT_EQ(count(out, "486 Busy Here"), 1) << out;
    EXPECT_EQ(count(out, "100 Trying"), 0) << out;

    // The real door station is another host: its call is taken as usual.
    testing::internal::CaptureStdout();
    lan_sip_cmd_pars("127.0.0.2", request("INVITE", "GW42_1", "door", true).c_str());
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "IOT GW send : 100 Trying to 127.0.0.2\n"), 1) << out;
    InviteCmd rec{};
    ASSERT_TRUE(find_invite_cmd("GW42_1", &rec));
    // After the flood, the record for GW42_1 holds the second host's address.
    EXPECT_STREQ(rec.src_ip, "127.0.0.2");
    ListNote note;
    ASSERT_TRUE(call_node("door", note));
    EXPECT_STREQ(note.ip, "127.0.0.2");
}

TEST_F(LanSipRelay, FullChannelTableRefusesTheCallSoundly)
{
    // 64 calls from four devices fill the table.
    for (int d = 0; d < 4; ++d)
        for (int i = 0; i < 16; ++i) {
            ListNote n{};
            snprintf(n.callid, sizeof n.callid, "FILL%d-%d", d, i);
            snprintf(n.ip, sizeof n.ip, "127.0.1.%d", d + 1);
            n.channel = NO_PHONE_CHANNEL;
            // add_listnote returns a positive index for each stored node.
            ASSERT_GT(add_listnote(n), 0);
        }
    const std::string invite = request("INVITE", "GW42_1", "late", true);
    std::string out = feed(invite);
    EXPECT_EQ(count(out, "INVITE from 127.0.0.1 refused: channel table full\n"), 1) << out;
    EXPECT_EQ(count(out, "486 Busy Here"), 1) << out;
    EXPECT_EQ(count(out, "100 Trying"), 0) << out;
    EXPECT_EQ(get_invite_cmd_count(), 0);
    // Its retransmission gets the same answer, not a "100 Trying".
    out = feed(invite);
    EXPECT_EQ(count(out, "486 Busy Here"), 1) << out;
    EXPECT_EQ(count(out, "100 Trying"), 0) << out;
}
