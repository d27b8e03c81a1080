// Header pickers on messages as received: the From and To users and the
// Call-ID that go into the VoIP push of a call whose phone is not connected.
#include <gtest/gtest.h>

#include <string>

#include "sip/sip_message.h"
#include "sip_test_support.h"

namespace {

using Picker = int (*)(const char *, char *);

struct PickCase {
    const char *what;
    Picker pick;
    std::string msg;
    int result;
    const char *value;
};

TEST(HeaderPickers, UserPartsAndCallId)
{
    const std::string door = load_sip_fixture("door_invite_av.sip");
    const std::string ios = load_sip_fixture("ios_invite.sip");
    const PickCase cases[] = {
        {"door From", get_sipcmd_FromTag, door, 0, "0101001"},
        {"door To", get_sipcmd_ToTag, door, 0, "gw42_1"},
        {"door Call-ID", get_sipcmd_CallIDTag, door, 0, "1453791036"},
        {"ios From", get_sipcmd_FromTag, ios, 0, "gw42_2"},
        {"ios To", get_sipcmd_ToTag, ios, 0, "0101_01_001_02"},
        // No host part: the value ends with its line, not at an "@" further on.
        {"ios Call-ID", get_sipcmd_CallIDTag, ios, 0, "ZjQ2NzU1MzA5YzE4ZmQ0Zg.."},
        // Without "<sip:" on its own line the From header gives nothing, not the To user.
        {"bare From", get_sipcmd_FromTag, "From: sip:1@h;tag=1\r\nTo: <sip:2@h>\r\n", -1, nullptr},
        {"no @ in To", get_sipcmd_ToTag, "To: <sip:2>\r\nContact: <sip:3@h>\r\n", -1, nullptr},
        {"compact headers", get_sipcmd_CallIDTag, "i: abc@h\r\nf: <sip:1@h>\r\n", -1, nullptr},
        {"lower-case header", get_sipcmd_FromTag, "from: <sip:1@h>\r\n", -1, nullptr},
        {"empty", get_sipcmd_ToTag, "", -1, nullptr},
    };
    for (const auto &c : cases) {
        char out[SIP_MSG_SIZE] = "untouched";
        EXPECT_EQ(c.pick(c.msg.c_str(), out), c.result) << c.what;
        EXPECT_STREQ(out, c.value != nullptr ? c.value : "untouched") << c.what;
    }
}

} // namespace
