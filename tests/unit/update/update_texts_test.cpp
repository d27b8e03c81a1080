// Update lists, versions and step texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/update_internal.h"

namespace {

TEST(UpdateTexts, ListNamesAndOfferedVersion)
{
    const struct {
        const char *reply;
        std::vector<std::string> names;
        const char *offered; // of the last name
    } cases[] = {
        {"a,,b,RIZIV_K_V1.2.01_20200801.bin,", {"a", "b", "RIZIV_K_V1.2.01_20200801.bin"}, "1.2.01_20200801"},
        {"RIZIV_M_V2.0.00_20210101.bin", {"RIZIV_M_V2.0.00_20210101.bin"}, "2.0.00_20210101"},
        {",,,", {}, ""},
        {"", {}, ""},
        {"RIZIV_K_V1.2", {"RIZIV_K_V1.2"}, ""}, // shorter than offset + version
        {"short", {"short"}, ""},
    };
    for (const auto &c : cases) {
        const auto names = split_update_list(c.reply);
        ASSERT_EQ(names.size(), c.names.size()) << c.reply;
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(names[i], c.names[i]) << c.reply;
        const std::string last = names.empty() ? "" : std::string(names.back());
        EXPECT_EQ(offered_version(last, kListVersionOffset), c.offered) << c.reply;
    }
}

TEST(UpdateTexts, VersionsCompareAsBytes)
{
    EXPECT_EQ(comparable_version("1.2.00-20200728-170602"), "1.2.00_20200728");
    EXPECT_EQ(comparable_version("1.0.05-20190101"), "1.0.05_20190101");
    EXPECT_EQ(comparable_version(""), "");
    EXPECT_TRUE(version_is_newer("1.2.00_20200728", "1.2.01_20200801"));
    EXPECT_FALSE(version_is_newer("1.2.00_20200728", "1.2.00_20200728"));
    EXPECT_FALSE(version_is_newer("1.2.01_20200801", "1.2.00_20200728"));
    EXPECT_TRUE(version_is_newer("", "0.0.01_20170101")); // nothing installed yet
    EXPECT_FALSE(version_is_newer("", "1.2.01"));          // not a whole version
}

// step1_text and step_sn_text build the fields without surrounding braces. In step 1 SN stays
// empty, both versions carry the type prefix, and an empty new version stays empty without the
// prefix.
TEST(UpdateTexts, StepTextsAreEscapedJson)
{
    // Here the prefix "HubC" is joined directly to the old version, and the empty new version
    // yields "SWnewVersion":"".
    EXPECT_EQ(step1_text("12345678", 2, "HubC", "1.2.00_20200728", ""),
              R"("Step":"1","ID":"12345678","SubID":"2","SN":"","SWoldVersion":"HubC1.2.00_20200728","SWnewVersion":"")");
    EXPECT_EQ(step1_text("12345678", 0, "IotM", "1.0.00_20200101", "1.0.01_20200202"),
              R"("Step":"1","ID":"12345678","SubID":"0","SN":"","SWoldVersion":"IotM1.0.00_20200101","SWnewVersion":"IotM1.0.01_20200202")");
    EXPECT_EQ(step_sn_text(3, "12345678", 1, "SN42"), R"("Step":"3","ID":"12345678","SubID":"1","SN":"SN42")");
    // A serial number from the CMS cannot end the string early.
    EXPECT_EQ(step_sn_text(2, "1", 1, "a\",\"x\":\"\\\n"), R"("Step":"2","ID":"1","SubID":"1","SN":"a\",\"x\":\"\\\u000a")");
}

// Letters, digits, '.' and '_' pass through unchanged, while space, '&', '=' and '/' become
// %-escapes with uppercase hex.
TEST(UpdateTexts, UrlValuesAreEscaped)
{
    EXPECT_EQ(url_escaped("RIZIV_K_V1.2.01_20200801.bin"), "RIZIV_K_V1.2.01_20200801.bin");
    EXPECT_EQ(url_escaped("a b&c=/"), "a%20b%26c%3D%2F");
}

} // namespace
