// The invite table: one pending INVITE per phone account, replaced by a later
// INVITE, acknowledged, cancelled and swept by Call-ID or account.
#include <gtest/gtest.h>

#include <string>

#include "sip/invite_table.h"
#include "sip/sip_clock.h"
#include "sip_test_support.h"

namespace {

// Builds a record as a caller would hand it to add_invite_cmd: the value-initialised struct starts
// with ack, armed and expire at zero, and each text field is copied with snprintf and a precision
// of the field size minus one, so an over-long argument is cut to fit and always ends in a
// terminator.
InviteCmd invite(const std::string &account, const std::string &callid, const std::string &text,
                 const char *src = "10.10.1.30")
{
    InviteCmd r{};
    snprintf(r.device_id, sizeof r.device_id, "%.*s", int(sizeof r.device_id - 1), account.c_str());
    snprintf(r.callid, sizeof r.callid, "%.*s", int(sizeof r.callid - 1), callid.c_str());
    snprintf(r.invite, sizeof r.invite, "%.*s", int(sizeof r.invite - 1), text.c_str());
    snprintf(r.src_ip, sizeof r.src_ip, "%.*s", int(sizeof r.src_ip - 1), src);
    return r;
}

// Each test starts from an empty table under a frozen clock and clears every record afterwards, so
// no record or expiry time carries over from one test to the next.
class InviteTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With the clock frozen, sip_now moves only through sip_clock_advance, so every expire
        // value a test checks can be computed exactly.
        sip_clock_freeze();
        init_invite_hashmap();
    }
    void TearDown() override { delete_all_invite_cmd(); }
};

TEST_F(InviteTable, LaterInviteForTheSameAccountReplacesThePendingOne)
{
    const std::string first = load_sip_fixture("door_invite_av.sip");
    const std::string second = load_sip_fixture("door_invite_audio.sip");
    // The Call-ID keeps its trailing "\r", as the relay's stored keys do. The record starts armed
    // to show, below, that the replacement clears the flag.
    InviteCmd a = invite("GW42_1", "1453791036@10.10.1.30\r", first);
    a.armed = 1;
    EXPECT_EQ(add_invite_cmd(&a), 0);
    sip_clock_advance(20);
    const time_t later = sip_now();
    const InviteCmd b = invite("GW42_1", "3C26700B5E1F4A2C9D8E7F6A5B4C3D2E", second, "10.10.1.31");
    EXPECT_EQ(add_invite_cmd(&b), 0);

    EXPECT_EQ(get_invite_cmd_count(), 1);
    InviteCmd got{};
    ASSERT_TRUE(find_invite_cmd("GW42_1", &got));
    EXPECT_STREQ(got.callid, "3C26700B5E1F4A2C9D8E7F6A5B4C3D2E");
    EXPECT_EQ(std::string(got.invite), second);
    EXPECT_STREQ(got.src_ip, "10.10.1.31");
    EXPECT_EQ(got.armed, 0);
    // The 58 s lifetime counts from the replacing add, 20 s after the first one, not from the
    // first INVITE.
    EXPECT_EQ(got.expire, later + 58);
}

TEST_F(InviteTable, WholeInviteOfFullSizeIsKept)
{
    // An INVITE of exactly SIP_MSG_MAX characters must come back whole, so the table's invite
    // field holds SIP_MSG_MAX characters plus the terminator.
    const std::string text(SIP_MSG_MAX, 'i');
    const InviteCmd a = invite("ACC", "K\r", text);
    add_invite_cmd(&a);
    InviteCmd got{};
    ASSERT_TRUE(find_invite_cmd("ACC", &got));
    EXPECT_EQ(std::string(got.invite), text);
}

TEST_F(InviteTable, AccountIdsAreCutToFifteenCharacters)
{
    const InviteCmd a = invite("ABCDEFGHIJKLMNOPQRS", "K\r", "INVITE");
    add_invite_cmd(&a);
    InviteCmd got{};
    ASSERT_TRUE(find_invite_cmd("ABCDEFGHIJKLMNO", &got));
    EXPECT_STREQ(got.device_id, "ABCDEFGHIJKLMNO");
    // Lookup is by the whole stored id: a 14-character prefix of the cut id finds nothing.
    EXPECT_FALSE(find_invite_cmd("ABCDEFGHIJKLMN", &got));
}

TEST_F(InviteTable, AcknowledgeAndDeleteByCallId)
{
    const InviteCmd a = invite("A1", "CALL-A\r", "INVITE a");
    const InviteCmd b = invite("B2", "CALL-B\r", "INVITE b");
    add_invite_cmd(&a);
    add_invite_cmd(&b);

    EXPECT_EQ(set_invite_ack_bycallid("CALL-X\r"), 0);
    InviteCmd got{};
    ASSERT_TRUE(find_invite_cmd("A1", &got));
    EXPECT_EQ(got.ack, 0);
    ASSERT_TRUE(find_invite_cmd("B2", &got));
    EXPECT_EQ(got.ack, 0);

    EXPECT_EQ(set_invite_ack_bycallid("CALL-B\r"), 1);
    ASSERT_TRUE(find_invite_cmd("B2", &got));
    EXPECT_EQ(got.ack, 1);
    EXPECT_EQ(find_invite_cmd_bycallid("CALL-B\r"), 0);

    delete_invite_cmd_bycallid("CALL-X\r");
    EXPECT_EQ(get_invite_cmd_count(), 2);
    delete_invite_cmd_bycallid("CALL-A\r");
    EXPECT_EQ(get_invite_cmd_count(), 1);
    EXPECT_FALSE(find_invite_cmd("A1", &got));

    delete_invite_cmd("NOBODY");
    delete_invite_cmd("B2");
    EXPECT_EQ(get_invite_cmd_count(), 0);
}

