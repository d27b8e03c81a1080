// What a heartbeat does to the session table and what the app gets back.
#include <ctime>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.h"
#include "p2p/live_text.h"
#include "p2p/rtsp_session.h"
#include "p2p/session_lookup.h"
#include "p2p/session_manager.h"
#include "p2p/session_threads.h"

namespace {

class LiveCheck : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Clears the login texts, expiry and RTSP state of every one of the P2P_SESSIONS slots, so
    // each test starts with no session logged in.
    static void reset()
    {
        // Under the login lock: a live check of an earlier test's session may
        // still be ending in this process.
        std::lock_guard lock(tutk_login_mutex);
        for (int sid = 0; sid < P2P_SESSIONS; ++sid) {
            tutk_ch_t &s = tutk_ch_data[sid];
            copy_field(s.device_id, sizeof s.device_id, "");
            copy_field(s.channel_id, sizeof s.channel_id, "");
            copy_field(s.nick_name, sizeof s.nick_name, "");
            s.live = 0;
            s.expire_time = 0;
            tutk_rtsp_ch_data[sid].state = 0;
            tutk_rtsp_ch_data[sid].close_req = 0;
        }
    }
    static std::string beat(int sid, const std::string &packet)
    {
        return tutk_live_heartbeat(sid, packet.data(), static_cast<int>(packet.size())).text;
    }
    static std::int32_t now() { return static_cast<std::int32_t>(time(nullptr)); }
};

TEST_F(LiveCheck, LoginFieldsAndLogout)
{
    tutk_ch_t &s = tutk_ch_data[0];
    // The reply is the session number in brackets followed by the device id; the channel and nick
    // go into the session's fields.
    EXPECT_EQ("[0]abc", beat(0, "abc,ch1,nick-LOGOUT"));
    EXPECT_STREQ("abc", s.device_id);
    EXPECT_STREQ("ch1", s.channel_id);
    EXPECT_STREQ("nick", s.nick_name);
    // LOGOUT leaves one second of the 16: the watchdog's next round ends it.
    EXPECT_NEAR(now() + 1, s.expire_time.load(), 1);

    // A heartbeat without LOGOUT pushes the expiry to 16 seconds from now.
    EXPECT_EQ("[0]abc", beat(0, "abc"));
    EXPECT_NEAR(now() + 16, s.expire_time.load(), 1);
    EXPECT_STREQ("", s.channel_id) << "no comma clears the channel id";
    EXPECT_STREQ("nick", s.nick_name) << "an absent nick name is kept";
}

TEST_F(LiveCheck, OversizeAndBinaryHeartbeatsAreCut)
{
    tutk_ch_t &s = tutk_ch_data[2];
    const std::string big = std::string(1000, 'D') + "," + std::string(300, 'C') + "," + std::string(80, 'N');
    // Each field keeps at most 31 characters, so 1000 D's come back as 31, and the channel and
    // nick are cut the same way.
    EXPECT_EQ("[2]" + std::string(31, 'D'), beat(2, big));
    EXPECT_EQ(std::string(31, 'C'), s.channel_id);
    EXPECT_EQ(std::string(31, 'N'), s.nick_name);
    // The 14-byte packet holds a zero byte at index 2, so only ab is read: with no comma the
    // channel is empty, and the LOGOUT after the zero is ignored.
    EXPECT_EQ("[2]ab", beat(2, std::string("ab\0,x,y-LOGOUT", 14)));
    EXPECT_STREQ("", s.channel_id);
    EXPECT_NEAR(now() + 16, s.expire_time.load(), 1) << "a LOGOUT behind a zero byte is not read";
    EXPECT_EQ("[2]", beat(2, ""));
    EXPECT_STREQ("", s.device_id);
}

