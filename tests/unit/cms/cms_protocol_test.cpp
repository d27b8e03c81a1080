// The CMS protocol's pure rules and dispatchers, driven with real JSON texts:
// the duplicate filter, the action table, target patterns, CMS address
// learning, the records the UDP, TCP and app requests queue, and the
// documents the gateway builds (valid JSON whatever the texts hold).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "cms/cmd_queue.h"
#include "cmd_records.h"
#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "cms/device_cmd.h"
#include "cms/rezozoz_cmd.h"
#include "core/config.h"
#include "core/lan_info.h"

namespace {

// Sends the text as a datagram from the given sender with its exact length; the result is ignored
// and the tests look only at queued records.
void udp(const char *sender, const std::string &text)
{
    AnalyseUDPRequest(sender, text.c_str(), static_cast<int>(text.size()));
}

// The data part is pasted in raw, so callers pass JSON text: a number, an object or a quoted
// string.
std::string env(const char *action, int serial, const char *data)
{
    return std::string("{\"action\":\"") + action + "\",\"serial\":" + std::to_string(serial) + ",\"data\":" + data +
           "}";
}

bool is_json(const std::string &text)
{
    // json_tokener_parse gives null for text that does not parse; after the release only whether
    // it was null is used.
    json_object *o = json_tokener_parse(text.c_str());
    json_object_put(o);
    return o != nullptr;
}

class CmsProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("cms_unit_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        FILE *f = fopen("hubcore.ini", "w");
        fputs("[7_VDPSet]\nCmsIP=127.0.0.1\n", f);
        fclose(f);
        // The duplicate-serial test depends on the ring starting as zeros.
        std::memset(iserial, 0, sizeof iserial);
        iserial_cnt = 0;
        hascmsip = 0;
        cms_ip_cnt = 0;
        snprintf(g_uConfig.GroupID, sizeof g_uConfig.GroupID, "A1001001");
        snprintf(g_uConfig.CmsIP, sizeof g_uConfig.CmsIP, "127.0.0.1");
        snprintf(ini_cms_ip, sizeof ini_cms_ip, "127.0.0.1");
        snprintf(mylan[0].Ip, sizeof mylan[0].Ip, "192.168.1.20");
        snprintf(mylan[1].Ip, sizeof mylan[1].Ip, "10.10.0.20");
        g_uConfig.RegisterIP = 0;
        get_adminuid_tm = 0;
        take_records();
    }
    void TearDown() override
    {
        take_records();
        // The folder is left before it is removed.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_, old_;
};

TEST_F(CmsProtocol, ActionTableHasThirteenActionsThenTheEnd)
{
    int n = 0;
    // Entries are counted up to the first null handler; that sentinel entry carries the action
    // "EOD".
    while (gUdpcmsFunc[n].handler != nullptr)
        ++n;
    EXPECT_EQ(n, 13);
    EXPECT_STREQ(gUdpcmsFunc[13].action, "EOD");
}

TEST_F(CmsProtocol, RepeatedSerialsAreDroppedAndTheNinthPushesTheOldestOut)
{
    EXPECT_TRUE(cms_serial_repeated(0)); // the ring starts as eight zeros
    for (int s = 1; s <= 8; ++s)
        EXPECT_FALSE(cms_serial_repeated(s)) << s;
    // After serials 1–8 the ring holds exactly those, so 1 repeats; 9 then takes the oldest place
    // (1's), which makes 1 new again and 9 a repeat.
    EXPECT_TRUE(cms_serial_repeated(1));
    EXPECT_FALSE(cms_serial_repeated(9)); // overwrites 1
    EXPECT_FALSE(cms_serial_repeated(1));
    EXPECT_TRUE(cms_serial_repeated(9));
}

TEST_F(CmsProtocol, TargetPatterns)
{
    const struct {
        const char *pattern;
        bool match;
    } cases[] = {{"########", true}, {"A1001001", true}, {"A100100#", true}, {"#1001001xyz", true},
                 {"B100100#", false}, {"A10010", false}, {"", false},        {"A1001002", false}};
    // From these cases, '#' matches any character, a pattern longer than eight still matches on
    // its first eight, and a shorter or empty one never matches.
    for (const auto &c : cases)
        EXPECT_EQ(cms_target_matches(c.pattern, "A1001001"), c.match) << c.pattern;
}

TEST_F(CmsProtocol, BroadcastQueriesQueueTheirAnswers)
{
    udp("10.10.0.1", env("onlineCheck", 101, "3"));
    udp("10.10.0.1", env("onlineCheck", 101, "3")); // the copy
    udp("10.10.0.1", env("onlineCheck", 102, "256")); // low 8 bits 0 -> 1
    udp("10.10.0.1", R"({"action":"reportDeviceInfo","serial":"103"})");
    udp("10.10.0.30", env("IOTFindMyGroup", 104, R"({"ID":"FFFFFFFF"})"));
    udp("10.10.0.30", env("IOTFindMyGroup", 105, R"({"ID":"GetAdmin"})")); // window closed
    udp("10.10.0.30", env("IOTFindMyGroup", 106, R"({"ID":"B2002002"})"));
    udp("10.10.0.30", env("IOTonlineCheck", 107, R"({"targetID":"A1001001"})"));
    udp("10.10.0.30", env("IOTonlineCheck", 108, R"({"targetID":"A100100"})"));
    udp("10.10.0.1", env("AppUpdate", 109, R"("http://h/f.bin,/tmp/f")"));
    // Of the ten datagrams, the copy of 101, GetAdmin with the window closed, another group's ID
    // and the seven-character target queue nothing; the string serial of 103 is still taken, and
    // data 256 gives sub 1.
    const std::vector<Rec> want = {{8, 3, ""},           {8, 1, ""},         {11, 1, ""},
                                   {14, 1, "10.10.0.30"}, {16, 1, "10.10.0.30"}, {94, 0, "http://h/f.bin,/tmp/f"}};
    EXPECT_EQ(take_records(), want);
}

TEST_F(CmsProtocol, OwnGroupQueryFromTheFirstLanOpensTheAdminWindow)
{
    // Only the group's own query from the first LAN address (mylan[0]) opens the admin window; the
    // same query from elsewhere is answered but leaves get_adminuid_tm at 0.
    udp("10.10.0.30", env("IOTFindMyGroup", 1, R"({"ID":"A1001001"})"));
    EXPECT_EQ(get_adminuid_tm.load(), 0);
    udp("192.168.1.20", env("IOTFindMyGroup", 2, R"({"ID":"A1001001"})"));
    // The window's deadline lies more than 25 s ahead.
    EXPECT_GT(get_adminuid_tm.load(), time(nullptr) + 25);
    udp("10.10.0.30", env("IOTFindMyGroup", 3, R"({"ID":"GetAdmin"})"));
    const std::vector<Rec> want = {{14, 1, "10.10.0.30"}, {14, 1, "192.168.1.20"}, {14, 1, "10.10.0.30"}};
    EXPECT_EQ(take_records(), want);

    std::array<char, 32> stamp{};
    const std::string req = R"({"action":"getAdminUid"})";
    // While the window is open, getAdminUid answers 31 and writes a 14-character stamp, queued as
    // {54, 255, stamp}; a second request straight after answers 0.
    EXPECT_EQ(AnalyseTCPRequest(req.c_str(), static_cast<int>(req.size()), stamp.data()), 31);
    EXPECT_EQ(strlen(stamp.data()), 14u);
    EXPECT_EQ(AnalyseTCPRequest(req.c_str(), static_cast<int>(req.size()), stamp.data()), 0);
    const std::vector<Rec> admin = {{54, 255, stamp.data()}};
    EXPECT_EQ(take_records(), admin);
}

TEST_F(CmsProtocol, CmsAddressIsPersistedOnTheSixthIdenticalAnnouncement)
{
    using S = CmsAddressStep;
    // The first new address is Changed, the next four identical ones Counted, the sixth Persisted
    // into ini_cms_ip and any further one Repeated.
    const std::vector<S> want = {S::Changed, S::Counted, S::Counted, S::Counted, S::Counted, S::Persisted,
                                 S::Repeated};
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(cms_address_learn("10.10.0.9"), want[i]) << i;
    EXPECT_STREQ(ini_cms_ip, "10.10.0.9");
    // The gateway's own second-LAN address while registering on the first LAN.
    EXPECT_EQ(cms_address_learn("10.10.0.20"), S::Ignored);
    // With RegisterIP 0 the first LAN's address counts as a change; with RegisterIP 1 the roles
    // swap and the first LAN's address is the one ignored.
    EXPECT_EQ(cms_address_learn("192.168.1.20"), S::Changed);
    g_uConfig.RegisterIP = 1;
    EXPECT_EQ(cms_address_learn("192.168.1.20"), S::Ignored);
    EXPECT_EQ(cms_address_learn("10.10.0.20"), S::Changed);
}

TEST_F(CmsProtocol, FirstUrlQueuesOneSystemReport)
{
    udp("10.10.0.1", env("CMS-Address", 1, R"({"ip":"10.10.0.1"})")); // no url: no report
    udp("10.10.0.1", env("CMS-Address", 2, R"({"ip":"10.10.0.1","url":"http://10.10.0.1"})")); // no port
    udp("10.10.0.1", env("CMS-Address", 3, R"({"ip":"10.10.0.1","url":"http://10.10.0.1:80"})"));
    udp("10.10.0.1", env("CMS-Address", 4, R"({"ip":"10.10.0.1","url":"http://10.10.0.1:80"})"));
    // Only serial 3, the first url with a port, queues the report, a record with no sub-code (so
    // -1); serial 4 repeats it and adds none.
    const std::vector<Rec> want = {{7, -1, ""}};
    EXPECT_EQ(take_records(), want);
    EXPECT_STREQ(g_uConfig.CmsIP, "10.10.0.1");
}

TEST_F(CmsProtocol, BadDatagramsAreDroppedQuietly)
{
    // Empty text, non-JSON, a missing action, serial or data, a cut document, 3000 nested
    // brackets, wrong member types and numbers too big for their fields must all queue nothing.
    const std::vector<std::string> bad = {
        "",
        "not json",
        R"({"action":"onlineCheck"})",
        R"({"serial":77,"data":1})",
        R"({"action":"onlineCheck","serial":77,"data":)",
        std::string(3000, '['),
        R"({"action":17,"serial":{"x":1},"data":[1,2]})",
        R"({"action":"IOTFindMyGroup","serial":99999999999999999999,"data":"text"})",
        R"({"action":"CMS-Address","serial":12,"data":{"ip":123456789012345678,"url":"http://"}})",
        R"({"action":"newMsg","serial":13,"data":{"targetID":5}})",
    };
    for (const std::string &t : bad)
        udp("10.10.0.1", t);
    EXPECT_TRUE(take_records().empty());
}

TEST_F(CmsProtocol, TcpRequestsGiveTheirReplyCodes)
{
    const struct {
        const char *text;
        int code;
    } cases[] = {
        {"garbage", -1},
        {R"({"noaction":1})", 0},
        {R"({"action":"unknown"})", 0},
        {R"({"action":"handsUP"})", 0},
        {R"({"action":"getConfig"})", 0},
        {R"({"action":"getConfig","data":{"configName":"System"}})", 21},
        {R"({"action":"getConfig","data":{"configName":"RGX4000Param"}})", 26},
        {R"({"action":"getConfig","data":{"configName":"WatchDog"}})", 29},
        {R"({"action":"getConfig","data":{"configName":"Other"}})", 0},
        {R"({"action":"getIOTConfig"})", 61},
        {R"({"action":"SWVersion","data":{"SoftName":"Robot","Version":"2"}})", 55},
        {R"({"action":"alarmEvent","data":{"AlarmNo":0}})", 0},
    };
    std::array<char, 32> stamp{};
    // -1 means the text did not parse; 0 covers unknown actions and a missing or unknown
    // configName; the other configs and getIOTConfig give their own codes.
    for (const auto &c : cases)
        EXPECT_EQ(AnalyseTCPRequest(c.text, static_cast<int>(strlen(c.text)), stamp.data()), c.code) << c.text;
    // Of these requests only SWVersion queues a record, carrying the whole request text.
    const std::vector<Rec> want = {{55, 255, R"({"action":"SWVersion","data":{"SoftName":"Robot","Version":"2"}})"}};
    EXPECT_EQ(take_records(), want);
}

TEST_F(CmsProtocol, TcpRequestsQueueTheirWorkAndRefuseWhatDoesNotFit)
{
    const std::string notice = R"({"action":"NoticeMessage","data":"hello"})";
    const std::string alarm = R"({"action":"alarmEvent","data":{"AlarmNo":7,"name":"Door \"2\""}})";
    const std::string big = R"({"action":"SWVersion","data":")" + std::string(600, 'v') + "\"}";
    std::array<char, 32> stamp{};
    EXPECT_EQ(AnalyseTCPRequest(notice.c_str(), static_cast<int>(notice.size()), stamp.data()), 0);
    EXPECT_EQ(AnalyseTCPRequest(alarm.c_str(), static_cast<int>(alarm.size()), stamp.data()), 0);
    EXPECT_EQ(AnalyseTCPRequest(R"({"action":"factory"})", 20, stamp.data()), 0);
    // A version report too long for a record is refused, not cut, and answered as failed.
    EXPECT_EQ(AnalyseTCPRequest(big.c_str(), static_cast<int>(big.size()), stamp.data()), 0);
    // The alarm's text is its number as three digits, then the name with its quotes unescaped;
    // factory queues code 28 with sub 0 and no text.
    const std::vector<Rec> want = {{46, 255, notice}, {62, 1, "007Door \"2\""}, {28, 0, ""}};
    EXPECT_EQ(take_records(), want);
}

TEST_F(CmsProtocol, AppRezozozRequestsBecomeRecordsForTheirSession)
{
    const struct {
        const char *text;
        Rec rec;
    } cases[] = {
        {R"({"action":"getDevices"})", {40, 3, ""}},
        {R"({"action":"getPhones"})", {41, 3, ""}},
        {R"({"action":"getCallNumber"})", {52, 3, ""}},
        {R"({"action":"regPhone","data":{"ID":"A1001001_2","SN":"x"}})", {42, 3, R"({ "ID": "A1001001_2", "SN": "x" })"}},
        {R"({"action":"unRegPhone","data":{"ID":"A1001001_2"}})", {43, 3, R"({ "ID": "A1001001_2" })"}},
        {R"({"action":"execSQL","data":"SELECT 1"})", {44, 3, "SELECT 1"}},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        // The session number 3 becomes each record's sub-code; object data comes back in json-c's
        // spaced form, string data as its bare text.
        EXPECT_EQ(decode_rezozoz_cmd(3, text.data()), 0);
        const std::vector<Rec> got = take_records();
        ASSERT_EQ(got.size(), 1u) << c.text;
        EXPECT_EQ(got[0], c.rec);
    }
    std::string bad = "{nope";
    // Unparseable text returns -1; an unknown action returns 0 and queues nothing.
    EXPECT_EQ(decode_rezozoz_cmd(3, bad.data()), -1);
    std::string other = R"({"action":"other"})";
    EXPECT_EQ(decode_rezozoz_cmd(3, other.data()), 0);
    EXPECT_TRUE(take_records().empty());
}

TEST_F(CmsProtocol, SetCallNumberIsStoredAndWritten)
{
    std::string text = R"({"action":"setCallNumber","data":{"cellPhoneNumber":"0912345678901234567"}})";
    EXPECT_EQ(decode_rezozoz_cmd(1, text.data()), 0);
    // The 19-digit number is kept as its first 15 characters, and no record is queued.
    EXPECT_STREQ(g_uConfig.CallNumber, "091234567890123");
    EXPECT_TRUE(take_records().empty());
}

TEST(CmsDocuments, TextsAreEscapedSoEveryDocumentParses)
{
    // Quotes, backslashes, a newline and commas in the configured texts must still give parseable
    // documents, and NickName must come back exactly.
    snprintf(g_uConfig.GroupID, sizeof g_uConfig.GroupID, "A\"1\\001");
    snprintf(g_uConfig.NickName, sizeof g_uConfig.NickName, "Roof \"top\"\n");
    snprintf(g_uConfig.CallNumber, sizeof g_uConfig.CallNumber, "1,2\\");
    snprintf(router[0], sizeof router[0], "10.0.0.0,\"x\"");
    router[1][0] = '\0';
    for (const std::string &doc :
         {cms_system_document(CMS_HEAD_ANSWER), cms_system_document(CMS_HEAD_REPORT),
          cms_system_document_short(CMS_HEAD_REPORT, 0), cms_system_document_short(CMS_HEAD_REPORT, 1),
          cms_rgx_document(), cms_pairing_document("20261213101010")})
        EXPECT_TRUE(is_json(doc)) << doc;
    json_object *rgx = json_tokener_parse(cms_rgx_document().c_str());
    json_object *data = nullptr, *content = nullptr, *nick = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(rgx, "data", &data));
    ASSERT_TRUE(json_object_object_get_ex(data, "content", &content));
    ASSERT_TRUE(json_object_object_get_ex(content, "NickName", &nick));
    EXPECT_STREQ(json_object_get_string(nick), "Roof \"top\"\n");
    json_object_put(rgx);
    EXPECT_EQ(cms_json_escape(std::string_view("a\x01z", 3)), "a\\u0001z");
}

TEST(CmsDevices, PortTexts)
{
    // Hex with 0x or 0X in either letter case, plain decimal, and 0 for an empty text.
    EXPECT_EQ(device_port_value("0x1F90"), 8080);
    EXPECT_EQ(device_port_value("0X1f90"), 8080);
    EXPECT_EQ(device_port_value("8080"), 8080);
    EXPECT_EQ(device_port_value(""), 0);
}

} // namespace
