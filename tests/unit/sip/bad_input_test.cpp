// Malformed and hostile datagrams through every classifier, picker and
// rewriter: each returns one of its defined results, and its output stays a
// terminated text inside its buffer. Inputs and outputs live in heap blocks
// of exactly their size, so the sanitizer builds catch any read or write past them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/sip_message.h"
#include "sip_test_support.h"

namespace {

// Copies the text and one terminator into a block of exactly that size. An embedded NUL, as in the
// last malformed case, ends the text early for the code under test while the block still holds the
// rest.
std::vector<char> exact_input(const std::string &text)
{
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

// True when any byte of the buffer is NUL. Outputs start filled with 'x', so a writer that never
// terminates fails this check.
bool terminated(const std::vector<char> &out)
{
    return std::find(out.begin(), out.end(), '\0') != out.end();
}

bool one_of(int r, std::initializer_list<int> allowed)
{
    return std::find(allowed.begin(), allowed.end(), r) != allowed.end();
}

void feed_everything(const std::string &text)
{
    // Fakes with one logged-in account and one known device, so texts naming GW1 or A_B_C can
    // reach the lookup branches.
    FakeLookups::slots = {};
    FakeLookups::slots[0] = "GW1";
    FakeLookups::known_device = "A_B_C";
    FakeLookups::known_device_ip = "10.10.1.40";
    const std::vector<char> in = exact_input(text);
    // The classifiers get an upper-cased copy, as in the classify tests. The pickers and rewriters
    // get the text as given.
    const std::vector<char> up = exact_input(upper_copy(text));
    std::vector<char> a(SIP_MSG_SIZE, 'x');
    std::vector<char> b(SIP_MSG_SIZE, 'x');

    for (int mode : {0, 1}) {
        a[0] = '\0'; // first is left alone without a line end
        ListNote note{};
        EXPECT_TRUE(
            one_of(classify_invite(mode, up.data(), &note, a.data(), b.data(), FakeLookups::lookups()),
                   {0, -1, -2}));
        EXPECT_TRUE(terminated(a));
        // The key and IP fields must keep their last byte as a terminator however long the text
        // is.
        EXPECT_EQ(note.callid[CALLID_KEY_SIZE - 1], '\0');
        EXPECT_EQ(note.ip[IP_TEXT_SIZE - 1], '\0');
        EXPECT_TRUE(one_of(is200OK(mode, up.data(), &note), {0, -1}));
        EXPECT_TRUE(one_of(isBYE(mode, up.data()), {0, -1}));
    }
    // Each picker starts from an 'x'-filled buffer whose first byte alone is NUL, so a result
    // written without a terminator would show.
    for (auto pick : {get_sipcmd_FromTag, get_sipcmd_ToTag, get_sipcmd_CallIDTag}) {
        std::fill(a.begin(), a.end(), 'x');
        a[0] = '\0';
        EXPECT_TRUE(one_of(pick(in.data(), a.data()), {0, -1}));
        EXPECT_TRUE(terminated(a));
    }
    // Shared check for the rewriters: a defined result and an output no longer than SIP_MSG_MAX,
    // even when the rewrite would grow the text.
    const auto check = [&](int r) {
        EXPECT_TRUE(one_of(r, {0, -1}));
        EXPECT_TRUE(terminated(a));
        EXPECT_LE(strlen(a.data()), SIP_MSG_MAX);
    };
    check(change_contact(a.data(), in.data(), "10.10.1.30", "10.10.0.20"));
    check(calculate_content_Length(a.data(), in.data()));
    for (int slot : {-1, 0, 7, 8}) {
        check(change_av_port_sdp(a.data(), in.data(), slot));
    }
    check(lan_convert_sip_cmd(a.data(), in.data(), "10.10.0.20", "10.10.1.30"));
    check(tutk_convert_sip_cmd(a.data(), in.data(), "10.10.0.20", "10.10.1.30"));
    // Empty address arguments must also give a defined result and a bounded output.
    check(lan_convert_sip_cmd(a.data(), in.data(), "", ""));
}

TEST(BadInput, MalformedMessagesGiveDefinedResults)
{
    const std::string cases[] = {
        "",
        "\n",
        "\r",
        "\r\n",
        "\n\n\n\r\r\r",
        "INVITE",
        "INVITE SIP:",
        "INVITE SIP:GW1@",
        "INVITE SIP:GW1@H SIP/2.0\nCONTENT-TYPE: APPLICATION/SDP\nM=AUDIO\n",
        "INVITE SIP:A_B_C@H SIP/2.0\r\nCONTENT-TYPE:APPLICATION/SDP\r\nH264/90000:\r\nPCMU/8000",
        "INVITE SIP:123456789012@H\r\nContent-Type: application/sdp\r\nm=video 99999999999999999999 x\r\n",
        "Call-ID:",
        "Call-ID: ",
        "CALL-ID:\r\n",
        "Call-ID: @",
        "From: ",
        "From: <sip:",
        "To: <sip:@",
        "From:\r\nTo:\r\nCall-ID:\r\nContact:\r\nContent-Length:\r\n",
        "Content-Length:",
        "Content-Length: 99\r\n\r\nno body here",
        "v=0",
        "Content-Length:v=0",
        "m=audio",
        "m=audio 5004 RTP/AV",
        "m=audio RTP/AVPm=video",
        "m=video 1 RTP/AVP 9\r\nm=audio 2 RTP/AVP 0\r\n",
        "m=audio 1 RTP/AVP\r\nm=video",
        "Contact:",
        "Contact: 10.10.1.30:10.10.1.30:10.10.1.30:",
        "SIP/2.0 200 OK\r\nCONTENT-TYPE: APPLICATION/SDP\r\nM=AUDIO\r\n",
        "SIP/2.0 200 OK",
        "BYE SIP:",
        "#PORT#:5060=5061",
        std::string("INVITE SIP:GW1@H\0CALL-ID: HIDDEN", 33),
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c);
        feed_everything(c);
    }
}

// Texts of full datagram size, including ones whose rewrites grow.
TEST(BadInput, FullSizeTexts)
{
    // Appends whole copies while they fit, so the result is at most SIP_MSG_MAX long. A
    // 5-character piece such as ":5061" repeats SIP_MSG_MAX / 5 times, rounded down.
    const auto repeat = [](const std::string &piece) {
        std::string s;
        while (s.size() + piece.size() <= SIP_MSG_MAX) {
            s += piece;
        }
        return s;
    };
    // The CALL-ID case is exactly SIP_MSG_MAX characters (9 + SIP_MSG_MAX - 9). The INVITE case is
    // SIP_MSG_MAX - 5, with a user that fills almost all of it.
    const std::string cases[] = {
        std::string(SIP_MSG_MAX, 'a'),
        std::string(SIP_MSG_MAX, '\n'),
        std::string(SIP_MSG_MAX, ':'),
        std::string(SIP_MSG_MAX, '@'),
        repeat(":5061"),
        repeat("=5060"),
        repeat("127.0.0.1"),
        repeat("10.10.1.30"),
        repeat("m=audio 1 RTP/AVP "),
        repeat("Contact: 10.10.1.30:"),
        "Content-Length: 1\r\n" + repeat("v=0"),
        "CALL-ID: " + std::string(SIP_MSG_MAX - 9, 'k'),
        "INVITE SIP:" + std::string(SIP_MSG_MAX - 20, 'u') + "@H\r\n",
    };
    for (const auto &c : cases) {
        // Only the first 24 characters go into the trace, which keeps failure output short for
        // these long texts.
        SCOPED_TRACE(c.substr(0, 24));
        feed_everything(c);
    }
}

// A buffer filled to the last byte without terminator is read no further
// than the message size.
TEST(BadInput, UnterminatedBufferIsReadOnlyToTheMessageSize)
{
    // There is no terminator anywhere, and the vector holds exactly SIP_MSG_MAX bytes, so any read
    // past the message size leaves the heap block.
    std::vector<char> raw(SIP_MSG_MAX, 'Z');
    std::vector<char> out(SIP_MSG_SIZE);
    ListNote note{};
    char first[SIP_MSG_SIZE];
    char user[SIP_MSG_SIZE];
    EXPECT_EQ(classify_invite(1, raw.data(), &note, first, user, FakeLookups::lookups()), -1);
    EXPECT_EQ(is200OK(1, raw.data(), &note), -1);
    EXPECT_EQ(isBYE(1, raw.data()), -1);
    EXPECT_EQ(get_sipcmd_CallIDTag(raw.data(), out.data()), -1);
    // Content-Length refuses the text, yet it still leaves exactly SIP_MSG_MAX characters,
    // terminated, in out.
    EXPECT_EQ(calculate_content_Length(out.data(), raw.data()), -1);
    EXPECT_EQ(strlen(out.data()), SIP_MSG_MAX);
    // The LAN conversion accepts the same text and leaves an output of the same SIP_MSG_MAX
    // length.
    EXPECT_EQ(lan_convert_sip_cmd(out.data(), raw.data(), "1.1.1.1", "2.2.2.2"), 0);
    EXPECT_EQ(strlen(out.data()), SIP_MSG_MAX);
}

} // namespace
