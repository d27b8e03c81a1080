// Finding a session by the device id its app logged in with.
#include "p2p/session_lookup.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>

#include "p2p/live_text.h"
#include "p2p/session_table.h"

namespace {

class SessionLookup : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Under the login lock, as the live check writes them: a live check of an
    // earlier test's session may still be ending in this process.
    static void clear()
    {
        std::lock_guard lock(tutk_login_mutex);
        for (auto &s : tutk_ch_data)
            copy_field(s.device_id, sizeof s.device_id, "");
    }
    static void login(int sid, const std::string &id)
    {
        std::lock_guard lock(tutk_login_mutex);
        copy_field(tutk_ch_data[sid].device_id, sizeof tutk_ch_data[sid].device_id, id);
    }
};

TEST_F(SessionLookup, FindsTheLowestSlotWithExactlyThatId)
{
    login(2, "0000000A_1");
    login(5, "0000000A_1");
    login(3, "0000000A_12");
    login(7, std::string(40, 'x')); // stored cut to 31 characters
    const struct {
        const char *id;
        int sid;
    } cases[] = {
        {"0000000A_1", 2}, {"0000000A_12", 3}, {"0000000A_", -1},  {"0000000A_123", -1},
        {"", -1},          {nullptr, -1},      {"0000000a_1", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id ? c.id : "(null)");
        EXPECT_EQ(c.sid, tutk_search_channel(c.id));
    }
    // A longer id never matches the cut one it begins with.
    EXPECT_EQ(-1, tutk_search_channel(std::string(40, 'x').c_str()));
    EXPECT_EQ(7, tutk_search_channel(std::string(31, 'x').c_str()));
}

TEST_F(SessionLookup, FreeSlotsNeverMatch)
{
    EXPECT_EQ(-1, tutk_search_channel(""));
    login(0, "abc");
    login(0, "");
    EXPECT_EQ(-1, tutk_search_channel("abc"));
}

TEST_F(SessionLookup, CopiesTheDeviceIdOfASession)
{
    login(1, "abc");
    char out[8];
    tutk_copy_device_id(1, out, sizeof out);
    EXPECT_STREQ("abc", out);
    tutk_copy_device_id(9, out, sizeof out);
    EXPECT_STREQ("", out);
    login(1, "abcdefghijkl");
    tutk_copy_device_id(1, out, sizeof out);
    EXPECT_STREQ("abcdefg", out);
}

} // namespace