// The re-invite sweep: expired records leave, unarmed ones get armed,
// acknowledged ones leave; removal during the walk is safe.
TEST_F(InviteTable, SweepRemovesWhileWalking)
{
    // Record i is stored at 5 * ceil(i / 2) seconds: records 1 and 2 at 5 s, 3 and 4 at 10 s, and
    // so on, up to 19 at 50 s; the loop ends 50 s in.
    for (int i = 0; i < 20; ++i) {
        // Two door stations, so that neither exceeds its share of the table.
        const InviteCmd r = invite("ACC" + std::to_string(i), "K" + std::to_string(i) + "\r", "INVITE",
                                   i % 2 == 0 ? "10.10.1.30" : "10.10.1.31");
        ASSERT_EQ(add_invite_cmd(&r), 0);
        if (i % 2 == 0) {
            sip_clock_advance(5);
        }
    }
    set_invite_ack_bycallid("K15\r");   // stored 40 s in, still live
    // Now is 50 + 33 = 83 s. A record is expired when 83 > stored + 58, so the records stored
    // before 25 s (records 0 to 8, nine in all) go. K15 expires at 98 s, so it is removed for its
    // ack, not for age.
    sip_clock_advance(58 + 5 * 5 - 50); // records stored in the first 25 s are now past their 58 s

    const auto now = static_cast<int32_t>(sip_now());
    int expired = 0;
    // The callback's return value decides each record's fate, and the walk removes Remove records
    // as it goes; arming a record here changes the stored record itself.
    walk_invite_cmds([&](InviteCmd &r) {
        if (now > r.expire) {
            ++expired;
            return InviteVisit::Remove;
        }
        if (r.ack != 0) {
            return InviteVisit::Remove;
        }
        r.armed = 1;
        return InviteVisit::Keep;
    });
    EXPECT_GT(expired, 0);
    // For example, 20 - 9 - 1 = 10: the expired records plus the acknowledged K15 are gone.
    EXPECT_EQ(get_invite_cmd_count(), 20 - expired - 1);
    int armed = 0;
    walk_invite_cmds([&](InviteCmd &r) {
        armed += r.armed;
        EXPECT_LE(now, r.expire);
        return InviteVisit::Keep;
    });
    EXPECT_EQ(armed, get_invite_cmd_count());
}

// The table is bounded: one device holds at most its share, all devices
// together at most the table; a full table refuses only new accounts.
TEST_F(InviteTable, TableIsBoundedPerDeviceAndInAll)
{
    // One source address fills exactly its per-device share with distinct accounts.
    for (int i = 0; i < INVITES_PER_DEVICE; ++i) {
        const InviteCmd r = invite("F" + std::to_string(i), "F" + std::to_string(i) + "\r", "INVITE", "10.10.1.9");
        ASSERT_EQ(add_invite_cmd(&r), 0) << i;
    }
    const InviteCmd over = invite("F-over", "F-over\r", "INVITE", "10.10.1.9");
    // The next new account from that address is refused with -1 and not stored.
    EXPECT_EQ(add_invite_cmd(&over), -1);
    InviteCmd out{};
    EXPECT_FALSE(find_invite_cmd("F-over", &out));
    // A pending account of the same device is still refreshed.
    const InviteCmd again = invite("F3", "F3-new\r", "INVITE", "10.10.1.9");
    EXPECT_EQ(add_invite_cmd(&again), 0);
    ASSERT_TRUE(find_invite_cmd("F3", &out));
    EXPECT_STREQ(out.callid, "F3-new\r");

    // Every further account comes from its own address, one per device, so no per-device share is
    // reached before the whole table fills to INVITE_TABLE_MAX.
    for (int d = 10; get_invite_cmd_count() < INVITE_TABLE_MAX; ++d) {
        const std::string n = std::to_string(d);
        const InviteCmd r = invite("G" + n, "G" + n + "\r", "INVITE", ("10.10.2." + n).c_str());
        ASSERT_EQ(add_invite_cmd(&r), 0);
    }
    const InviteCmd late = invite("LATE", "LATE\r", "INVITE", "10.10.3.1");
    // A new account from an address that holds nothing is still refused once the table is full,
    // and the count stays at the maximum.
    EXPECT_EQ(add_invite_cmd(&late), -1);
    EXPECT_EQ(get_invite_cmd_count(), INVITE_TABLE_MAX);
}

} // namespace
