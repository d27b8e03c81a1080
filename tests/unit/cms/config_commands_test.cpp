// The configuration actions: the documents byte for byte against fixture files
// built from the simulated board's interface facts, "setConfig" with the
// records it queues and the values it writes, the interfaces file installer,
// the factory reset and the version bookkeeping.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cms/cmd_queue.h"
#include "cmd_records.h"
#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "cms/config_commands.h"
#include "cms/config_commands_internal.h"
#include "core/config.h"
#include "core/lan_info.h"

namespace fs = std::filesystem;

namespace {

// Reads the file in binary mode, so CRLF line endings and any other bytes reach the byte-for-byte
// comparisons unchanged.
std::string read_all(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_all(const fs::path &p, const std::string &text)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any later read of the same path. Opening it this way truncates the file.
    std::ofstream(p, std::ios::binary) << text;
}

std::string fixture(const char *name)
{
    // Fixtures are found from the HUB_TEST_DATA root, not the working directory. This matters
    // because SetUp moves the working directory into a temporary folder.
    return read_all(fs::path(HUB_TEST_DATA) / "unit" / "cms" / "fixtures" / name);
}

template <std::size_t N> void set(char (&field)[N], const char *v)
{
    // N is deduced from the array, so snprintf cuts the value to N-1 bytes and always ends it with
    // a terminator.
    snprintf(field, N, "%s", v);
}

void set_mac(LanInfo &l, std::array<unsigned char, 6> mac)
{
    // Copies exactly six bytes into the MAC field.
    memcpy(l.Mac, mac.data(), 6);
}

// The simulated board: both LANs as the sandbox wires them.
void board_facts()
{
    // Assigning a value-initialised record first clears fields a previous test may have set. Here
    // that includes Dhcp and, for LAN 1, Dns, which this function never sets.
    mylan[0] = LanInfo{};
    set(mylan[0].Ip, "192.168.1.20");
    set(mylan[0].Mask, "255.255.255.0");
    set(mylan[0].Gateway, "192.168.1.1");
    set(mylan[0].Dns, "192.168.1.1");
    set_mac(mylan[0], {0x02, 0x00, 0xc0, 0xa8, 0x01, 0x14});
    // LAN 1 gets no DNS server, so its Dns stays empty.
    mylan[1] = LanInfo{};
    set(mylan[1].Ip, "10.10.0.20");
    set(mylan[1].Mask, "255.255.0.0");
    set(mylan[1].Gateway, "0.0.0.0");
    set_mac(mylan[1], {0x02, 0x00, 0x0a, 0x0a, 0x00, 0x14});
}

// Each test runs with a fresh per-process folder as its working directory. The relative
// "hubcore.ini" and "iotm.ini" that the code under test reads and writes therefore land there.
class ConfigCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes running side by side out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("cfg_unit_" + std::to_string(getpid()));
        // Removes leftovers from an earlier run with the same pid before the folder is recreated.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The old working directory is kept so TearDown can return to it before deleting the
        // folder.
        old_ = fs::current_path();
        fs::current_path(dir_);
        // The seed file holds the same identity values as g_uConfig below, a trailing "; ..."
        // comment on RegisterIP, and one empty Routing row. Tests that expect "nothing changed"
        // compare against exactly this text.
        write_all("hubcore.ini", "[7_VDPSet]\nGroupID=A1001001\nSubID=2\nCallNumber=1,2,3,4\nNickName=Sim Home\n"
                                 "RegisterIP=1 ; 0 - home, 1 - community\n[Routing]\n1=\n");
        write_all("iotm.ini", "[IOTM_CNFG]\nversion=1.0.05\ntime=20200601-101010\n");
        board_facts();
        // The globals are reset on every test, so changes made by one test never reach the next.
        g_uConfig = GatewayConfig{};
        set(g_uConfig.GroupID, "A1001001");
        g_uConfig.SubID = 2;
        g_uConfig.HomeDhcp = 0;
        g_uConfig.CommunityDhcp = 1;
        set(g_uConfig.ETutk_UID, "HUBSIM00000000000001");
        set(g_uConfig.ApiKey, "0123456789abcdef01234567");
        set(g_uConfig.iosApiKey, "fedcba9876543210fedcba98");
        set(g_uConfig.CallNumber, "1,2,3,4");
        set(g_uConfig.NickName, "Sim Home");
        set(g_uConfig.RobotSn, "RB-0042");
        g_uConfig.RegisterIP = 1;
        g_uConfig.TimeSync = 3;
        g_uConfig.GCMpush = 1;
        // All routing rows start empty. An empty first row ends the list in the documents.
        for (auto &row : router)
            row[0] = '\0';
        set(r1ver_info, "R1-2.05");
        set(hwver_info, "HW-3");
        reset_pending_lans();
        // Drains whatever an earlier test left queued, so each test's take_records() sees only its
        // own records.
        take_records();
    }
    void TearDown() override
    {
        // Drains again so records queued by a failing test are not left for the next one.
        take_records();
        // Leaves the temporary folder before removing it.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }

    // Runs one TCP request; returns its reply code.
    int tcp(const std::string &text)
    {
        // A zero-filled 32-byte buffer is passed as the third argument on every request.
        std::array<char, 32> stamp{};
        return AnalyseTCPRequest(text.c_str(), static_cast<int>(text.size()), stamp.data());
    }
    // Reads the settings file as it is on disk now, after any writes by the code under test.
    std::string ini() { return read_all("hubcore.ini"); }

    fs::path dir_, old_;
};

