// The push jobs against real peers on a loopback address of this test's own:
// the RezoZOZ emulator with a household's phones, the robot push server and
// the HTTPS/HTTP provider interfaces (tests/sandbox), reached through the real
// curl program and libcurl. What each peer received is read back from its log.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "push/push.h"
#include "push/push_internal.h"

// The process environment is passed to posix_spawnp, so the helper programs inherit the test's
// PATH and variables.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HUB_TEST_DATA comes from the build. The sandbox directory holds the peer scripts and the seed
// fixture that start() passes to them.
const std::string kSandbox = std::string(HUB_TEST_DATA) + "/sandbox";
// A 64-character token expected in the APNS envelopes. kVoip4 is a second one; only the alarm test
// expects both tokens together.
const std::string kVoip3(std::string("0123456789abcdef") + "0123456789abcdef" + "0123456789abcdef" +
                         "0123456789abcdef");
const std::string kVoip4(std::string("fedcba9876543210") + "fedcba9876543210" + "fedcba9876543210" +
                         "fedcba9876543210");

// Releases the json-c reference that json_tokener_parse handed out. Because Json is a shared_ptr,
// copies kept in vectors share one parsed tree, which is freed with the last copy.
struct JsonDeleter {
    void operator()(json_object *j) const { json_object_put(j); }
};
using Json = std::shared_ptr<json_object>;

// Unparsable text gives a Json holding null, which callers test with if (rec) or EXPECT_TRUE.
Json parse(const std::string &text)
{
    return Json(json_tokener_parse(text.c_str()), JsonDeleter());
}

