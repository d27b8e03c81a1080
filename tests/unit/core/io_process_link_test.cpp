// Indicator commands to the I/O process.
#include "core/io_process_link.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/msg.h>

namespace {

TEST(IoProcessLink, IndicatorTexts)
{
    const struct {
        const char *name;
        int n;
        const char *text;
    } cases[] = {
        {"cloud", 1, R"({"action":"write","data":[{"name":"cloud","stat":"flash","number":"1"}]})"},
        {"cloud", 9999, R"({"action":"write","data":[{"name":"cloud","stat":"on","number":"0"}]})"},
        {"option", 0, R"({"action":"write","data":[{"name":"option","stat":"off","number":"0"}]})"},
        {"option", 3, R"({"action":"write","data":[{"name":"option","stat":"flash","number":"3"}]})"},
        {"cloud", -2, R"({"action":"write","data":[{"name":"cloud","stat":"flash","number":"-2"}]})"},
    };
    for (const auto &c : cases) {
        char out[RIZIV_IO_TEXT_SIZE];
        EXPECT_STREQ(c.text, riziv_io_led_text(out, sizeof out, c.name, c.n));
    }
}

TEST(IoProcessLink, WriteCommandText)
{
    char out[RIZIV_IO_TEXT_SIZE];
    EXPECT_STREQ(riziv_io_write_text(out, sizeof out, "watchdog", "on", "0", "HUB_core"),
                 R"({"action":"write","data":[{"name":"watchdog","filename":"HUB_core","stat":"on","number":"0"}]})");
}

} // namespace

namespace {

// In a private IPC namespace of this test process, so that no queue of the
// machine is touched.
TEST(IoProcessLink, IndicatorReportsWhetherTheCommandWasQueued)
{
    if (unshare(CLONE_NEWIPC) != 0)
        GTEST_SKIP() << "no private IPC namespace here";
    // No I/O process: nothing to queue to.
    EXPECT_EQ(set_wan_led(1), -1);

    const int id = msgget(RIZIV_IO_MSG_KEY, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    EXPECT_EQ(set_wan_led(9999), 0);
    // The I/O process stops reading: once its queue is full, changes are lost
    // and the caller must hear so.
    struct {
        long type;
        char text[RIZIV_IO_TEXT_SIZE];
    } filler{1, {}};
    for (int i = 0; i < 100000 && msgsnd(id, &filler, sizeof filler.text, IPC_NOWAIT) == 0; ++i) {
    }
    EXPECT_EQ(set_option_led(0), -1);
    EXPECT_EQ(set_wan_led(1), -1);
    msgctl(id, IPC_RMID, nullptr);
}

} // namespace