TEST_F(ConfigCommands, DocumentsMatchTheirFixturesByteForByte)
{
    // Exactly six routes, indexed by i below, so ROUTER_ROWS must not exceed six.
    static const char *const routes[] = {
        "10.20.0.0,255.255.0.0,10.10.0.1", "10.30.0.0,255.255.0.0,10.10.0.1", "10.40.0.0,255.255.0.0,10.10.0.1",
        "10.50.0.0,255.255.0.0,10.10.0.1", "10.60.0.0,255.255.0.0,10.10.0.1", "10.70.0.0,255.255.0.0,10.10.0.1"};
    for (int i = 0; i < ROUTER_ROWS; ++i)
        set(router[i], routes[i]);
    g_uConfig.Brand = 0;
    // Brand 0 with all routes filled; the short document is asked for LAN 0.
    EXPECT_EQ(cms_system_document(CMS_HEAD_ANSWER), fixture("system_long_brand0_full_routes.json"));
    EXPECT_EQ(cms_system_document_short(CMS_HEAD_REPORT, 0), fixture("system_short_lan0_brand0.json"));
    EXPECT_EQ(cms_rgx_document(), fixture("rgx4000param.json"));
    // The pairing document takes the timestamp text given here.
    EXPECT_EQ(cms_pairing_document("20261213101010"), fixture("pairing.json"));

    router[0][0] = '\0'; // an empty first row ends the list
    // The second pass switches to Brand 1 with no routes and uses the report header for the long
    // document.
    g_uConfig.Brand = 1;
    EXPECT_EQ(cms_system_document(CMS_HEAD_REPORT), fixture("system_long_brand1_no_routes.json"));
    EXPECT_EQ(cms_system_document_short(CMS_HEAD_REPORT, 1), fixture("system_short_lan1_brand1.json"));
}

