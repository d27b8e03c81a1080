// Text helpers: bounded replace, number parsing, CRC, token comparison,
// splitting and the temperature-request check.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/text_utils.h"

namespace {

std::string replace(const std::string &src, const char *from, const char *to, int *count = nullptr)
{
    // One byte of slack behind the limit shows any write past the terminator.
    std::vector<char> dst(kSipTextMax + 2, '\x7f');
    int n = str_replace(dst.data(), src.c_str(), from, to);
    EXPECT_EQ(dst[kSipTextMax + 1], '\x7f') << "wrote past the 1388-byte buffer";
    if (count != nullptr)
        *count = n;
    return std::string(dst.data());
}

} // namespace

TEST(TextUtils, StrReplaceReplacesEveryOccurrence)
{
    struct Case {
        const char *src, *from, *to, *want;
        int count;
    } cases[] = {
        {"INVITE sip:1@10.0.0.1 SIP/2.0 10.0.0.1", "10.0.0.1", "127.0.0.1",
         "INVITE sip:1@127.0.0.1 SIP/2.0 127.0.0.1", 2},
        {"abc", "x", "y", "abc", 0},
        {"aaa", "a", "", "", 3},
        {"", "a", "b", "", 0},
        {"abc", "", "zz", "abc", 0}, // empty pattern: nothing to replace, no endless loop
        {"abab", "ab", "ab", "abab", 2},
    };
    for (const auto &c : cases) {
        int count = -1;
        EXPECT_EQ(replace(c.src, c.from, c.to, &count), c.want) << c.src;
        EXPECT_EQ(count, c.count) << c.src;
    }
}

TEST(TextUtils, StrReplaceStopsBeforeThePieceThatPassesTheLimit)
{
    int count = 0;
    std::string out = replace(std::string(1000, 'a'), "a", "bb", &count);
    EXPECT_EQ(out, std::string(1386, 'b'));
    EXPECT_EQ(count, 694);

    // A tail that does not fit is left out whole.
    out = replace("x" + std::string(1400, 't'), "x", "y", &count);
    EXPECT_EQ(out, "y");
    EXPECT_EQ(count, 1);

    // Exactly at the limit everything fits.
    out = replace(std::string(1387, 'c'), "q", "r", &count);
    EXPECT_EQ(out.size(), 1387u);

    // Text before an occurrence that does not fit ends the copy there.
    out = replace(std::string(1390, 'p') + "x", "x", "y", &count);
    EXPECT_EQ(out, "");
    EXPECT_EQ(count, 1);
}

TEST(TextUtils, StrToUpperAndStrToInt32)
{
    char up[32];
    str_toupper("Invite sip:a@b", up);
    EXPECT_STREQ(up, "INVITE SIP:A@B");

    struct Case {
        const char *text;
        int32_t want;
    } cases[] = {
        {"5061", 5061}, {"42abc", 42}, {"", 0}, {"-5", 0}, {" 7", 0}, {"x1", 0}, {"2147483647", 2147483647}};
    for (const auto &c : cases)
        EXPECT_EQ(strtoint32(c.text), c.want) << c.text;
    EXPECT_EQ(strtoint32(nullptr), 0);
    (void)strtoint32("99999999999999999999999"); // wraps, must not trap under UBSan
}

TEST(TextUtils, Crc16Modbus)
{
    EXPECT_EQ(calc_crc16("123456789", 9), 0x4B37); // the standard check value
    const std::array<unsigned char, 6> frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(calc_crc16(frame.data(), static_cast<int>(frame.size())), 0x0A84);
    EXPECT_EQ(calc_crc16("", 0), 0xFFFF);
    EXPECT_EQ(calc_crc16("abc", -3), 0xFFFF);
}

TEST(TextUtils, JsoneqMatchesWholeStringTokensOnly)
{
    const char *json = R"({"name":"led","nam":1,"x":"name"})";
    jsmn_parser parser;
    jsmn_init(&parser);
    std::array<jsmntok_t, 16> tok{};
    int n = jsmn_parse(&parser, json, strlen(json), tok.data(), tok.size());
    ASSERT_EQ(n, 7);
    EXPECT_EQ(jsoneq(json, &tok[1], "name"), 0);
    EXPECT_EQ(jsoneq(json, &tok[1], "nam"), -1);
    EXPECT_EQ(jsoneq(json, &tok[1], "names"), -1);
    EXPECT_EQ(jsoneq(json, &tok[3], "nam"), 0);
    EXPECT_EQ(jsoneq(json, &tok[4], "1"), -1);  // a primitive, not a string
    EXPECT_EQ(jsoneq(json, &tok[0], json), -1); // the object itself
}

TEST(TextUtils, SplitIntoGrowableStrings)
{
    struct Case {
        std::string text, delim;
        std::vector<std::string> want;
    } cases[] = {
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {",", ",", {"", ""}},
        {"k1::k2::", "::", {"k1", "k2", ""}},
        {"abc", "", {"abc"}},
        // more parts than the first array and a part longer than the first string room
        {"1|2|3|4|5|6|7|8|9|10|11|" + std::string(300, 'z'),
         "|",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", std::string(300, 'z')}},
    };
    for (const auto &c : cases) {
        size_t count = 99;
        UT_string **parts =
            utstring_splitlen(c.text.data(), c.text.size(), c.delim.data(), c.delim.size(), &count);
        ASSERT_EQ(count, c.want.size()) << c.text;
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(std::string(utstring_body(parts[i]), utstring_len(parts[i])), c.want[i]) << c.text;
        utstring_freesplitres(parts, count);
    }
}

TEST(TextUtils, IsTemperatureChoosesTheTemperatureServer)
{
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {R"({"action":"SetTemperature","value":21})", 1},
        {R"({"action":"GetTemperature"})", 1},
        {R"({"action":"SetTemperatureX"})", 0},
        {R"({"action":"GetLight"})", 0},
        {R"({"value":1})", 0},
        {R"(["action","SetTemperature"])", 0},
        {R"({"action":7})", 0},
        {"not json", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isTemperature(c.text), c.want) << (c.text ? c.text : "(null)");
}
