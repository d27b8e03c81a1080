// The configuration file: creation, repair of older files, the record's cut fields, single-value
// reads and writes through the backup copy, version bookkeeping, and files that are damaged.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string CREATED = slurp(std::string(HUB_TEST_DATA) + "/unit/core/fixtures/hubcore_created.ini");

// Every test runs in a fresh directory, as the daemon runs in "/var/iot".
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_cwd_ = fs::current_path();
        char pattern[] = "/tmp/config_test_XXXXXX";
        dir_ = mkdtemp(pattern);
        fs::current_path(dir_);
        boot_ = (dir_ / "boot_hubcore.ini").string();
        hub_boot_ini_path = boot_.c_str();
        g_uConfig = GatewayConfig{};
        memset(router, 0, sizeof router);
    }
    void TearDown() override
    {
        hub_boot_ini_path = "/boot/hubcore.ini";
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }

    static void write(const fs::path &path, const std::string &content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string config() { return slurp("hubcore.ini"); }
    static bool has_line(const std::string &content, const std::string &line)
    {
        return ("\n" + content).find("\n" + line + "\n") != std::string::npos;
    }

    fs::path old_cwd_;
    fs::path dir_;
    std::string boot_;
};

// Counts the times "hubcore.ini" is put in place while `run` runs.
template <typename Fn> int count_saves(const fs::path &dir, Fn run)
{
    int fd = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    run();
    int saves = 0;
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            if (ev->len > 0 && strcmp(ev->name, "hubcore.ini") == 0)
                ++saves;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    close(fd);
    return saves;
}

TEST_F(ConfigFileTest, CreatesTheFileFromFactoryDefaults)
{
    write(boot_, "[7_VDPSet]\nBrand=1\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(ini_init(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Init hubcore.ini file\n"), std::string::npos);
    EXPECT_EQ(config(), CREATED);

    EXPECT_STREQ(g_uConfig.CmsIP, "127.0.0.1");
    EXPECT_STREQ(ini_cms_ip, "127.0.0.1");
    EXPECT_STREQ(g_uConfig.GroupID, "00000000");
    EXPECT_STREQ(g_uConfig.NickName, "IOT GateWay");
    EXPECT_STREQ(g_uConfig.iosProduction, "false");
    EXPECT_STREQ(g_uConfig.iosApiKey, "00000000000000000000a004");
    EXPECT_STREQ(g_uConfig.RobotIP, "");
    EXPECT_EQ(g_uConfig.SubID, 1);
    EXPECT_EQ(g_uConfig.P2PPacketSize, 1384);
    EXPECT_EQ(g_uConfig.PushType, 2);
    EXPECT_EQ(g_uConfig.PushTimeout, 16);
    EXPECT_EQ(g_uConfig.RegisterIP, 0);
    EXPECT_EQ(g_uConfig.FromPhoneVolume, 128);
    EXPECT_EQ(g_uConfig.FromDeviceVolume, 768);
    EXPECT_EQ(g_uConfig.iosFromPhoneVolume, 256);
    EXPECT_EQ(g_uConfig.iosFromDeviceVolume, 512);
    EXPECT_EQ(SyslogTarget.DebugLevel, -1);
    EXPECT_STREQ(SyslogTarget.SyslogServer, "192.0.2.10");
    // A new file does not look at the brand selector until the next start.
    EXPECT_EQ(g_uConfig.Brand, 0);

    fs::remove("hubcore.ini");
    write("hubcore.ini", "");
    ASSERT_EQ(ini_init(), 0);
    EXPECT_EQ(config(), CREATED) << "an empty file is created anew";
}

TEST_F(ConfigFileTest, SecondLoadAddsTheRobotKeysAndThirdChangesNothing)
{
    ASSERT_EQ(ini_init(), 0);
    int saves = count_saves(dir_, [] { ASSERT_EQ(ini_init(), 0); });
    EXPECT_EQ(saves, 2);
    std::string second = CREATED + "\n[Robot]\nSn=\nRobotIP=127.0.0.1\n";
    EXPECT_EQ(config(), second);
    EXPECT_STREQ(g_uConfig.RobotIP, "127.0.0.1");
    EXPECT_STREQ(hubc_fwupdate_sn, "");

    saves = count_saves(dir_, [] { ASSERT_EQ(ini_init(), 0); });
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(config(), second);
}