// The cases share state, so each one sees what the earlier cases changed. The expected records are
// code 7 for an identity change, 13 for a home network change and 15 for a Community change.
TEST_F(ConfigCommands, SetSystemQueuesItsRecordsInOrder)
{
    const struct {
        const char *why;
        const char *content;
        std::vector<Rec> records;
    } cases[] = {
        {"identity only", R"({"Who":{"ID":"B2002002xyz"}})", {{7, -1, ""}}},
        {"DHCP unchanged, no addresses", R"({"Who":{"DHCP":0,"IP":""}})", {}},
        {"network and identity", R"({"Who":{"SubID":5,"IP":"192.168.1.30"}})", {{13, -1, ""}, {7, -1, ""}}},
        {"Who network change, Community unchanged", R"({"Who":{"GateWay":"192.168.1.254"},"Community":{"DHCP":1}})",
         {{13, -1, ""}, {15, -1, ""}}},
        {"Community alone, unchanged", R"({"Community":{"DHCP":1,"IP":""}})", {}},
        {"Community address", R"({"Community":{"IP":"10.10.0.21"}})", {{15, -1, ""}}},
        {"routes alone", R"({"Community":{"Routing":[]}})", {{15, -1, ""}}},
    };
    for (const auto &c : cases) {
        // Builds a full setConfig request around each case's content object.
        tcp(std::string(R"({"action":"setConfig","data":{"configName":"System","content":)") + c.content + "}}");
        EXPECT_EQ(take_records(), c.records) << c.why;
    }
    // "B2002002xyz" from the first case is stored cut to eight characters.
    EXPECT_STREQ(g_uConfig.GroupID, "B2002002");
    EXPECT_EQ(g_uConfig.SubID, 5);
    EXPECT_NE(ini().find("GroupID=B2002002\n"), std::string::npos);
    EXPECT_NE(ini().find("SubID=5\n"), std::string::npos);
    // The expected pending DHCP values equal the current HomeDhcp (0) and CommunityDhcp (1).
    EXPECT_EQ(pending_lan(0).Dhcp, 0);
    EXPECT_EQ(pending_lan(1).Dhcp, 1); // the current mode: an untouched LAN never turns static
    // Each Community section starts from empty addresses.
    EXPECT_STREQ(pending_lan(1).Ip, "");
}

// Switching the home LAN from DHCP to static fills the fields the request leaves out from the
// interface's current addresses. Here the mask and gateway come from mylan[0].
TEST_F(ConfigCommands, DhcpChangesTakeTheCurrentAddressesForStatic)
{
    g_uConfig.HomeDhcp = 1;
    tcp(R"({"action":"setConfig","data":{"configName":"System","content":{"Who":{"DHCP":0,"IP":"192.168.1.40"}}}})");
    const LanInfo home = pending_lan(0);
    EXPECT_EQ(home.Dhcp, 0);
    EXPECT_STREQ(home.Ip, "192.168.1.40");
    EXPECT_STREQ(home.Mask, "255.255.255.0");
    EXPECT_STREQ(home.Gateway, "192.168.1.1");
    EXPECT_EQ(g_uConfig.HomeDhcp, 0);
    // An address the interface does not have ("0.0.0.0") is not copied.
    set(mylan[1].Mask, "0.0.0.0");
    tcp(R"({"action":"setConfig","data":{"configName":"System","content":{"Community":{"DHCP":0}}}})");
    const LanInfo community = pending_lan(1);
    EXPECT_EQ(community.Dhcp, 0);
    EXPECT_STREQ(community.Ip, "10.10.0.20");
    EXPECT_STREQ(community.Mask, "");
    EXPECT_EQ(g_uConfig.CommunityDhcp, 0);
    // Each of the two requests queued one record: 13 for home and 15 for Community.
    EXPECT_EQ(take_records(), (std::vector<Rec>{{13, -1, ""}, {15, -1, ""}}));
}

