// Indicator commands to the I/O process.
#include "core/io_process_link.h"

#include <gtest/gtest.h>
#include <string>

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