TEST_F(ConfigFileTest, RepairsAnOlderFileKeyByKey)
{
    const std::string old_file = "[7_VDPSet]\n"
                                 "Tutk_UID=ABCDEFGHIJKLMNOPQRST\n"
                                 "GroupID=12345678\n"
                                 "CmsIP=10.0.0.5\n"
                                 "\n"
                                 "[PushServer]\n"
                                 "PushType=1\n"
                                 "[Robot]\n"
                                 "Sn=R1\n"
                                 "RobotIP=10.0.0.9\n";
    write("hubcore.ini", old_file);
    int saves = count_saves(dir_, [] { ASSERT_EQ(ini_init(), 0); });
    std::string repaired = config();

    // Keys the file lacked and that are written back: each one saved on its own.
    const char *added[] = {
        "ETutk_UID=",
        "SubID=1",
        "RezoZozIP=127.0.0.1",
        "IotMIP=127.0.0.1",
        "P2PPacketSize=1384",
        "AVRecord=0",
        "CallNumber=1",
        "NickName=IOT Gateway",
        "MqttProxy=0 ; 0 - MQTT Proxy Disable, 1 - MQTT Proxy Enable",
        "GCMpush=0 ; 0 - GCM Disable, 1 - GCM Enable",
        "ApiKey=00000000000000000000a001",
        "SecretKey=00000000000000000000a002",
        "AuthKey=AIzaPLACEHOLDER_server_key-000000000000",
        "iosApiKey=",
        "iosSecretKey=",
        "PushTimeout=16 ; Sec",
        "iosProduction=false ; true:Production, false:development",
        "FromPhoneVolume=128 ; (512:100%)",
        "FromDeviceVolume=768 ; (512:100%)",
        "iosFromPhoneVolume=256 ; (512:100%)",
        "iosFromDeviceVolume=512 ; (512:100%)",
        "SyslogServer=192.0.2.10",
        "DebugLevel=-1",
        "LanMode=0 ; 0 - Internet, 1 - Intranet",
        "RegisterIP=1 ; 0 - 家網ip, 1 - 小區網ip",
    };
    for (const char *line : added)
        EXPECT_TRUE(has_line(repaired, line)) << line;
    EXPECT_EQ(saves, static_cast<int>(std::size(added)));
    // The ones given to memory only stay out of the file.
    for (const char *key :
         {"\nTimeSync=", "\nKEYPEMMD5=", "\nSERVICEPEMMD5=", "\nKEYNTPEMMD5=", "\nSERVICENTPEMMD5=",
          "\nTutk_Key=", "\nHubC=", "\nIotM=", "[Routing]", "[fwupdate]"})
        EXPECT_EQ(repaired.find(key), std::string::npos) << key;
    // New keys go to the end of their section, before the blank separator.
    EXPECT_NE(repaired.find("CmsIP=10.0.0.5\nETutk_UID=\n"), std::string::npos);
    EXPECT_NE(repaired.find("RegisterIP=1 ; 0 - 家網ip, 1 - 小區網ip\n\n[PushServer]\n"), std::string::npos);

    EXPECT_STREQ(g_uConfig.Tutk_UID, "ABCDEFGHIJKLMNOPQRST");
    EXPECT_STREQ(g_uConfig.NickName, "IOT Gateway");
    EXPECT_STREQ(g_uConfig.iosApiKey, "");
    EXPECT_STREQ(g_uConfig.RobotSn, "R1");
    EXPECT_EQ(g_uConfig.RegisterIP, 1);
    EXPECT_EQ(g_uConfig.PushType, 1);
    EXPECT_EQ(g_uConfig.PushTimeout, 16);
    EXPECT_EQ(g_uConfig.Tutk_Key, 0);
}