TEST_F(ConfigCommands, RoutingSetsItsRowsAndEmptiesTheRest)
{
    set(router[3], "10.1.0.0,255.255.0.0,10.10.0.1");
    tcp(R"({"action":"setConfig","data":{"configName":"System","content":{"Community":{"Routing":[
        "10.20.0.0,255.255.0.0,10.10.0.1","10.30.0.0,255.255.0.0,10.10.0.1"]}}}})");
    EXPECT_STREQ(router[0], "10.20.0.0,255.255.0.0,10.10.0.1");
    EXPECT_STREQ(router[1], "10.30.0.0,255.255.0.0,10.10.0.1");
    EXPECT_STREQ(router[3], "");
    const std::string file = ini();
    // Rows are numbered from 1 in the file, so the two new rows are keys 1 and 2, and keys 3 to 6
    // are written empty.
    EXPECT_NE(file.find("1=10.20.0.0,255.255.0.0,10.10.0.1\n2=10.30.0.0,255.255.0.0,10.10.0.1\n"), std::string::npos)
        << file;
    for (const char *k : {"3=\n", "4=\n", "5=\n", "6=\n"})
        EXPECT_NE(file.find(k), std::string::npos) << k;

    // 50 elements: six rows, each cut to 48 characters.
    std::string many = "[";
    for (int i = 0; i < 50; ++i)
        many += std::string(i ? "," : "") + "\"" + std::string(60, static_cast<char>('a' + i % 26)) + "\"";
    many += "]";
    tcp(R"({"action":"setConfig","data":{"configName":"System","content":{"Community":{"Routing":)" + many + "}}}}");
    EXPECT_EQ(std::string(router[5]), std::string(48, 'f'));
    EXPECT_NE(ini().find("6=" + std::string(48, 'f') + "\n"), std::string::npos);
    // One Community record per routing request, two in all.
    EXPECT_EQ(take_records().size(), 2u);

    // Not a list of texts: nothing changes and nothing is queued.
    for (const char *bad : {R"("10.0.0.0,255.0.0.0,10.10.0.1")", R"(["10.0.0.0,255.0.0.0,10.10.0.1", 5])",
                            R"([{"row":"x"}])"}) {
        // A bare text, a list mixing a text with a number, and a list of objects are each refused
        // as a whole. Row 5 keeps its earlier value and nothing is queued.
        tcp(std::string(R"({"action":"setConfig","data":{"configName":"System","content":{"Community":{"Routing":)") +
            bad + "}}}}");
        EXPECT_EQ(std::string(router[5]), std::string(48, 'f')) << bad;
        EXPECT_TRUE(take_records().empty()) << bad;
    }
}

