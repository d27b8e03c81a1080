// Reading the RezoZOZ's phone list: the rows, the two-objects rule, failures,
// and replies with more rows than the table holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "push/push_internal.h"

namespace {

// Passes the reply's pointer and length, so the parser works from the byte count and not from a
// terminating NUL. The seen counter stays null unless a test asks for the total number of rows in
// the reply.
int parse(const std::string &reply, PhoneRows &rows, int *seen = nullptr)
{
    return parse_phone_reply(reply.data(), reply.size(), rows, seen);
}

// One well-formed reply with two rows. IpTableNote is read into PushID, FCM into FCMID, and the
// SubCode text becomes the numeric SysType. The first row's empty FCM shows that an empty string
// is accepted.
const std::string kTwoPhones =
    R"({"success":true,"data":[)"
    R"({"ID":"GW42_1","IpTableNote":"ios-id","FCM":"","SubCode":"2","NickName":"Ann","State":"ON"},)"
    R"({"ID":"GW42_2","IpTableNote":"and-id","FCM":"fcm-2","SubCode":"1","NickName":"Bob","State":"OFF"}]})";

TEST(PhoneReply, RowsAreRead)
{
    auto rows = std::make_unique<PhoneRows>();
    // The return value is the number of rows stored. The tests read the rows back in reply order.
    ASSERT_EQ(parse(kTwoPhones, *rows), 2);
    const PhonePushTarget &a = (*rows)[0];
    const PhonePushTarget &b = (*rows)[1];
    EXPECT_STREQ(a.ID, "GW42_1");
    EXPECT_STREQ(a.PushID, "ios-id");
    EXPECT_EQ(a.SysType, 2);
    EXPECT_STREQ(a.State, "ON");
    EXPECT_STREQ(b.FCMID, "fcm-2");
    EXPECT_EQ(b.SysType, 1);
    EXPECT_STREQ(b.State, "OFF");
}

TEST(PhoneReply, OnlyTheSecondOfTwoObjectsHoldsTheRows)
{
    auto rows = std::make_unique<PhoneRows>();
    // A first object with success but no data, followed by the real reply, still yields the second
    // object's two rows. Row 1 is checked to show they come from that second object.
    EXPECT_EQ(parse(R"({"success":true,"message":"ok"})" + kTwoPhones, *rows), 2);
    EXPECT_STREQ((*rows)[1].ID, "GW42_2");
    // Leading bytes before the first object are skipped as well.
    EXPECT_EQ(parse("\r\n" + kTwoPhones, *rows), 2);
}

TEST(PhoneReply, FailuresAreToldApart)
{
    struct Case {
        const char *name;
        std::string reply;
        int want;
    };
    // The return codes are kept apart. -1 means the text parsed but has no literal true success or
    // no data array. -2 means the text is cut or broken. 0 is a valid reply with no rows.
    const Case cases[] = {
        {"no success object", R"({"ok":true,"data":[]})", -1},
        {"success false", R"({"success":false,"data":[{"ID":"x"}]})", -1},
        {"success as text", R"({"success":"true","data":[{"ID":"x"}]})", -1},
        {"data not an array", R"({"success":true,"data":{"ID":"x"}})", -1},
        {"empty array", R"({"success":true,"data":[]})", 0},
        {"cut short", kTwoPhones.substr(0, 60), -2},
        {"garbage after the mark", "{\"success\":\x01\xff}", -2},
        {"second object broken", R"({"success":true}{"success":tr)", -2},
    };
    for (const Case &c : cases) {
        auto rows = std::make_unique<PhoneRows>();
        EXPECT_EQ(parse(c.reply, *rows), c.want) << c.name;
    }
}

TEST(PhoneReply, MissingOrOddMembersLeaveTheFieldAndLongValuesAreCut)
{
    auto rows = std::make_unique<PhoneRows>();
    // State is preset so that the null State in the reply can show that a member of the wrong type
    // leaves the field untouched.
    snprintf((*rows)[0].State, sizeof(*rows)[0].State, "keep");
    const std::string reply = R"({"success":true,"data":[{"ID":")" + std::string(100, 'i') +
                              R"(","IpTableNote":")" + std::string(300, 'p') +
                              R"(","FCM":7,"SubCode":"x","State":null}]})";
    ASSERT_EQ(parse(reply, *rows), 1);
    EXPECT_EQ(std::string((*rows)[0].ID), std::string(31, 'i'));
    EXPECT_EQ(std::string((*rows)[0].PushID), std::string(71, 'p'));
    // The numeric FCM leaves FCMID empty, and the non-numeric SubCode gives SysType 0. The long ID
    // and IpTableNote values are stored cut, not rejected.
    EXPECT_STREQ((*rows)[0].FCMID, "");
    EXPECT_STREQ((*rows)[0].State, "keep");
    EXPECT_EQ((*rows)[0].SysType, 0);
}

TEST(PhoneReply, MoreRowsThanTheTableAreCut)
{
    std::string reply = R"({"success":true,"data":[)";
    for (int i = 1; i <= 40; ++i)
        reply +=
            std::string(i > 1 ? "," : "") + R"({"ID":"GW42_)" + std::to_string(i) + R"(","SubCode":"1"})";
    reply += "]}";
    auto rows = std::make_unique<PhoneRows>();
    int seen = 0;
    // Forty rows are sent, only kPhoneRowsMax are kept, and seen still reports all 40. The last
    // kept slot holds GW42_16, so rows fill in reply order and kPhoneRowsMax is 16.
    EXPECT_EQ(parse(reply, *rows, &seen), kPhoneRowsMax);
    EXPECT_EQ(seen, 40);
    EXPECT_STREQ((*rows)[kPhoneRowsMax - 1].ID, "GW42_16");
}

TEST(PhoneReply, AccountConditionKeepsAQuoteInsideTheValue)
{
    EXPECT_EQ(account_condition("GW42_1"), "ID='GW42_1'");
    // Each single quote inside the value is doubled. The whole input therefore stays one quoted
    // literal compared against ID.
    EXPECT_EQ(account_condition("x' OR '1'='1"), "ID='x'' OR ''1''=''1'");
}

} // namespace