// The value at a dotted path; strings as they are, other values as JSON.
std::string at(const Json &root, const std::string &path)
{
    // Walks a path such as "data.message.data.Msg" one key at a time. An array consumes a numeric
    // key as its index.
    json_object *cur = root.get();
    std::stringstream ss(path);
    std::string key;
    // The walk stops at the first key that is absent, leaving cur null.
    while (cur != nullptr && std::getline(ss, key, '.')) {
        json_object *next = nullptr;
        if (json_object_is_type(cur, json_type_array))
            next = json_object_array_get_idx(cur, std::stoul(key));
        else if (!json_object_object_get_ex(cur, key.c_str(), &next))
            next = nullptr;
        cur = next;
    }
    // A missing path returns a fixed marker text instead of crashing, so a failing EXPECT_EQ
    // prints something readable.
    if (cur == nullptr)
        return "<missing>";
    if (json_object_is_type(cur, json_type_string))
        return json_object_get_string(cur);
    // Arrays and objects are printed compactly with slashes unescaped. That is why expectations
    // can be written as ["fcm-android-1"] or as a one-line object.
    return json_object_to_json_string_ext(cur, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// A helper program started for one test and ended with it.
struct Peer {
    // Stays -1 when the pipe or spawn fails, and the destructor then leaves the process table
    // alone.
    pid_t pid = -1;
    std::string first_line;

    // The constructor runs argv[0] from PATH with its stdout on a pipe. It then blocks until the
    // peer prints its first line or closes stdout, so start() waits for each peer to announce
    // itself before using it.
    Peer(const std::vector<std::string> &argv)
    {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        // On pipe failure the constructor returns with no child and an empty first_line. The
        // "listening" or sscanf assertion in start() then reports it.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The write end becomes the child's stdout. The pipe was made with O_CLOEXEC, so the
        // original descriptors close at exec and only the duplicate remains open in the child.
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its write end. Otherwise a peer that exits without a newline would
        // leave the read loop waiting forever instead of seeing end of file.
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            first_line += c;
        close(fds[0]);
    }
    // Ends the peer with SIGTERM and reaps it, so no server outlives its test or keeps the address
    // and ports bound.
    ~Peer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // Copying is removed so that one process is signalled and waited for by exactly one owner.
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
};

class PushProviders : public ::testing::Test {
protected:
    // Brings up both peers, writes push.ini with their reported ports, and resets the global
    // gateway configuration. Passing failing adds --fail to the push servers.
    void start(bool failing = false)
    {
        // A loopback address of this process's own: tests run side by side.
        const unsigned p = static_cast<unsigned>(getpid());
        // The address is built from the pid. For example, pid 70000 (0x11170) gives
        // 127.(100+1).17.112, which is 127.101.17.112. A last byte of 0 is replaced by 1.
        addr_ = "127." + std::to_string(100 + (p >> 16) % 100) + "." + std::to_string((p >> 8) & 255) + "." +
                std::to_string((p & 255) == 0 ? 1 : p & 255);
        // One directory per pid. It is removed first so leftovers from an earlier process with the
        // same pid cannot be read as this test's logs.
        dir_ = fs::temp_directory_path() / ("push-unit-" + std::to_string(p));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        rezozoz_ = std::make_unique<Peer>(
            std::vector<std::string>{"python3", kSandbox + "/rezozoz.py", "--bind", addr_, "--seed",
                                     kSandbox + "/fixtures/rezozoz_push_seed.sql", "--log",
                                     (dir_ / "rezozoz.log").string()});
        // ASSERT inside this helper only returns from start(). The failure is still recorded, and
        // the first line is printed to show why.
        ASSERT_NE(rezozoz_->first_line.find("listening"), std::string::npos) << rezozoz_->first_line;
        // Port 0 lets the servers choose free ports. They report the ports they chose on their
        // first line, which is parsed below.
        std::vector<std::string> argv = {"python3",      kSandbox + "/push_servers.py",
                                         "--bind",       addr_,
                                         "--dir",        dir_.string(),
                                         "--https-port", "0",
                                         "--http-port",  "0",
                                         "--api-key",    "bd-key",
                                         "--secret-key", "bd-secret"};
        if (failing)
            argv.emplace_back("--fail");
        peers_ = std::make_unique<Peer>(argv);
        int robot = 0;
        int https = 0;
        int http = 0;
        // %*s skips the bound address. All three numbers must be read, or the ini would point at
        // wrong ports.
        ASSERT_EQ(sscanf(peers_->first_line.c_str(), "push servers on %*s robot %d https %d http %d", &robot,
                         &https, &http),
                  3)
            << peers_->first_line;
        {
            // The stream is scoped so the file is flushed and closed before push_settings_load
            // reads it. The jpush and gcm hosts share the HTTPS port, and baidu uses the HTTP
            // port.
            std::ofstream ini(dir_ / "push.ini");
            ini << "[jpush]\nhost=" << addr_ << ":" << https << "\n[gcm]\nhost=" << addr_ << ":" << https
                << "\ncacert=" << (dir_ / "push-cert.pem").string() << "\n[baidu]\nhost=" << addr_ << ":"
                << http << "\n";
        }
        push_settings_load((dir_ / "push.ini").c_str());
        // g_uConfig is global. Resetting it to defaults stops Brand, GCMpush or changed keys from
        // one test carrying into the next.
        g_uConfig = GatewayConfig{};
        // RezoZOZ and the robot push server are both reached at this test's own loopback address.
        snprintf(g_uConfig.RezoZozIP, sizeof g_uConfig.RezoZozIP, "%s", addr_.c_str());
        snprintf(g_uConfig.RobotIP, sizeof g_uConfig.RobotIP, "%s", addr_.c_str());
        // The household lookup is made for this group. The seeded phones are GW42_ rows, and one
        // test switches to an unknown group.
        snprintf(g_uConfig.GroupID, sizeof g_uConfig.GroupID, "GW42");
        snprintf(g_uConfig.NickName, sizeof g_uConfig.NickName, "Home");
        // Only the first eight characters of this UID appear in the pushed messages as UID
        // ("HUBUNIT0").
        snprintf(g_uConfig.ETutk_UID, sizeof g_uConfig.ETutk_UID, "HUBUNIT0000000000001");
        // These Android keys stay unused by the Baidu test until it replaces them. The iOS pair is
        // what the JPush iOS request carries as its Basic credentials.
        snprintf(g_uConfig.ApiKey, sizeof g_uConfig.ApiKey, "and-key");
        snprintf(g_uConfig.SecretKey, sizeof g_uConfig.SecretKey, "and-secret");
        snprintf(g_uConfig.iosApiKey, sizeof g_uConfig.iosApiKey, "ios-key");
        snprintf(g_uConfig.iosSecretKey, sizeof g_uConfig.iosSecretKey, "ios-secret");
        snprintf(g_uConfig.AuthKey, sizeof g_uConfig.AuthKey, "gcm-auth");
        g_uConfig.PushTimeout = 5;
        // GCMpush 1 enables the GCM channel. The queue test sets it to 0 and expects no GCM
        // traffic at all.
        g_uConfig.GCMpush = 1;
        g_uConfig.PushType = 2;
    }

    // The push servers are stopped first, then the emulator. Only then is the directory with both
    // logs and push.ini removed.
    void TearDown() override
    {
        peers_.reset();
        rezozoz_.reset();
        fs::remove_all(dir_);
    }

    // Waits until the peers have written down what they received: the log
    // stays the same for 300 ms (at most 10 s).
    void settle()
    {
        // The servers write their received requests to push.log, one JSON record per line.
        const fs::path log = dir_ / "push.log";
        std::uintmax_t last = 0;
        auto stable_since = std::chrono::steady_clock::now();
        const auto deadline = stable_since + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(log, ec);
            // A log that does not exist yet counts as size 0. If nothing is ever written, the loop
            // returns after about 300 ms instead of waiting the full 10 s.
            const std::uintmax_t now = ec ? 0 : size;
            // Any change in size restarts the 300 ms quiet window. The size is polled every 20 ms.
            if (now != last) {
                last = now;
                stable_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - stable_since > 300ms) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // Reads the whole log on each call, so it reflects everything written so far. Lines that do
    // not parse are skipped, and records are filtered by their peer member.
    std::vector<Json> records(const std::string &peer)
    {
        std::vector<Json> out;
        std::ifstream log(dir_ / "push.log");
        std::string line;
        while (std::getline(log, line)) {
            Json rec = parse(line);
            if (rec && at(rec, "peer") == peer)
                out.push_back(rec);
        }
        return out;
    }

    // Robot envelopes of one action, each parsed (a broken one fails the test).
    std::vector<Json> envelopes(const std::string &action)
    {
        std::vector<Json> out;
        // A robot record's text member is itself JSON: the envelope with action and data, which is
        // parsed a second time.
        for (const Json &r : records("robot")) {
            Json env = parse(at(r, "text"));
            EXPECT_TRUE(env) << at(r, "text");
            if (env && at(env, "action") == action)
                out.push_back(env);
        }
        return out;
    }

    // JPush requests of a platform, bodies parsed.
    std::vector<Json> jpush_bodies(const std::string &platform)
    {
        std::vector<Json> out;
        // The platform member tells JPush's iOS requests ("ios") apart from Android ones ("all").
        for (const Json &r : records("jpush")) {
            Json body = parse(at(r, "body"));
            EXPECT_TRUE(body) << at(r, "body");
            if (body && at(body, "platform") == platform)
                out.push_back(body);
        }
        return out;
    }

    std::string addr_;
    fs::path dir_;
    std::unique_ptr<Peer> rezozoz_;
    std::unique_ptr<Peer> peers_;
};

// The text mixes quotes, a newline, JSON punctuation and shell substitution forms. It must arrive
// byte for byte on every channel, and the marker file shows whether any part of it was run as a
// command.
TEST_F(PushProviders, NewMessageReachesEveryChannelWithItsTextIntact)
{
    start();
    const fs::path marker = dir_ / "shell-ran";
    const std::string text =
        "Door \"open\"\n$(touch " + marker.string() + ") & `touch " + marker.string() + "` ',\"x\":{}";
    jiguang_newmessage_push(text.c_str(), "");
    settle();

    const auto jpush = envelopes("JPUSH_PUSH");
    ASSERT_EQ(jpush.size(), 1u);
    // JPush tokens appear as one plain string, while GCM and APNS tokens appear as JSON arrays.
    EXPECT_EQ(at(jpush[0], "data.tokens"), "jpush-android-1");
    EXPECT_EQ(at(jpush[0], "data.message.action"), "newMsg");
    EXPECT_EQ(at(jpush[0], "data.message.data.Msg"), text);
    // The UID is cut to the first eight characters of ETutk_UID.
    EXPECT_EQ(at(jpush[0], "data.message.data.UID"), "HUBUNIT0");
    const auto gcm = envelopes("GCM_PUSH");
    ASSERT_EQ(gcm.size(), 1u);
    EXPECT_EQ(at(gcm[0], "data.tokens"), "[\"fcm-android-1\"]");
    // GCM carries exactly the same message object as JPush.
    EXPECT_EQ(at(gcm[0], "data.message"), at(jpush[0], "data.message"));

    const auto apns = envelopes("APNS_PUSH");
    ASSERT_EQ(apns.size(), 1u);
    EXPECT_EQ(at(apns[0], "data.tokens"), "[\"" + kVoip3 + "\"]");
    // The title is the NickName, then the GroupID, then a fixed announcement title. The message
    // text goes unchanged into the body.
    EXPECT_EQ(at(apns[0], "data.message.title"), "Home-GW42-公告信息");
    EXPECT_EQ(at(apns[0], "data.message.body"), text);
    EXPECT_EQ(at(apns[0], "data.extras"), R"({"action":"newMsg","data":{"ID":"GW42","UID":"HUBUNIT0"}})");
    const auto notes = envelopes("NOTIFICATION_PUSH");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(at(notes[0], "data.tokens"), "[\"apns-note-4\"]");

    // The iPhone with a JPush ID: production, then development.
    const auto ios = jpush_bodies("ios");
    // The one iPhone with a short JPush ID is sent two requests: production first, then
    // development.
    ASSERT_EQ(ios.size(), 2u);
    EXPECT_EQ(at(ios[0], "options.apns_production"), "true");
    EXPECT_EQ(at(ios[1], "options.apns_production"), "false");
    EXPECT_EQ(at(ios[0], "audience"), R"({"registration_id":["1a2b3c4d5e"]})");
    EXPECT_EQ(at(ios[0], "notification.ios.alert.body"), text);
    EXPECT_EQ(at(records("jpush")[0], "auth"), "Basic aW9zLWtleTppb3Mtc2VjcmV0"); // ios-key:ios-secret
    // The marker file does not exist, so neither substitution in the text was run.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PushProviders, MailCountsInTheBrandsLanguage)
{
    start();
    // Brand 1 switches the texts to the other script variant, as the traditional characters in the
    // title show.
    g_uConfig.Brand = 1;
    jiguang_mailinfo_push("OL:001,RL:002,PK:003", "");
    settle();
    const auto apns = envelopes("APNS_PUSH");
    ASSERT_EQ(apns.size(), 1u);
    EXPECT_EQ(at(apns[0], "data.message.title"), "Home-GW42-掛號包裹");
    // The counts in "OL:001,RL:002,PK:003" are read as numbers, so 001 becomes 1. JPush still
    // receives the raw MailInfo text.
    EXPECT_EQ(at(apns[0], "data.message.body"), "平信:1封,掛號信:2封,包裹:3个");
    EXPECT_EQ(at(apns[0], "data.extras.action"), "userMailInfo");
    const auto jpush = envelopes("JPUSH_PUSH");
    ASSERT_EQ(jpush.size(), 1u);
    EXPECT_EQ(at(jpush[0], "data.message.data.MailInfo"), "OL:001,RL:002,PK:003");
}

TEST_F(PushProviders, AlarmSeventyIsANormalNoticeThroughTheRestInterfaces)
{
    start();
    // Alarm 70 counts as a normal notice, so the action is NORMAL, not ALARM.
    jiguang_alarm_push(70, "");
    settle();
    // Android through the JPush and GCM interfaces themselves.
    const auto all = jpush_bodies("all");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(at(all[0], "audience"), R"({"registration_id":["jpush-android-1"]})");
    EXPECT_EQ(at(all[0], "message.msg_content.action"), "NORMAL");
    EXPECT_EQ(at(all[0], "message.msg_content.data.AlarmNo"), "70");
    EXPECT_EQ(at(all[0], "message.msg_content.data.ID"), "GW42");
    const auto gcm = records("gcm");
    ASSERT_EQ(gcm.size(), 1u);
    // GCM authenticates with "key=" followed by AuthKey.
    EXPECT_EQ(at(gcm[0], "auth"), "key=gcm-auth");
    const Json gcm_body = parse(at(gcm[0], "body"));
    EXPECT_EQ(at(gcm_body, "registration_ids"), "[\"fcm-android-1\"]");
    EXPECT_EQ(at(gcm_body, "priority"), "high");
    EXPECT_TRUE(envelopes("JPUSH_PUSH").empty());
    // iOS: both token phones as VoIP, no notification tokens.
    const auto apns = envelopes("APNS_PUSH");
    ASSERT_EQ(apns.size(), 1u);
    // Both 64-character tokens are sent together. In this alarm push, the phone that also has a
    // notification token is counted as VoIP.
    EXPECT_EQ(at(apns[0], "data.tokens"), "[\"" + kVoip3 + "\",\"" + kVoip4 + "\"]");
    EXPECT_EQ(at(apns[0], "data.message.title"), "门开通知(Home-GW42)");
    EXPECT_EQ(at(apns[0], "data.message.body"), "例行通知");
    // A normal notice uses the default sound. The non-normal alarm 99 below uses alarm.wav.
    EXPECT_EQ(at(apns[0], "data.sound"), "default");
    EXPECT_EQ(at(apns[0], "data.extras"),
              R"({"action":"NORMAL","data":{"ID":"GW42","AlarmNo":"70","UID":"HUBUNIT0"}})");
    EXPECT_TRUE(envelopes("NOTIFICATION_PUSH").empty());
    // The JPush iPhone still receives its production and development requests.
    EXPECT_EQ(jpush_bodies("ios").size(), 2u);
}

TEST_F(PushProviders, AnAlarmWithoutTextIsTitledByTheHouseholdAlone)
{
    start();
    g_uConfig.Brand = 1;
    jiguang_alarm_push(99, "");
    settle();
    const auto apns = envelopes("APNS_PUSH");
    ASSERT_EQ(apns.size(), 1u);
    // Alarm 99 has no alarm text, so only the household part "(Nick-Group)" remains as the title.
    EXPECT_EQ(at(apns[0], "data.message.title"), "(Home-GW42)");
    EXPECT_EQ(at(apns[0], "data.message.body"), "發生報警");
    EXPECT_EQ(at(apns[0], "data.sound"), "alarm.wav");
    EXPECT_EQ(at(apns[0], "data.extras.action"), "ALARM");
}

TEST_F(PushProviders, AlarmWithNoteThroughTheQueueWithoutGcm)
{
    start();
    g_uConfig.GCMpush = 0;
    // PushM_init starts the queue's worker. The job runs on another thread, so the results below
    // are polled for.
    ASSERT_EQ(PushM_init(), 0);
    push_settings_load((dir_ / "push.ini").c_str()); // start-up read the working directory's
    PushRequest req{};
    req.type = 5;
    // The first three characters carry the alarm number and the rest is a note. "070door left
    // open" gives AlarmNo 70 and the note "door left open".
    snprintf(req.text, sizeof req.text, "070door left open");
    SendPushMessage(&req);
    std::vector<Json> jpush;
    // Waits up to 200 rounds of 50 ms, which is 10 s, for the worker's JPush envelope.
    for (int i = 0; i < 200 && (jpush = envelopes("JPUSH_PUSH")).empty(); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(jpush.size(), 1u);
    EXPECT_EQ(at(jpush[0], "data.message.action"), "NORMAL");
    EXPECT_EQ(at(jpush[0], "data.message.data.AlarmNo"), "70");
    EXPECT_EQ(at(jpush[0], "data.message.data.note"), "door left open");
    std::vector<Json> notes;
    for (int i = 0; i < 200 && (notes = envelopes("NOTIFICATION_PUSH")).empty(); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(notes.size(), 1u);
    // Waiting for the log to settle makes the GCM checks below see everything the job wrote, not
    // just the part written so far.
    settle();
    EXPECT_EQ(at(notes[0], "data.message.title"), "门开通知(Home-GW42)");
    // With GCMpush 0 nothing goes to GCM, neither as a robot envelope nor as a direct request.
    EXPECT_TRUE(envelopes("GCM_PUSH").empty());
    EXPECT_TRUE(records("gcm").empty());
}

TEST_F(PushProviders, CurlRunsWithoutTheSuccessMarkerAreRepeatedThenGivenUp)
{
    // The failing servers answer without the success marker. Each curl run is therefore repeated
    // until its tries run out.
    start(true);
    jiguang_newmessage_push("hello", "");
    settle();
    // Three production runs, then three development runs.
    const auto ios = jpush_bodies("ios");
    ASSERT_EQ(ios.size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(at(ios[static_cast<std::size_t>(i)], "options.apns_production"), i < 3 ? "true" : "false");
    // The job went on to the robot channels.
    EXPECT_EQ(envelopes("APNS_PUSH").size(), 1u);
}

TEST_F(PushProviders, BaiduCallIsASignedForm)
{
    start();
    // These keys match the --api-key and --secret-key the push servers were started with, so the
    // signature is accepted.
    snprintf(g_uConfig.ApiKey, sizeof g_uConfig.ApiKey, "bd-key");
    snprintf(g_uConfig.SecretKey, sizeof g_uConfig.SecretKey, "bd-secret");
    baidu_call_push("ID='GW42_1' or ID='GW42_2'");
    settle();
    const auto baidu = records("baidu");
    ASSERT_EQ(baidu.size(), 1u);
    EXPECT_EQ(at(baidu[0], "sign_ok"), "true");
    // channel_ids holds the PushIDs of the two accounts named in the condition.
    EXPECT_EQ(at(baidu[0], "fields.channel_ids"), R"(["jpush-android-1","jpush-android-2"])");
    const Json msg = parse(at(baidu[0], "fields.msg"));
    EXPECT_EQ(at(msg, "title"), "CALL");
    EXPECT_EQ(at(msg, "description"), R"({"ID":"GW42"})");
    // A wrong secret gives a signature the interface refuses.
    snprintf(g_uConfig.SecretKey, sizeof g_uConfig.SecretKey, "other");
    baidu_alarm_push(99, "");
    settle();
    ASSERT_EQ(records("baidu").size(), 2u);
    EXPECT_EQ(at(records("baidu")[1], "sign_ok"), "false");
    EXPECT_EQ(at(parse(at(records("baidu")[1], "fields.msg")), "description"),
              R"({"ID":"GW42","AlarmNo":"99"})");
}

TEST_F(PushProviders, AnUnknownHouseholdEndsTheJobAfterThreeLookups)
{
    start();
    // No seeded phones belong to GW77, so every household lookup comes back empty.
    snprintf(g_uConfig.GroupID, sizeof g_uConfig.GroupID, "GW77");
    jiguang_newmessage_push("hello", "");
    settle();
    std::ifstream log(dir_ / "rezozoz.log");
    int lookups = 0;
    std::string line;
    while (std::getline(log, line))
        lookups += line.find("BETWEEN 'GW77_1' AND 'GW77_8'") != std::string::npos;
    EXPECT_EQ(lookups, 3);
    EXPECT_TRUE(records("robot").empty());
}

} // namespace