TEST_F(ConfigCommands, RegistrationSettingsAreCutAndWrittenOnlyWhenChanged)
{
    // Stdout is captured to count the TimeSync broadcasts and to see the logged CallNumber.
    testing::internal::CaptureStdout();
    // CallNumber has nine digits and is cut to 7. NickName holds quotes, a semicolon and a
    // two-byte UTF-8 letter and is cut to 31 bytes. RobotSn is cut at its line break.
    tcp(R"({"action":"setConfig","data":{"configName":"RGX4000Param","content":{"Register":0,
        "Control":{"TimeSync":"1"},"CallNumber":"123456789","NickName":"Dach \"Süd\" ; Haus 12345678901234",
        "RobotSn":"RB-0043\nSn=evil","GCMpush":0}}})");
    // This repeats the TimeSync value already set, so it is not a change and gives no second
    // broadcast.
    tcp(R"({"action":"setConfig","data":{"configName":"RGX4000Param","content":{"Control":{"TimeSync":"1"}}}})");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_uConfig.RegisterIP, 0);
    EXPECT_EQ(g_uConfig.TimeSync, 1);
    EXPECT_STREQ(g_uConfig.CallNumber, "1234567");
    // Counted in bytes: "Dach " 5, the quote 6, "S" 7, the two-byte letter 9, "d" 10, the quote
    // 11, " ; " 14, "Haus " 19, plus 12 digits makes 31.
    EXPECT_STREQ(g_uConfig.NickName, "Dach \"Süd\" ; Haus 123456789012"); // 31 bytes
    char nick[32] = {};
    // Reading the name back through the INI reader shows the quotes and the ';' survive, even
    // though the seed file uses ';' to start a trailing comment.
    read_ini_string("7_VDPSet", "NickName", nick, "");
    EXPECT_STREQ(nick, g_uConfig.NickName);
    EXPECT_STREQ(g_uConfig.RobotSn, "RB-0043");
    EXPECT_EQ(g_uConfig.GCMpush, 0);
    const std::string file = ini();
    EXPECT_NE(file.find("CallNumber=1234567\n"), std::string::npos) << file;
    // The robot serial goes under its own [Robot] section. Cutting at the line break keeps
    // "Sn=evil" from becoming a second line in the file.
    EXPECT_NE(file.find("[Robot]\nSn=RB-0043\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("evil"), std::string::npos) << file;
    EXPECT_NE(file.find("RegisterIP=0\n"), std::string::npos) << file;
    EXPECT_NE(file.find("TimeSync=1\n"), std::string::npos) << file;
    EXPECT_NE(file.find("GCMpush=0\n"), std::string::npos) << file;
    // The time is broadcast once, for the first change only.
    std::size_t broadcasts = 0;
    for (std::size_t at = out.find("Send Broadcast TimeSync"); at != std::string::npos;
         at = out.find("Send Broadcast TimeSync", at + 1))
        ++broadcasts;
    EXPECT_EQ(broadcasts, 1u) << out;
    // The log shows the CallNumber as received, before it was cut.
    EXPECT_NE(out.find("CallNumber=\"123456789\"\n"), std::string::npos) << out;
    // Registration settings write values but queue no records.
    EXPECT_TRUE(take_records().empty());

    // The document stays valid JSON with the quotes in the name.
    json_object *doc = json_tokener_parse(cms_rgx_document().c_str());
    ASSERT_NE(doc, nullptr);
    json_object_put(doc);
}

TEST_F(ConfigCommands, WrongTypesAndUnknownNamesChangeNothing)
{
    const std::string before = ini();
    // Each request is wrong in one way: no data, data not an object, an unknown or non-text
    // configName, content not an object, fields of the wrong type, a DHCP value of 2, a SubID too
    // large, an octet above 255, a line break in a DNS value, or a TimeSync that is not a number.
    const char *const requests[] = {
        R"({"action":"setConfig"})",
        R"({"action":"setConfig","data":"System"})",
        R"({"action":"setConfig","data":{"configName":"Other","content":{"Who":{"ID":"X"}}}})",
        R"({"action":"setConfig","data":{"configName":7,"content":{"Who":{"ID":"X"}}}})",
        R"({"action":"setConfig","data":{"configName":"System","content":"Who"}})",
        R"({"action":"setConfig","data":{"configName":"System","content":{"Who":{"ID":{"a":1},"SubID":"two",
            "DHCP":"yes","IP":17,"SubMask":"255.255.255.0.0","GateWay":["192.168.1.1"],"DnsServer":"1.1.1.1\nup x"}}}})",
        R"({"action":"setConfig","data":{"configName":"System","content":{"Who":{"DHCP":2,"SubID":99999999999}}}})",
        R"({"action":"setConfig","data":{"configName":"System","content":{"Community":{"DHCP":[1],"IP":"10.10.0.300"}}}})",
        R"({"action":"setConfig","data":{"configName":"RGX4000Param","content":{"Register":"1x","CallNumber":[1],
            "NickName":{"n":1},"RobotSn":true,"GCMpush":7,"Control":{"TimeSync":"x"}}}})",
        R"({"action":"setConfig","data":{"configName":"RGX4000Param","content":{"Control":{"TimeSync":""}}}})",
    };
    // Every refused request still replies 0.
    for (const char *r : requests)
        EXPECT_EQ(tcp(r), 0) << r;
    // The settings file must be byte-identical to the seed.
    EXPECT_EQ(ini(), before);
    EXPECT_TRUE(take_records().empty());
    EXPECT_STREQ(g_uConfig.GroupID, "A1001001");
    EXPECT_EQ(g_uConfig.SubID, 2);
    EXPECT_EQ(g_uConfig.HomeDhcp, 0);
    EXPECT_EQ(g_uConfig.CommunityDhcp, 1);
    EXPECT_EQ(g_uConfig.RegisterIP, 1);
    EXPECT_EQ(g_uConfig.TimeSync, 3);
    EXPECT_EQ(g_uConfig.GCMpush, 1);
    EXPECT_STREQ(g_uConfig.CallNumber, "1,2,3,4");
    EXPECT_STREQ(g_uConfig.NickName, "Sim Home");
    EXPECT_STREQ(g_uConfig.RobotSn, "RB-0042");
}

