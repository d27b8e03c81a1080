// Heartbeat texts of channel 3: keywords, login fields and the replies.
#include "p2p/live_text.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// The id runs to the first comma, the channel to the second, and the nick takes the rest with its
// commas; a comma makes the channel present even when it is empty, as in abc, .
TEST(LiveText, SplitsLoginFieldsAndKeywords)
{
    const struct {
        std::string text;
        const char *id;
        bool has_ch;
        const char *ch;
        bool has_nick;
        const char *nick;
        bool rtsp_close, ssh_open, ssh_close, logout;
    } cases[] = {
        {"abc", "abc", false, "", false, "", false, false, false, false},
        {"abc,ch1,nick-LOGOUT", "abc", true, "ch1", true, "nick", false, false, false, true},
        {"abc,ch1", "abc", true, "ch1", false, "", false, false, false, false},
        {"abc,", "abc", true, "", false, "", false, false, false, false},
        {"abc,ch1,nick,with,commas", "abc", true, "ch1", true, "nick,with,commas", false, false, false,
         false},
        // Keywords count only behind a "-"; the fields end at the first "-".
        {"abcLOGOUT", "abcLOGOUT", false, "", false, "", false, false, false, false},
        {"abc-RTSPCLOSE-SSHOPEN", "abc", false, "", false, "", true, true, false, false},
        {"abc,c-SSHCLOSE,x", "abc", true, "c", false, "", false, false, true, false},
        {"-LOGOUT", "", false, "", false, "", false, false, false, true},
        {"", "", false, "", false, "", false, false, false, false},
        {",,,,,,", "", true, "", true, ",,,,", false, false, false, false},
        // The text ends at its first zero byte, whatever follows.
        {std::string("ab\0-LOGOUT", 10), "ab", false, "", false, "", false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Six commas give an empty id and channel and a nick of the last four commas; in
        // abc,c-SSHCLOSE,x the ,x lies past the - and gives no nick.
        const LiveText t = parse_live_text(c.text);
        EXPECT_EQ(c.id, t.device_id);
        EXPECT_EQ(c.has_ch, t.has_channel_id);
        EXPECT_EQ(c.ch, t.channel_id);
        EXPECT_EQ(c.has_nick, t.has_nick_name);
        EXPECT_EQ(c.nick, t.nick_name);
        EXPECT_EQ(c.rtsp_close, t.rtsp_close);
        EXPECT_EQ(c.ssh_open, t.ssh_open);
        EXPECT_EQ(c.ssh_close, t.ssh_close);
        EXPECT_EQ(c.logout, t.logout);
    }
}

TEST(LiveText, RepliesByRtspState)
{
    // The third argument holds the close request, RTSP state, video port and audio port; states 3
    // and 4 add the ports, and state 2 does not.
    EXPECT_EQ("[0]abc", format_live_reply(0, "abc", {}));
    EXPECT_EQ("[3]abc", format_live_reply(3, "abc", {false, 2, 5000, 5002}));
    EXPECT_EQ("[3]abc-V:5000@A:5002", format_live_reply(3, "abc", {false, 3, 5000, 5002}));
    // A zero audio port is printed as it is.
    EXPECT_EQ("[7]abc-V:5000@A:0", format_live_reply(7, "abc", {false, 4, 5000, 0}));
    // A pending close wins over the stream's ports.
    EXPECT_EQ("[1]abc-RTSPCLOSE", format_live_reply(1, "abc", {true, 4, 5000, 5002}));
    EXPECT_EQ("[2]", format_live_reply(2, "", {}));
}

// copy_field keeps at most size - 1 characters plus a terminator, and field_equals compares text
// cut the same way, so 40 a's equal the stored 31 while 30 do not.
TEST(LiveText, FieldsAreCutAndComparedAtTheirSize)
{
    char field[32];
    std::memset(field, 'Z', sizeof field);
    const std::string longer(40, 'a');
    copy_field(field, sizeof field, longer);
    EXPECT_EQ(std::string(31, 'a'), field);
    EXPECT_TRUE(field_equals(field, sizeof field, longer));
    EXPECT_TRUE(field_equals(field, sizeof field, std::string(31, 'a')));
    EXPECT_FALSE(field_equals(field, sizeof field, std::string(30, 'a')));
    // An empty copy leaves just the terminator, which equals the empty text but not a.
    copy_field(field, sizeof field, "");
    EXPECT_TRUE(field_equals(field, sizeof field, ""));
    EXPECT_FALSE(field_equals(field, sizeof field, "a"));
}

} // namespace