TEST_F(ConfigFileTest, ValuesAreCleanedAndCutToTheirFields)
{
    std::string long_text(80, 'x');
    write("hubcore.ini", "[7_VDPSet]\r\n"
                         "CmsIP= 10.1.2.3 ; central\r\n"
                         "NickName=\"A;B\"\r\n"
                         "RezoZozIP=" +
                             long_text +
                             "\r\n"
                             "CallNumber=" +
                             long_text +
                             "\r\n"
                             "GroupID=" +
                             long_text +
                             "\r\n"
                             "KEYPEMMD5=" +
                             long_text +
                             "\r\n"
                             "Tutk_UID=" +
                             long_text +
                             "\r\n"
                             "SubID=0x10\r\n"
                             "TimeSync=1\r\n"
                             "Tutk_Key=1\r\n"
                             "[PushServer]\r\n"
                             "SecretKey=" +
                             std::string(300, 's') +
                             "\r\n"
                             "iosProduction=true\r\n"
                             "[Syslog]\r\n"
                             "SyslogServer=" +
                             long_text +
                             "\r\n"
                             "[fwupdate]\r\n"
                             "HubC=" +
                             long_text +
                             "\r\n"
                             "[Routing]\r\n"
                             "1=10.1.0.0,255.255.0.0,192.168.2.1\r\n"
                             "2=" +
                             std::string(100, 'r') +
                             "\r\n"
                             "4=10.4.0.0,255.255.0.0,192.168.2.4\r\n");
    ASSERT_EQ(ini_init(), 0);
    EXPECT_STREQ(g_uConfig.CmsIP, "10.1.2.3");
    EXPECT_STREQ(ini_cms_ip, "10.1.2.3");
    EXPECT_STREQ(g_uConfig.NickName, "A;B");
    EXPECT_EQ(std::string(g_uConfig.RezoZozIP), long_text.substr(0, 15));
    EXPECT_EQ(std::string(g_uConfig.CallNumber), long_text.substr(0, 15));
    EXPECT_EQ(std::string(g_uConfig.GroupID), long_text.substr(0, 9));
    EXPECT_EQ(std::string(g_uConfig.KEYPEMMD5), long_text.substr(0, 33));
    EXPECT_EQ(std::string(g_uConfig.Tutk_UID), long_text.substr(0, 21));
    EXPECT_EQ(std::string(g_uConfig.SecretKey), std::string(63, 's'));
    EXPECT_EQ(std::string(SyslogTarget.SyslogServer), long_text.substr(0, 15));
    EXPECT_EQ(std::string(hubc_fwupdate_sn), long_text.substr(0, 15));
    EXPECT_STREQ(g_uConfig.iosProduction, "true");
    EXPECT_EQ(g_uConfig.SubID, 16);
    EXPECT_EQ(g_uConfig.TimeSync, 1);
    EXPECT_EQ(g_uConfig.Tutk_Key, 1);
    // Rows are read for "1", "2", ... up to the first missing key.
    EXPECT_STREQ(router[0], "10.1.0.0,255.255.0.0,192.168.2.1");
    EXPECT_EQ(std::string(router[1]), std::string(63, 'r'));
    for (int row = 2; row < ROUTER_ROWS; ++row)
        EXPECT_STREQ(router[row], "") << row;
}

TEST_F(ConfigFileTest, BrandComesFromTheBootFile)
{
    struct Case {
        const char *content; // null: no file
        int brand;
    } cases[] = {
        {nullptr, 0},
        {"[7_VDPSet]\nBrand=1\n", 1},
        {"[7_VDPSet]\nBrand=0\n", 0},
        {"[7_VDPSet]\r\nBrand=1\r\n", 1},
        {"[7_VDPSet]\nBrand=7\n", 0},
        {"[7_VDPSet]\nBrand=\n", 0},
    };
    ASSERT_EQ(ini_init(), 0);
    for (const Case &c : cases) {
        fs::remove(boot_);
        if (c.content != nullptr)
            write(boot_, c.content);
        g_uConfig.Brand = 5;
        ASSERT_EQ(ini_init(), 0);
        EXPECT_EQ(g_uConfig.Brand, c.brand) << (c.content ? c.content : "no file");
    }
}