// config_text cuts a value to at most max bytes and stops at the first CR, LF or NUL. It never
// keeps part of a multi-byte UTF-8 sequence.
TEST_F(ConfigCommands, ConfigTextsKeepTheFileRules)
{
    const struct {
        std::string in;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"123456789", 7, "1234567"},
        {"ab\ncd", 10, "ab"},
        {"ab\rcd", 10, "ab"},
        {std::string("ab\0cd", 5), 10, "ab"},
        {"\xe5\xae\xb6\xe5\xae\xb6", 4, "\xe5\xae\xb6"}, // never half a character
        {"\xe5\xae\xb6", 2, ""},
        {"exact", 5, "exact"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(config_text(c.in, c.max), c.want) << c.in;
}

TEST_F(ConfigCommands, AdminAlarmAndMaintenanceRequests)
{
    // The first call replies 0. Once get_adminuid_tm lies 30 seconds ahead the reply is 31, and
    // the call after that replies 0 again.
    EXPECT_EQ(tcp(R"({"action":"getAdminUid"})"), 0);
    get_adminuid_tm = time(nullptr) + 30;
    EXPECT_EQ(tcp(R"({"action":"getAdminUid"})"), 31);
    EXPECT_EQ(tcp(R"({"action":"getAdminUid"})"), 0);
    // Across the three calls only one record, code 54 with 14 characters of text, is queued.
    std::vector<Rec> got = take_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 54);
    EXPECT_EQ(got[0].text.size(), 14u);

    EXPECT_EQ(tcp(R"({"action":"alarmEvent","data":{"AlarmNo":0,"name":"x"}})"), 0);
    EXPECT_EQ(tcp(R"({"action":"alarmEvent","data":{"AlarmNo":3}})"), 0);
    EXPECT_EQ(tcp(R"({"action":"alarmEvent"})"), 0);
    // Of the three alarm requests only one record, code 62, is queued.
    EXPECT_EQ(take_records(), (std::vector<Rec>{{62, 1, ""}}));

    // These actions reply 0 and queue nothing.
    for (const char *a : {"handsUP", "setIOTConfig"})
        EXPECT_EQ(tcp(std::string(R"({"action":")") + a + "\"}"), 0) << a;
    // fwUpdate only raises the chkupdate flag. It is cleared again afterwards so nothing else acts
    // on it.
    chkupdate = 0;
    EXPECT_EQ(tcp(R"({"action":"fwUpdate"})"), 0);
    EXPECT_EQ(chkupdate.load(), 1);
    chkupdate = 0;
    EXPECT_TRUE(take_records().empty());
}

