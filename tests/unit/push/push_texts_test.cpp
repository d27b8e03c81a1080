// The pieces of push messages: target sorting, list forms, escaping, alarm
// texts, the call batch's condition and the Baidu signature.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "push/push_internal.h"

namespace {

void set_row(PhonePushTarget &r, const char *id, int type, const char *push, const char *fcm,
             const char *state)
{
    // snprintf cuts values to each field's size and always terminates them.
    snprintf(r.ID, sizeof r.ID, "%s", id);
    r.SysType = type;
    snprintf(r.PushID, sizeof r.PushID, "%s", push);
    snprintf(r.FCMID, sizeof r.FCMID, "%s", fcm);
    snprintf(r.State, sizeof r.State, "%s", state);
}

const std::string kVoip(64, 'a');

// Eight phones covering each combination of system type, push ID, FCM token and state. Each row's
// comment names the channels it should reach.
std::unique_ptr<PhoneRows> household()
{
    auto rows = std::make_unique<PhoneRows>();
    PhoneRows &r = *rows;
    set_row(r[0], "GW42_1", 1, "and-1", "fcm-1", "ON");
    set_row(r[1], "GW42_2", 1, "and-2", "", "OFF"); // off: Baidu only
    set_row(r[2], "GW42_3", 1, "", "fcm-3", "ON");  // GCM only
    set_row(r[3], "GW42_4", 2, kVoip.c_str(), "", "ON");
    set_row(r[4], "GW42_5", 2, "short-jpush", "", "ON");
    set_row(r[5], "GW42_6", 2, kVoip.c_str(), "note-6", "ON");
    set_row(r[6], "GW42_7", 2, "", "note-7", "ON");   // no push ID: nothing
    set_row(r[7], "GW42_8", 2, "short-8", "", "OFF"); // off: nothing
    return rows;
}

TEST(PushTargets, EachPhoneLandsInItsChannels)
{
    const auto rows = household();
    // The second argument is the last row index looked at, so 7 covers all eight rows.
    const PushTargets t = sort_push_targets(*rows, 7, false);
    using V = std::vector<std::string>;
    // Baidu takes every Android row whatever its State, even an empty PushID. JPush Android needs
    // ON and a push ID. GCM needs ON and an FCM token. Of the iOS phones that are ON, a
    // 64-character PushID goes to VoIP, a shorter one to JPush, and a VoIP phone's FCMID to the
    // notification list.
    EXPECT_EQ(t.baidu, (V{"and-1", "and-2", ""}));
    EXPECT_EQ(t.android, (V{"and-1"}));
    EXPECT_EQ(t.gcm, (V{"fcm-1", "fcm-3"}));
    EXPECT_EQ(t.ios_voip, (V{kVoip}));
    EXPECT_EQ(t.ios_jpush, (V{"short-jpush"}));
    EXPECT_EQ(t.ios_notify, (V{"note-6"}));
    // The plain alarm push has no notification tokens: such phones count as VoIP.
    const PushTargets a = sort_push_targets(*rows, 7, true);
    EXPECT_EQ(a.ios_voip, (V{kVoip, kVoip}));
    EXPECT_TRUE(a.ios_notify.empty());
    // Rows past the last index are not looked at.
    EXPECT_TRUE(sort_push_targets(*rows, 0, false).gcm == V{"fcm-1"});
}

TEST(PushTargets, ListFormsAndEscaping)
{
    const std::vector<std::string> ids = {"a1", "b\"2"};
    EXPECT_EQ(json_quoted_list(ids), R"("a1","b\"2")");
    EXPECT_EQ(json_quoted_array(ids), R"(["a1","b\"2"])");
    // The plain form keeps the escaping but drops the quotes and brackets.
    EXPECT_EQ(json_plain_list(ids), R"(a1,b\"2)");
    EXPECT_EQ(jpush_audience(ids), R"({"registration_id":["a1","b\"2"]})");
    EXPECT_EQ(json_escaped("门开 \\ \"x\"\n\x01"), "门开 \\\\ \\\"x\\\"\\u000a\\u0001");
    EXPECT_EQ(json_quoted_array({}), "[]");
}

TEST(PushTargets, GroupIdIsTheFirstRowsIdUpToItsUnderscore)
{
    PhonePushTarget r{};
    set_row(r, "GW42_1", 1, "", "", "ON");
    EXPECT_EQ(group_id_of(r), "GW42");
    set_row(r, "nounderscore", 1, "", "", "ON");
    // Without an underscore there is no prefix to take, so the result is empty.
    EXPECT_EQ(group_id_of(r), "");
}

TEST(AlarmTexts, NormalOrAlarmAndTitlesInBothLanguages)
{
    for (int n : {13, 14, 20, 21, 48, 50, 70, 81})
        EXPECT_TRUE(alarm_is_normal(n)) << n;
    for (int n : {0, 10, 11, 22, 65, 80, 99, 65534})
        EXPECT_FALSE(alarm_is_normal(n)) << n;
    // Normal alarms get a notice title before "(Nick-Group)", with traditional characters when the
    // flag is true. Other alarms, such as 99, get only the household part.
    EXPECT_EQ(alarm_title(70, false, "Home", "GW42"), "门开通知(Home-GW42)");
    EXPECT_EQ(alarm_title(70, true, "Home", "GW42"), "門開通知(Home-GW42)");
    EXPECT_EQ(alarm_title(99, false, "Home", "GW42"), "(Home-GW42)");
    EXPECT_STREQ(alarm_text(31, false), "防区9报警");
    EXPECT_STREQ(alarm_text(65, true), "擴充防區6報警");
    // Some codes share a text, as 47 and 23 do here. Of the codes 0 to 255, exactly 38 have a
    // text.
    EXPECT_STREQ(alarm_text(47, false), alarm_text(23, false));
    int known = 0;
    for (int n = 0; n < 256; ++n)
        known += alarm_text(n, false) != nullptr;
    EXPECT_EQ(known, 38);
}

TEST(CallBatch, FourAccountsAtMostEachNamedOnce)
{
    CallBatch batch;
    for (const char *id : {"A_1", "B_1", "A_1", "C_1", "D_1", "E_1"})
        batch.add(id);
    // Duplicates are skipped and the condition stops at four accounts, so E_1 is dropped. Taking
    // the condition empties the batch, which is why E_1 must be added again to appear.
    EXPECT_EQ(batch.take_condition(), "ID='A_1' or ID='B_1' or ID='C_1' or ID='D_1'");
    EXPECT_EQ(batch.take_condition(), "");
    batch.add("E_1");
    EXPECT_EQ(batch.take_condition(), "ID='E_1'");
}

TEST(BaiduSignature, MatchesTheDigestOfTheEncodedRequest)
{
    // Reference made with Python: md5(urllib.parse.quote(text, safe='-._~')).hexdigest().upper()
    const std::vector<std::pair<std::string, std::string>> params = {{"apikey", "k"},
                                                                     {"channel_ids", "[\"c1\"]"},
                                                                     {"msg", "{\"title\":\"CALL\"}"},
                                                                     {"timestamp", "1700000000"}};
    // The expected digest is fixed. Any change to how the URL, the parameters or the secret are
    // joined or encoded changes it.
    EXPECT_EQ(baidu_signature("http://h/rest/3.0/push/batch_device", params, "s"),
              "4E3B5CDCB229AD79C30E27C93CCB272B");
}

} // namespace