TEST_F(ConfigFileTest, WriteReplacesOneValueThroughTheBackup)
{
    ASSERT_EQ(ini_init(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_ini_int("7_VDPSet", "LanMode", 1), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nContents copied from ./hubcore.ini to ./hubcore.bak\n"), std::string::npos);
    EXPECT_NE(out.find("\nDeleted file ./hubcore.ini successfully\n"), std::string::npos);
    EXPECT_NE(out.find("\nFile renamed from ./hubcore.bak to ./hubcore.ini successfully\n"),
              std::string::npos);

    std::string expect = CREATED;
    std::string old_line = "LanMode=0 ; 0 - Internet, 1 - Intranet\n";
    expect.replace(expect.find(old_line), old_line.size(), "LanMode=1\n");
    EXPECT_EQ(config(), expect);
    EXPECT_FALSE(fs::exists("hubcore.bak"));

    // New keys and sections are added.
    EXPECT_EQ(write_ini_string("fwupdate", "HubC", "SN-77"), 1);
    char sn[16];
    read_ini_string("fwupdate", "HubC", sn, "none");
    EXPECT_STREQ(sn, "SN-77");
    EXPECT_EQ(config(), expect + "[fwupdate]\nHubC=SN-77\n");
}

TEST_F(ConfigFileTest, WrittenValuesReadBackUnchanged)
{
    ASSERT_EQ(ini_init(), 0);
    struct Case {
        const char *value;
        const char *line;
    } cases[] = {
        {"plain", "NickName=plain"},     {"A;B", "NickName=\"A;B\""},       {"x#y", "NickName=\"x#y\""},
        {" lead", "NickName=\" lead\""}, {"trail ", "NickName=\"trail \""}, {"tab\t", "NickName=\"tab\t\""},
        {"a\"b;", "NickName=\"a\"b;\""}, {"\"q\"", "NickName=\"\"q\"\""},   {"", "NickName="},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(write_ini_string("7_VDPSet", "NickName", c.value), 1) << c.value;
        EXPECT_TRUE(has_line(config(), c.line)) << c.line << "\n" << config();
        char back[32] = "unset";
        read_ini_string("7_VDPSet", "NickName", back, "default");
        EXPECT_STREQ(back, c.value);
    }
    // Every other line is untouched by all those writes.
    std::string expect = CREATED;
    expect.replace(expect.find("NickName=IOT GateWay"), strlen("NickName=IOT GateWay"), "NickName=");
    EXPECT_EQ(config(), expect);

    // A line break cannot smuggle a section or key into the file.
    ASSERT_EQ(write_ini_string("7_VDPSet", "NickName", "evil\n[7_VDPSet]\nCmsIP=6.6.6.6"), 1);
    EXPECT_TRUE(has_line(config(), "NickName=evil"));
    EXPECT_EQ(config().find("6.6.6.6"), std::string::npos);
}

TEST_F(ConfigFileTest, DamagedFileLoadsAndKeepsEveryKeyWhenWritten)
{
    const std::string damaged = std::string("\x7f\x45\x4c\x46\x00\x01garbage\xff\xfe\n", 16) +
                                "[7_VDPSet]\r\n"
                                "CmsIP=10.9.9.9\r\n" +
                                std::string("Bin=a\x00z\n", 8) + "CmsIP=10.8.8.8\n" + std::string(600, '#') +
                                "\n"
                                "NickName=" +
                                std::string(400, 'n') +
                                "\n"
                                "[7_vdpset]\n"
                                "GroupID=dup\n"
                                "[Voip]\n"
                                "FromPhoneVolume=300";
    write("hubcore.ini", damaged);
    ASSERT_EQ(ini_init(), 0);
    EXPECT_STREQ(g_uConfig.CmsIP, "10.9.9.9");
    EXPECT_EQ(std::string(g_uConfig.NickName), std::string(31, 'n'));
    EXPECT_EQ(g_uConfig.FromPhoneVolume, 300);
    EXPECT_STREQ(g_uConfig.GroupID, "00000000") << "a repeated section is not searched";
    std::string repaired = config();
    // Repairs add lines; every line of the damaged file is still there.
    const std::string kept[] = {
        damaged.substr(0, 16),
        std::string("Bin=a\x00z\n", 8),
        "CmsIP=10.8.8.8\n" + std::string(600, '#') + "\nNickName=" + std::string(400, 'n') + "\n",
        "[7_vdpset]\nGroupID=dup\n[Voip]\nFromPhoneVolume=300",
    };
    for (const std::string &part : kept)
        EXPECT_NE(repaired.find(part), std::string::npos) << part;

    ASSERT_EQ(write_ini_string("7_VDPSet", "CmsIP", "10.7.7.7"), 1);
    std::string written = config();
    std::string expect = repaired;
    expect.replace(expect.find("CmsIP=10.9.9.9\r\n"), strlen("CmsIP=10.9.9.9\r\n"), "CmsIP=10.7.7.7\r\n");
    EXPECT_EQ(written, expect);
    EXPECT_FALSE(fs::exists("hubcore.bak"));
}

TEST_F(ConfigFileTest, FailedWriteLeavesTheOldFile)
{
    ASSERT_EQ(ini_init(), 0);
    const std::string before = config();
    testing::internal::CaptureStdout();

    // The backup cannot be made.
    fs::create_directories("hubcore.bak/blocker");
    EXPECT_EQ(write_ini_int("7_VDPSet", "LanMode", 1), -1);
    EXPECT_EQ(config(), before);
    fs::remove_all("hubcore.bak");

    // The INI writer cannot make its working copy.
    fs::create_directories("hubcore.ba~/blocker");
    EXPECT_EQ(write_ini_int("7_VDPSet", "LanMode", 1), 0);
    EXPECT_EQ(config(), before);
    EXPECT_FALSE(fs::exists("hubcore.bak"));
    fs::remove_all("hubcore.ba~");

    // The disk fills up while the new value is written (a file size limit stands in for it).
    signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = before.size() + 8;
    setrlimit(RLIMIT_FSIZE, &small);
    int rc = write_ini_string("7_VDPSet", "NickName", std::string(60, 'N').c_str());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(config(), before);
    EXPECT_FALSE(fs::exists("hubcore.bak"));

    // No file at all: nothing to copy.
    fs::remove("hubcore.ini");
    EXPECT_EQ(write_ini_int("7_VDPSet", "LanMode", 1), -1);
    EXPECT_FALSE(fs::exists("hubcore.ini"));
    testing::internal::GetCapturedStdout();
}

TEST_F(ConfigFileTest, WriterDirectoryWithoutPermissionLeavesTheOldFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root; the blocked-path cases cover this";
    ASSERT_EQ(ini_init(), 0);
    const std::string before = config();
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    int rc = write_ini_int("7_VDPSet", "LanMode", 1);
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(config(), before);
}

TEST_F(ConfigFileTest, ReadersAddMissingKeysAndRecreateAMissingFile)
{
    ASSERT_EQ(ini_init(), 0);
    int32_t number = 0;
    EXPECT_EQ(read_ini_int("Extra", "Count", &number, 42), 0);
    EXPECT_EQ(number, 42);
    char text[8] = "";
    EXPECT_EQ(read_ini_string("Extra", "Name", text, "a long default"), 0);
    EXPECT_STREQ(text, "a long ");
    EXPECT_EQ(config(), CREATED + "\n[Extra]\nCount=42\nName=a long default\n");

    number = 0;
    EXPECT_EQ(read_ini_int("7_VDPSet", "P2PPacketSize", &number, 1), 0);
    EXPECT_EQ(number, 1384);

    fs::remove("hubcore.ini");
    number = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_ini_int("7_VDPSet", "P2PPacketSize", &number, 1), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Init hubcore.ini file"), std::string::npos);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(config(), CREATED);
}

TEST_F(ConfigFileTest, BackupLeftByAnInterruptedWriteIsRestored)
{
    const std::string saved = "[7_VDPSet]\nCmsIP=10.2.2.2\n";
    write("hubcore.bak", saved);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ini_init(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Init hubcore.ini file"), std::string::npos);
    EXPECT_STREQ(g_uConfig.CmsIP, "10.2.2.2");
    EXPECT_EQ(config().substr(0, saved.size()), saved);
    EXPECT_FALSE(fs::exists("hubcore.bak"));
}

TEST_F(ConfigFileTest, VersionBookkeeping)
{
    ASSERT_EQ(ini_init(), 0);
    check_version();
    EXPECT_NE(config().find("\n[HUBC_CFG]\nversion=1.2.00\ntime=20200728-170602\n"), std::string::npos);

    ASSERT_EQ(write_ini_string("HUBC_CFG", "version", "1.1.00"), 1);
    ASSERT_EQ(write_ini_string("HUBC_CFG", "time", "20190101-000000"), 1);
    check_version();
    EXPECT_NE(config().find("\n[HUBC_CFG]\nversion=1.2.00\ntime=20200728-170602\n"), std::string::npos);

    const std::string settled = config();
    int saves = count_saves(dir_, [] { check_version(); });
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(config(), settled);
}

TEST_F(ConfigFileTest, AutoUpdateVersionRoundTrip)
{
    ASSERT_EQ(ini_init(), 0);
    char version[32];
    read_auto_update_version(version);
    EXPECT_STREQ(version, "0.0.00_20170101");
    EXPECT_NE(config().find("\n[UPDATE_CFG]\nversion=0.0.00\ntime=20170101-000000\n"), std::string::npos);

    EXPECT_EQ(write_auto_update_version("1.3.05_20210304"), 1);
    read_auto_update_version(version);
    EXPECT_STREQ(version, "1.3.05_20210304");
    EXPECT_NE(config().find("\n[UPDATE_CFG]\nversion=1.3.05\ntime=20210304\n"), std::string::npos);
}

TEST_F(ConfigFileTest, IotManagerVersionForms)
{
    struct Case {
        const char *content; // null: no file
        const char *version;
    } cases[] = {
        {nullptr, ""},
        {"[IOTM_CNFG]\nversion=2.0.01\ntime=20200101-101010\n", "2.0.01-20200101-101010"},
        {"[IOTM_CNFG]\r\nversion=2.0.01\r\ntime=20200101-101010\r\n", "2.0.01-20200101-101010"},
        {"[IOTM_CNFG]\nversion=2.0.01\n", "2.0.01"},
        {"[IOTM_CNFG]\ntime=20200101-101010\n", ""},
        {"[Other]\nversion=9\n", ""},
    };
    for (const Case &c : cases) {
        fs::remove("iotm.ini");
        if (c.content != nullptr)
            write("iotm.ini", c.content);
        char version[64] = "unset";
        EXPECT_EQ(read_iotm_version(version), 0);
        EXPECT_STREQ(version, c.version) << (c.content ? c.content : "no file");
    }
    char small[5];
    write("iotm.ini", "[IOTM_CNFG]\nversion=2.0.01\ntime=20200101-101010\n");
    read_iotm_version(small);
    EXPECT_STREQ(small, "2.0.");
}

// Writers on several threads and readers that must never catch the file between the delete and
// the rename: a reader that did would recreate the file and lose every value.
class ConfigFileConcurrencyTest : public ConfigFileTest {};

TEST_F(ConfigFileConcurrencyTest, ReadersNeverSeeTheFileMissing)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(ini_init(), 0);
    constexpr int WRITES = 40;
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([w] {
            std::string key = "Writer" + std::to_string(w);
            for (int i = 1; i <= WRITES; ++i)
                write_ini_int("Stress", key.c_str(), i);
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([] {
            for (int i = 0; i < WRITES * 2; ++i) {
                int32_t size = 0;
                read_ini_int("7_VDPSet", "P2PPacketSize", &size, 0);
                EXPECT_EQ(size, 1384);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Init hubcore.ini file", 1), std::string::npos);
    std::string content = config();
    EXPECT_TRUE(has_line(content, "Writer0=" + std::to_string(WRITES)));
    EXPECT_TRUE(has_line(content, "Writer1=" + std::to_string(WRITES)));
    EXPECT_EQ(content.substr(0, CREATED.size()), CREATED);
}

} // namespace