TEST_F(ConfigCommands, SoftwareVersionsOfTrackedProgramsAreKept)
{
    // Returns true only when the stored version changes, so the identical second report gives
    // false.
    EXPECT_TRUE(software_version_update(R"({"action":"SWVersion","data":{"SoftName":"Robot","Version":"2.1"}})"));
    EXPECT_FALSE(software_version_update(R"({"action":"SWVersion","data":{"SoftName":"Robot","Version":"2.1"}})"));
    // data as a text holding the object
    EXPECT_TRUE(software_version_update(
        R"({"action":"SWVersion","data":"{\"SoftName\":\"WATCH_DOG\",\"Version\":\"7\\nx=1\"}"})"));
    // An untracked program name, a missing Version, a non-text Version and input that is not JSON
    // all give false and write nothing.
    EXPECT_FALSE(software_version_update(R"({"action":"SWVersion","data":{"SoftName":"Other","Version":"1"}})"));
    EXPECT_FALSE(software_version_update(R"({"action":"SWVersion","data":{"SoftName":"Robot"}})"));
    EXPECT_FALSE(software_version_update(R"({"action":"SWVersion","data":{"SoftName":"Robot","Version":3}})"));
    EXPECT_FALSE(software_version_update("not json"));
    const std::string file = ini();
    EXPECT_NE(file.find("[Robot]\nversion=2.1\n"), std::string::npos) << file;
    EXPECT_NE(file.find("[WATCH_DOG]\nversion=7\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("[Other]"), std::string::npos) << file;
    EXPECT_EQ(file.find("x=1"), std::string::npos) << file;
}

TEST_F(ConfigCommands, FactoryResetRestoresTheDatabaseAndTheSettings)
{
    // A database client that records its arguments and what it was fed.
    fs::create_directories(dir_ / "bin");
    write_all(dir_ / "bin" / "mysql", "#!/bin/sh\necho \"$*\" >> " + (dir_ / "mysql.calls").string() + "\ncat >> " +
                                          (dir_ / "mysql.input").string() + "\n");
    // Owner read, write and execute, so the shell can run it.
    fs::permissions(dir_ / "bin" / "mysql", fs::perms::owner_all);
    write_all(dir_ / "default.sql", "INSERT INTO t VALUES (1);\n");
    fs::create_directories(dir_ / "iotm_dat" / "sub");
    write_all(dir_ / "iotm_dat" / "sub" / "dev.json", "{}");
    const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // The script's folder is put first on PATH so it is found before any installed client.
    setenv("PATH", ((dir_ / "bin").string() + ":" + path).c_str(), 1);

    FactoryPaths paths;
    const std::string sql = (dir_ / "default.sql").string();
    const std::string iotm = (dir_ / "iotm_dat").string();
    // The paths point into strings that outlive the call.
    paths.sql_dump = sql.c_str();
    paths.iotm_data = iotm.c_str();
    paths.pause_scale = 0;
    cms_factory_reset_with(paths, false);
    // PATH is restored right after the reset so later tests run with the original search path.
    setenv("PATH", path.c_str(), 1);

    // The client is run twice with the same arguments and is fed the whole dump each time.
    EXPECT_EQ(read_all(dir_ / "mysql.calls"), "--user=root cms_mini\n--user=root cms_mini\n");
    EXPECT_EQ(read_all(dir_ / "mysql.input"), "INSERT INTO t VALUES (1);\nINSERT INTO t VALUES (1);\n");
    // The data folder is removed together with its subfolder and file.
    EXPECT_FALSE(fs::exists(dir_ / "iotm_dat"));
    EXPECT_STREQ(g_uConfig.GroupID, "Z0000001");
    EXPECT_EQ(g_uConfig.SubID, 1);
    EXPECT_STREQ(g_uConfig.CallNumber, "1,2,3,4");
    EXPECT_EQ(g_uConfig.RegisterIP, 0);
    const std::string file = ini();
    EXPECT_NE(file.find("GroupID=Z0000001\n"), std::string::npos) << file;
    EXPECT_NE(file.find("SubID=1\n"), std::string::npos) << file;
    EXPECT_NE(file.find("RegisterIP=0\n"), std::string::npos) << file;
}

// --- installing new interface settings -------------------------------------------------

constexpr char kInterfaces[] = "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
                               "    address 192.168.1.20\n    netmask 255.255.255.0\n    gateway 192.168.1.1\n"
                               "\nauto eth1\niface eth1 inet dhcp\n";

// Builds a record with only Dhcp and the four address texts set; everything else, the MAC
// included, stays zero.
LanInfo settings(int dhcp, const char *ip = "", const char *mask = "", const char *gw = "", const char *dns = "")
{
    LanInfo r{};
    r.Dhcp = static_cast<int16_t>(dhcp);
    set(r.Ip, ip);
    set(r.Mask, mask);
    set(r.Gateway, gw);
    set(r.Dns, dns);
    return r;
}

// Places a live interfaces file in a "network" subfolder so the backups and temporary files the
// installer makes can be listed.
class InstallLanSettings : public ConfigCommands {
protected:
    void SetUp() override
    {
        ConfigCommands::SetUp();
        fs::create_directories(dir_ / "network");
        live_ = dir_ / "network" / "interfaces";
        write_all(live_, kInterfaces);
        // Mode 0644 is set explicitly so the later permission check does not depend on the umask.
        chmod(live_.c_str(), 0644);
    }
    InstallResult install(const char *ifname, const LanInfo &r)
    {
        return install_lan_settings(ifname, r, live_.c_str());
    }
    // Names are sorted so the listing compares independently of directory order. Any stray
    // temporary file would show up here.
    std::vector<std::string> folder()
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_ / "network"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path live_;
};

// The cases run on the same file one after another. Each install leaves the previous content in
// "interfaces.bak" and keeps mode 0644. Stanza lines are written unindented with CRLF endings, and
// a DNS line appears only when one is given.
TEST_F(InstallLanSettings, EachLanStaticOrDhcpWithThePreviousFileKept)
{
    const struct {
        const char *ifname;
        LanInfo rec;
        const char *stanza;
    } cases[] = {
        {"eth0", settings(1), "iface eth0 inet dhcp\r\n"},
        {"eth0", settings(0, "192.168.1.30", "255.255.255.0", "192.168.1.254", "192.168.1.1"),
         "iface eth0 inet static\r\naddress 192.168.1.30\r\nnetmask 255.255.255.0\r\ngateway 192.168.1.254\r\n"
         "dns-nameservers 192.168.1.1\r\n"},
        {"eth1", settings(0, "10.10.0.21", "255.255.0.0"),
         "iface eth1 inet static\r\naddress 10.10.0.21\r\nnetmask 255.255.0.0\r\n"},
        {"eth1", settings(1), "iface eth1 inet dhcp\r\n"},
    };
    for (const auto &c : cases) {
        const std::string before = read_all(live_);
        EXPECT_EQ(install(c.ifname, c.rec), InstallResult::Installed) << c.stanza;
        const std::string after = read_all(live_);
        EXPECT_NE(after.find(c.stanza), std::string::npos) << after;
        EXPECT_EQ(read_all(live_.string() + ".bak"), before);
        EXPECT_EQ(folder(), (std::vector<std::string>{"interfaces", "interfaces.bak"}));
        EXPECT_EQ(fs::status(live_).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    // Settings the file already holds leave it (and its backup) alone.
    write_all(live_, "iface eth1 inet dhcp\r\n");
    const std::string bak = read_all(live_.string() + ".bak");
    EXPECT_EQ(install("eth1", settings(1)), InstallResult::Unchanged);
    EXPECT_EQ(read_all(live_.string() + ".bak"), bak);
}

// An unknown interface, an address that is not one, and a line break inside a value each give
// Failed. The live file, backup list and folder stay as they were.
TEST_F(InstallLanSettings, FailuresLeaveTheLiveFileAsItWas)
{
    const struct {
        const char *why;
        const char *ifname;
        LanInfo rec;
    } cases[] = {
        {"no such stanza", "eth2", settings(1)},
        {"not an address", "eth0", settings(0, "192.168.1.x")},
        {"a line break", "eth0", settings(0, "", "", "", "1.1.1.1\nup x")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(install(c.ifname, c.rec), InstallResult::Failed) << c.why;
        EXPECT_EQ(read_all(live_), kInterfaces) << c.why;
        EXPECT_EQ(folder(), (std::vector<std::string>{"interfaces"})) << c.why;
    }
    // A folder where no new file can be made (not run as root, which may write anyway).
    if (geteuid() != 0) {
        chmod((dir_ / "network").c_str(), 0555);
        EXPECT_EQ(install("eth0", settings(1)), InstallResult::Failed);
        chmod((dir_ / "network").c_str(), 0755);
        EXPECT_EQ(read_all(live_), kInterfaces);
    }
    // With no live file the install fails and creates no new one.
    fs::remove(live_);
    EXPECT_EQ(install("eth0", settings(1)), InstallResult::Failed);
    EXPECT_FALSE(fs::exists(live_));
}

} // namespace
