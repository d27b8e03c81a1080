// Classifying relayed SIP traffic: INVITEs from door stations and from the
// Android and iOS apps, their responses, ACK, BYE and CANCEL, as the LAN SIP
// thread (mode 1) and the phone-side readers (mode 0) see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/sip_message.h"
#include "sip_test_support.h"

namespace {

// One traffic case: the fake lookups it needs, and every value classify_invite should leave in its
// outputs.
struct InviteCase {
    const char *name;
    const char *fixture;
    int mode;
    std::vector<std::pair<int, std::string>> logged_in; // slot, account
    std::string device;                                 // device number the server knows
    int result;
    std::string first;
    std::string user;
    std::string callid;
    int channel;
    std::string ip;
    int audio_port;
    int video_port;
    int video_pt;
    int is_ios;
};

// Names the case in gtest output instead of dumping the struct.
void PrintTo(const InviteCase &c, std::ostream *os)
{
    *os << c.name;
}

class IsInvite : public ::testing::TestWithParam<InviteCase> {};

TEST_P(IsInvite, ClassifiesAndFillsTheCall)
{
    const InviteCase &c = GetParam();
    // Each case installs only its own accounts and device, so cases do not leak into each other.
    FakeLookups::slots = {};
    for (const auto &[slot, account] : c.logged_in) {
        FakeLookups::slots[static_cast<std::size_t>(slot)] = account;
    }
    FakeLookups::known_device = c.device;
    FakeLookups::known_device_ip = "10.10.1.40";

    // The classifier is fed upper-cased text, which is why the expected strings here are upper
    // case.
    const std::string upper = upper_copy(load_sip_fixture(c.fixture));
    ListNote note{};
    note.is_ios = 1; // an INVITE line clears it
    // first and user start with known contents, so a case that leaves them alone would show it.
    char first[SIP_MSG_SIZE] = "unset";
    char user[SIP_MSG_SIZE] = "";
    const int r = classify_invite(c.mode, upper.c_str(), &note, first, user, FakeLookups::lookups());

    EXPECT_EQ(r, c.result);
    EXPECT_EQ(std::string(first), c.first);
    EXPECT_EQ(std::string(user), c.user);
    EXPECT_EQ(std::string(note.callid), c.callid);
    EXPECT_EQ(note.channel, c.channel);
    EXPECT_EQ(std::string(note.ip), c.ip);
    EXPECT_EQ(note.audio_port, c.audio_port);
    EXPECT_EQ(note.video_port, c.video_port);
    EXPECT_EQ(note.video_pt, c.video_pt);
    // No case here sets an audio codec.
    EXPECT_EQ(note.audio_codec, 0);
    EXPECT_EQ(note.is_ios, c.is_ios);
}

// Keys of short Call-IDs end with the line's carriage return.
const std::string door_key = "1453791036@10.10.1.30\r";
const std::string phone_key = "1453791036@127.0.0.2\r";

// The result is 0 for a call to relay. It is -1 for an unresolved INVITE, an INVITE without SDP,
// or any other message. It is -2 for a door INVITE whose user no slot holds, with the channel set
// to NO_PHONE_CHANNEL. From the LAN (mode 1), the channel is the slot and the IP stays empty. From
// a phone (mode 0), the channel is 0 and the IP is the resolved door station. Responses and other
// requests still fill first and the Call-ID key, and they leave is_ios at its preset 1.
INSTANTIATE_TEST_SUITE_P(
    Traffic, IsInvite,
    ::testing::Values(
        // Door station rings an account whose app sits on slot 2.
        InviteCase{"door_av_connected",
                   "door_invite_av.sip",
                   1,
                   {{2, "GW42_1"}},
                   "",
                   0,
                   "INVITE",
                   "GW42_1",
                   door_key,
                   2,
                   "",
                   5004,
                   9078,
                   99,
                   0},
        // The request user is compared upper-cased: a login ID in lower case never matches.
        InviteCase{"door_av_lowercase_login",
                   "door_invite_av.sip",
                   1,
                   {{2, "gw42_1"}},
                   "",
                   -2,
                   "INVITE",
                   "GW42_1",
                   door_key,
                   NO_PHONE_CHANNEL,
                   "",
                   5004,
                   9078,
                   99,
                   0},
        // Two slots with the same account: the lower one is chosen.
        InviteCase{"door_av_two_slots",
                   "door_invite_av.sip",
                   1,
                   {{5, "GW42_1"}, {3, "GW42_1"}},
                   "",
                   0,
                   "INVITE",
                   "GW42_1",
                   door_key,
                   3,
                   "",
                   5004,
                   9078,
                   99,
                   0},
        // Audio-only monitor, no rport, Call-ID longer than the key.
        InviteCase{"monitor_audio_long_callid",
                   "door_invite_audio.sip",
                   1,
                   {{0, "RESIDENT7"}},
                   "",
                   0,
                   "INVITE",
                   "RESIDENT7",
                   "3C26700B5E1F4A2C9D8E7F6A5B4C3D2E",
                   0,
                   "",
                   7078,
                   0,
                   0,
                   0},
        // A known target without SDP is not a call to relay.
        InviteCase{"door_without_sdp",
                   "door_invite_nosdp.sip",
                   1,
                   {{1, "GW42_1"}},
                   "",
                   -1,
                   "INVITE",
                   "GW42_1",
                   "5550001@10.10.1.30\r",
                   1,
                   "",
                   0,
                   0,
                   0,
                   0},
        // Android app calls a door station by its 12-digit address.
        InviteCase{"android_by_address",
                   "android_invite.sip",
                   0,
                   {},
                   "",
                   0,
                   "INVITE",
                   "010010001030",
                   "7HK2PQ9SLM3NB8VC@127.0.0.1\r",
                   0,
                   "10.10.1.30",
                   0,
                   0,
                   96,
                   0},
        // iOS app calls a door station by device number, which the server resolves.
        InviteCase{"ios_by_device_number",
                   "ios_invite.sip",
                   0,
                   {},
                   "0101_01_001_02",
                   0,
                   "INVITE",
                   "0101_01_001_02",
                   "ZJQ2NZU1MZA5YZE4ZMQ0ZG..\r",
                   0,
                   "10.10.1.40",
                   0,
                   0,
                   125,
                   1},
        // An unresolved device number leaves the INVITE unresolved.
        InviteCase{"ios_unknown_device",
                   "ios_invite.sip",
                   0,
                   {},
                   "",
                   -1,
                   "INVITE",
                   "0101_01_001_02",
                   "ZJQ2NZU1MZA5YZE4ZMQ0ZG..\r",
                   0,
                   "",
                   0,
                   0,
                   0,
                   0},
        InviteCase{"phone_ringing",
                   "ringing_android.sip",
                   0,
                   {},
                   "",
                   -1,
                   "SIP/2.0 180 RINGING",
                   "",
                   phone_key,
                   0,
                   "",
                   0,
                   0,
                   0,
                   1},
        InviteCase{"phone_busy",
                   "busy_android.sip",
                   0,
                   {},
                   "",
                   -1,
                   "SIP/2.0 486 BUSY HERE",
                   "",
                   phone_key,
                   0,
                   "",
                   0,
                   0,
                   0,
                   1},
        InviteCase{"door_trying",
                   "trying_door.sip",
                   1,
                   {},
                   "",
                   -1,
                   "SIP/2.0 100 TRYING",
                   "",
                   "7HK2PQ9SLM3NB8VC@10.10.0.20\r",
                   0,
                   "",
                   0,
                   0,
                   0,
                   1},
        InviteCase{"phone_ack", "ack_android.sip", 0, {}, "", -1, "ACK", "", phone_key, 0, "", 0, 0, 0, 1},
        InviteCase{"door_bye", "bye_door.sip", 1, {}, "", -1, "BYE", "", door_key, 0, "", 0, 0, 0, 1},
        InviteCase{"door_cancel",
                   "cancel_door.sip",
                   1,
                   {},
                   "",
                   -1,
                   "CANCEL",
                   "",
                   "3C26700B5E1F4A2C9D8E7F6A5B4C3D2E",
                   0,
                   "",
                   0,
                   0,
                   0,
                   1},
        // The 200 OK of a phone carries SDP but is no INVITE.
        InviteCase{"phone_200ok",
                   "ok200_ios.sip",
                   0,
                   {},
                   "",
                   -1,
                   "SIP/2.0 200 OK",
                   "",
                   phone_key,
                   0,
                   "",
                   0,
                   0,
                   0,
                   1}),
    [](const auto &info) { return std::string(info.param.name); });

// Request users from a phone: twelve characters are always an address, four
// three-character groups each cut to 8 bits; other users go to the server.
TEST(IsInviteFromPhone, TwelveCharacterUserIsAnAddress)
{
    // With no known device, only the twelve-character rule can resolve a user.
    FakeLookups::known_device.clear();
    // Each group gives its leading digits cut to 8 bits. 999 = 3*256 + 231 gives 231, and 256
    // gives 0. Letters give 0, and "1X2" stops at the X and gives 1.
    const struct {
        const char *user;
        const char *ip;
    } cases[] = {
        {"192168001020", "192.168.1.20"},
        {"999256000001", "231.0.0.1"},
        {"ABCDEFGHIJKL", "0.0.0.0"},
        {"1X2003004005", "1.3.4.5"},
    };
    for (const auto &c : cases) {
        const std::string msg =
            std::string("INVITE SIP:") + c.user +
            "@127.0.0.2:5060 SIP/2.0\r\nCALL-ID: A@B\r\nCONTENT-TYPE: APPLICATION/SDP\r\n\r\n"
            "V=0\r\nM=AUDIO 4000 RTP/AVP 0\r\nA=RTPMAP:0 PCMU/8000\r\n";
        ListNote note{};
        char first[SIP_MSG_SIZE];
        char user[SIP_MSG_SIZE];
        EXPECT_EQ(classify_invite(0, msg.c_str(), &note, first, user, FakeLookups::lookups()), 0) << c.user;
        EXPECT_STREQ(note.ip, c.ip) << c.user;
    }
}

// Request lines whose user cannot be cut out leave the INVITE unresolved.
TEST(IsInviteFromLan, RequestUserNeedsBothSeparators)
{
    // Slot 0 holds GW1, so a user that is cut out cleanly resolves with result 0.
    FakeLookups::slots = {};
    FakeLookups::slots[0] = "GW1";
    // Extra colons and at signs around the user do not change it. A missing @ or an empty user
    // gives -1 and an empty user text.
    const struct {
        const char *request;
        const char *user;
        int result;
    } cases[] = {
        {"INVITE SIP:GW1@10.0.0.1 SIP/2.0", "GW1", 0},
        {"INVITE SIP:::GW1@@10.0.0.1 SIP/2.0", "GW1", 0},
        {"INVITE SIP:GW1 SIP/2.0", "", -1},
        {"INVITE SIP:@10.0.0.1 SIP/2.0", "", -1},
        {"INVITE SIP:", "", -1},
    };
    for (const auto &c : cases) {
        const std::string msg =
            std::string(c.request) +
            "\r\nCALL-ID: K\r\nCONTENT-TYPE: APPLICATION/SDP\r\n\r\nM=AUDIO 4000 RTP/AVP 0\r\n";
        ListNote note{};
        char first[SIP_MSG_SIZE];
        // Preset so the test sees that the user output is cleared on failure.
        char user[SIP_MSG_SIZE] = "stale";
        EXPECT_EQ(classify_invite(1, msg.c_str(), &note, first, user, FakeLookups::lookups()), c.result)
            << c.request;
        EXPECT_STREQ(user, c.user) << c.request;
    }
}

// A media line without port word ends the scan: later SDP lines are not read.
TEST(IsInviteFromLan, MediaLineWithoutPortEndsTheScan)
{
    FakeLookups::slots = {};
    FakeLookups::slots[4] = "GW1";
    const std::string msg = "INVITE SIP:GW1@10.0.0.1 SIP/2.0\r\nCONTENT-TYPE: APPLICATION/SDP\r\n\r\n"
                            "M=AUDIO\r\nM=VIDEO 9000 RTP/AVP 99\r\nCALL-ID: LATE\r\n";
    ListNote note{};
    char first[SIP_MSG_SIZE];
    char user[SIP_MSG_SIZE];
    // The media line without a port ends the scan, yet the call is still taken. The channel is 4
    // from the slot, and no video port or Call-ID is read from the later lines.
    EXPECT_EQ(classify_invite(1, msg.c_str(), &note, first, user, FakeLookups::lookups()), 0);
    EXPECT_EQ(note.channel, 4);
    EXPECT_EQ(note.video_port, 0);
    EXPECT_STREQ(note.callid, "");
}

TEST(IsInviteStartLine, WithoutLineEndFirstIsLeftAlone)
{
    FakeLookups::known_device.clear();
    ListNote note{};
    char first[SIP_MSG_SIZE] = "kept";
    char user[SIP_MSG_SIZE];
    // Without a line end nothing is cut, so first keeps its old text.
    EXPECT_EQ(classify_invite(0, "INVITE SIP:X@Y SIP/2.0", &note, first, user, FakeLookups::lookups()), -1);
    EXPECT_STREQ(first, "kept");
    // Leading spaces are skipped before the method word. A non-INVITE still gives -1 but fills
    // first.
    EXPECT_EQ(
        classify_invite(0, "   OPTIONS SIP:X@Y SIP/2.0\r\n", &note, first, user, FakeLookups::lookups()), -1);
    EXPECT_STREQ(first, "OPTIONS");
}

// The key is the text after "CALL-ID: ", at most 32 characters. A 31-character ID keeps its CR as
// the 32nd character, while a 32-character one loses it. Longer IDs that differ only after 32
// characters share one key. Without text after the colon-space prefix, the key is empty.
TEST(CallIdKey, CutAfterPrefixToThirtyTwoCharacters)
{
    const struct {
        const char *line;
        const char *key;
    } cases[] = {
        {"CALL-ID: ABC@HOST\r", "ABC@HOST\r"},
        {"CALL-ID: 0123456789012345678901234567890\r", "0123456789012345678901234567890\r"},
        {"CALL-ID: 01234567890123456789012345678901\r", "01234567890123456789012345678901"},
        {"CALL-ID: 01234567890123456789012345678901-TAIL-A\r", "01234567890123456789012345678901"},
        {"CALL-ID: 01234567890123456789012345678901-TAIL-B\r", "01234567890123456789012345678901"},
        {"CALL-ID:", ""},
        {"CALL-ID:X", ""},
        {"CALL-ID: ", ""},
    };
    for (const auto &c : cases) {
        char key[CALLID_KEY_SIZE];
        // Filled with 'z' so the test shows that make_callid_key terminates the key it writes.
        std::memset(key, 'z', sizeof key);
        make_callid_key(c.line, key);
        EXPECT_STREQ(key, c.key) << c.line;
    }
}

// One 200 OK case: the mode, and the media facts is200OK should leave in the note.
struct OkCase {
    const char *name;
    const char *fixture;
    int mode;
    int result;
    int audio_port;
    int video_port;
    int video_pt;
    int is_ios;
};

void PrintTo(const OkCase &c, std::ostream *os)
{
    *os << c.name;
}

class Is200Ok : public ::testing::TestWithParam<OkCase> {};

TEST_P(Is200Ok, AcceptsOnlyTwoHundredWithSdp)
{
    const OkCase &c = GetParam();
    const std::string upper = upper_copy(load_sip_fixture(c.fixture));
    ListNote note{};
    EXPECT_EQ(is200OK(c.mode, upper.c_str(), &note), c.result);
    EXPECT_EQ(note.audio_port, c.audio_port);
    EXPECT_EQ(note.video_port, c.video_port);
    EXPECT_EQ(note.video_pt, c.video_pt);
    EXPECT_EQ(note.is_ios, c.is_ios);
}

// A door's 200 OK from the LAN gives its ports. The iOS text from a phone gives video_pt 99 and
// is_ios 1 but no ports, while the same text from the LAN gives ports 32000 and 32002 and no
// marker. Without SDP, for a provisional response, or for an INVITE, the result is -1 and the note
// stays zero.
INSTANTIATE_TEST_SUITE_P(
    Traffic, Is200Ok,
    ::testing::Values(OkCase{"door_answers", "ok200_door.sip", 1, 0, 5006, 9080, 0, 0},
                      OkCase{"ios_answers", "ok200_ios.sip", 0, 0, 0, 0, 99, 1},
                      // From the LAN the iOS marker is not taken over.
                      OkCase{"ios_text_from_lan", "ok200_ios.sip", 1, 0, 32000, 32002, 0, 0},
                      OkCase{"ok_to_bye_without_sdp", "ok200_bye.sip", 1, -1, 0, 0, 0, 0},
                      OkCase{"ringing", "ringing_android.sip", 0, -1, 0, 0, 0, 0},
                      OkCase{"invite_with_sdp", "door_invite_av.sip", 1, -1, 0, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Is200OkFromLan, MediaLineWithoutPortAcceptsAtOnce)
{
    ListNote note{};
    // An audio line without a port is enough for a result of 0. The later video line is not read,
    // so there is no video port.
    EXPECT_EQ(is200OK(1, "SIP/2.0 200 OK\r\nCONTENT-TYPE: APPLICATION/SDP\r\n\r\nM=AUDIO\r\nM=VIDEO 9 X\r\n",
                      &note),
              0);
    EXPECT_EQ(note.video_port, 0);
}

TEST(IsBye, OnlyTheByeRequestLine)
{
    // Only a BYE request line counts: not BYE in the CSeq of a response, not a CANCEL, and not BYE
    // in an Allow list.
    const struct {
        const char *fixture;
        int result;
    } cases[] = {
        {"bye_door.sip", 0},
        {"ok200_bye.sip", -1}, // CSeq names BYE, but it is the response
        {"cancel_door.sip", -1},
        {"door_invite_av.sip", -1}, // Allow: ... BYE, ...
    };
    for (const auto &c : cases) {
        // Fixtures are upper-cased before the check, as in the other classifier tests.
        EXPECT_EQ(isBYE(1, upper_copy(load_sip_fixture(c.fixture)).c_str()), c.result) << c.fixture;
    }
}

} // namespace