TEST_F(LiveCheck, NewerLoginOfTheSameAppEvictsOnlyThatApp)
{
    for (int sid : {1, 3, 4})
        tutk_ch_data[sid].live = 1;
    // Sessions 1, 3 and 4 are live; the later heartbeat carrying phone1 on live session 4 sets the
    // expiry of live session 1 to 0, while phone2 on session 3 is untouched.
    beat(1, "phone1");
    beat(3, "phone2");
    beat(5, "phone1"); // not live: never evicted
    beat(4, "phone1");
    EXPECT_EQ(0, tutk_ch_data[1].expire_time.load());
    EXPECT_GT(tutk_ch_data[3].expire_time.load(), 0);
    EXPECT_GT(tutk_ch_data[4].expire_time.load(), 0);
    EXPECT_GT(tutk_ch_data[5].expire_time.load(), 0);
    // The same id once more on the newer session changes nothing.
    tutk_ch_data[1].expire_time = 99;
    beat(4, "phone1");
    EXPECT_EQ(99, tutk_ch_data[1].expire_time.load());
    // An empty id names no app: sessions that have not said theirs stay.
    beat(3, "");
    // Session 6 is live with an empty id and a marked expiry; the heartbeats on session 7 with an
    // empty id, plain or with bare commas, must leave it at 77.
    tutk_ch_data[6].live = 1;
    tutk_ch_data[6].expire_time = 77;
    beat(7, "");
    beat(7, ",,,");
    EXPECT_EQ(77, tutk_ch_data[6].expire_time.load());
}

TEST_F(LiveCheck, RepliesFollowTheRtspRelay)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[1];
    r.state = 4;
    r.app_vport = 5000;
    r.app_aport = 5002;
    EXPECT_EQ("[1]cam-V:5000@A:5002", beat(1, "cam"));
    r.close_req = 1;
    // A pending close_req turns the reply into RTSPCLOSE, sets close_sent and clears the request,
    // so the next heartbeat carries the ports again.
    const LiveReply close = tutk_live_heartbeat(1, "cam", 3);
    EXPECT_EQ("[1]cam-RTSPCLOSE", close.text);
    EXPECT_TRUE(close.close_sent);
    EXPECT_EQ(0, r.close_req) << "the close is asked for once";
    EXPECT_EQ("[1]cam-V:5000@A:5002", beat(1, "cam"));
    r.state = 2;
    EXPECT_EQ("[1]cam", beat(1, "cam"));
}

// Key 1 with a set Tutk_UID picks it; key 0 or an empty Tutk_UID falls back to ETutk_UID, even
// when that is empty too.
TEST(LoginUid, TakesTheFirstUidOnlyWhenSelectedAndSet)
{
    const struct {
        const char *tutk_uid;
        const char *etutk_uid;
        int key;
        const char *chosen;
    } cases[] = {
        {"AAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBB", 1, "AAAAAAAAAAAAAAAAAAAA"},
        {"AAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBB", 0, "BBBBBBBBBBBBBBBBBBBB"},
        {"", "BBBBBBBBBBBBBBBBBBBB", 1, "BBBBBBBBBBBBBBBBBBBB"},
        {"", "", 1, ""},
    };
    for (const auto &c : cases) {
        GatewayConfig cfg{};
        snprintf(cfg.Tutk_UID, sizeof cfg.Tutk_UID, "%s", c.tutk_uid);
        snprintf(cfg.ETutk_UID, sizeof cfg.ETutk_UID, "%s", c.etutk_uid);
        cfg.Tutk_Key = static_cast<std::int16_t>(c.key);
        EXPECT_STREQ(c.chosen, choose_login_uid(cfg));
    }
}

// Heartbeats change login texts while other threads look sessions up: a
// lookup must only ever find a session under an id it really had.
class LiveCheckConcurrency : public LiveCheck {};

TEST_F(LiveCheckConcurrency, LookupsDuringLogins)
{
    std::atomic<bool> stop{false};
    // The writer alternates alpha and beta on sessions 0 to 3 and marks each one live, so ids only
    // ever appear in those four slots.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            beat(i % 4, i % 2 ? "alpha,1,a" : "beta,2,b");
            tutk_ch_data[i % 4].live = 1;
        }
        stop = true;
    });
    while (!stop) {
        EXPECT_EQ(-1, tutk_search_channel("gamma"));
        const int sid = tutk_search_channel("alpha");
        EXPECT_LT(sid, 4);
        char copy[32];
        // A failed lookup returns -1, so slot 0 is copied instead; the copy must be a whole id or
        // empty, never pieces of two.
        tutk_copy_device_id(sid < 0 ? 0 : sid, copy, sizeof copy);
        const std::string id = copy;
        EXPECT_TRUE(id.empty() || id == "alpha" || id == "beta") << id;
    }
    writer.join();
}

} // namespace
