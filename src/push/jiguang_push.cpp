// The JPush family of push jobs (PushType 2), on the dispatcher thread. Each
// job looks the household's phones up, sorts them by channel and sends one
// message per channel: Android through the robot push server (or the JPush and
// GCM interfaces for alarms), iOS notification and VoIP tokens through the
// robot push server, iOS JPush IDs through the JPush interface.
// Every text placed in a message is escaped for JSON; curl gets its arguments
// as a vector, so no text reaches a shell.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/config.h"
#include "p2p/session_manager.h"
#include "push/push.h"
#include "push/push_internal.h"

namespace {

// The alarm members repeat their iOS JPush runs until the marker appears; a
// provider that never answers must not hold the queue for ever.
constexpr int kIosAlarmRuns = 5;
// Attempts per JPush or GCM command for non-alarm members, with kRunPause seconds between
// attempts. run_program_repeated stops early once the command's output holds the success marker.
constexpr int kRuns = 3;
constexpr int kRunPause = 2;

// One phone lookup shared by every send of a job. Only rows 0..last are filled.
struct Household {
    PhoneRows rows{};
    int last = -1;
    PushTargets targets;
    std::string id_member; ///< "\"ID\":\"<group>\"," or empty
    std::string uid;       ///< first 8 characters of the P2P UID, escaped
    // Taken from push_serial once per lookup and written into every Android message of the job
    // through serial_member.
    unsigned serial = 0;
    // Set when Brand is non-zero; it selects the traditional-Chinese texts.
    bool traditional = false;
};

// Looks the phones up; null when the lookup failed (the job ends).
std::unique_ptr<Household> look_up(const char *condition, bool alarm_member)
{
    auto h = std::make_unique<Household>();
    h->last = find_phone_pushid(condition, h->rows);
    printf("[***] %d\n", h->last);
    // A negative index means the lookup failed, and the job sends nothing.
    if (h->last < 0)
        return nullptr;
    // The alarm_member flag is passed to sort_push_targets, so the Android and iOS lists can
    // differ between alarm and other jobs.
    h->targets = sort_push_targets(h->rows, h->last, alarm_member);
    const std::string_view group = group_id_of(h->rows[0]);
    if (!group.empty())
        h->id_member = "\"ID\":\"" + json_escaped(group) + "\",";
    // Keeps at most the first 8 characters; a shorter UID is kept whole.
    h->uid = json_escaped(std::string_view(tutk_login_uid()).substr(0, 8));
    h->serial = push_serial();
    h->traditional = g_uConfig.Brand != 0;
    return h;
}

std::string household_title(const char *what)
{
    // NickName "A", GroupID "B" and what "Picture" give "A-B-Picture", escaped so that it can sit
    // inside quotes.
    return json_escaped(std::string(g_uConfig.NickName) + "-" + g_uConfig.GroupID + "-" + what);
}

std::string robot_envelope(const char *action, const std::vector<std::string> &tokens,
                           const std::string &title, const std::string &body, const std::string &extras,
                           const char *sound)
{
    // title, body and extras are inserted as given, so the caller escapes title and body and
    // passes extras as a JSON object. Only the tokens are quoted here.
    return std::string("{\"action\":\"") + action + "\",\"data\":{\"tokens\":" + json_quoted_array(tokens) +
           ",\"message\":{\"title\":\"" + title + "\",\"body\":\"" + body + "\"},\"extras\":" + extras +
           ",\"sound\":\"" + sound + "\"}}";
}

std::vector<std::string> jpush_command(const char *key, const char *secret, const std::string &body)
{
    // Each element becomes one argument of curl. The key and secret go as basic authentication
    // with -u, and the body as one -d argument, whatever it contains.
    return {"curl",
            "--insecure",
            "--connect-timeout",
            std::to_string(g_uConfig.PushTimeout),
            "-X",
            "POST",
            "-v",
            std::string("https://") + push_settings().jpush_host + "/v3/push",
            "-H",
            "Content-Type: application/json",
            "-u",
            std::string(key) + ":" + secret,
            "-d",
            body};
}

std::vector<std::string> gcm_command(const std::string &body)
{
    std::vector<std::string> argv = {"curl", "-v", "--connect-timeout",
                                     std::to_string(g_uConfig.PushTimeout)};
    // --cacert is added only when a certificate path is configured.
    if (push_settings().gcm_cacert[0] != '\0') {
        argv.emplace_back("--cacert");
        argv.push_back(push_settings().gcm_cacert);
    }
    // The AuthKey travels in the Authorization header, and the URL is the last argument.
    argv.insert(argv.end(), {"-X", "POST", "-H", "Authorization: key=" + std::string(g_uConfig.AuthKey), "-H",
                             "Content-Type: application/json", "-d", body,
                             std::string("https://") + push_settings().gcm_host + "/gcm/send"});
    return argv;
}

// What one member of the family sends.
struct Member {
    // Begins each log line of the member's messages.
    const char *log_prefix;
    std::string android_msg;
    std::string ios_extras;
    std::string title;
    std::string body;
    // The alarm members replace this with "alarm.wav" for alarms that are not normal.
    const char *sound = "default";
    bool alarm_member = false; ///< Android by the REST interfaces, no notification tokens
    bool ios_until_ok = false; ///< iOS JPush runs repeat until the marker (alarm members)
    // Prints the production body before it is sent (first alarm job only).
    bool print_production = false;
    // Logs a failed development-mode run (mail job only).
    bool log_dev_error = false;
    // Logs when the household has no iOS JPush ids.
    bool log_no_ios_jpush = false;
    // Printed when there are no Android ids; the call job sets its own text.
    const char *no_android = "push no target cellphone number\n";
};

void send_android(const Member &m, const Household &h)
{
    const PushTargets &t = h.targets;
    // Alarm members skip the robot server for Android. They post straight to the JPush and GCM
    // interfaces, each command tried up to kRuns times, and then pause one second before the iOS
    // sends.
    if (m.alarm_member) {
        if (!t.android.empty()) {
            const std::string body = "{\"platform\":\"all\",\"audience\":" + jpush_audience(t.android) +
                                     ",\"message\":{\"msg_content\":" + m.android_msg + "}}";
            printf("%s ANDROID JPUSH Push message =>\n%s\n", m.log_prefix, body.c_str());
            run_program_repeated(jpush_command(g_uConfig.ApiKey, g_uConfig.SecretKey, body), kJpushOk, kRuns,
                                 kRunPause);
        } else {
            printf("%s", m.no_android);
        }
        // GCM is used only when GCMpush is non-zero, for alarm and other members alike.
        if (g_uConfig.GCMpush != 0) {
            if (!t.gcm.empty()) {
                const std::string body = "{\"registration_ids\":[" + json_quoted_list(t.gcm) +
                                         "],\"data\":{\"value\":" + m.android_msg +
                                         "},\"priority\":\"high\"}";
                printf("%s ANDROID GCM Push message =>\n%s\n", m.log_prefix, body.c_str());
                run_program_repeated(gcm_command(body), kGcmOk, kRuns, kRunPause);
            } else {
                printf("GCM push no target cellphone number\n");
            }
        }
        sleep(1);
        return;
    }
    if (!t.android.empty()) {
        // The robot server takes the JPush ids as one quoted plain list, while GCM_PUSH gets a
        // JSON array.
        const std::string env = "{\"action\":\"JPUSH_PUSH\",\"data\":{\"tokens\":\"" +
                                json_plain_list(t.android) + "\",\"message\":" + m.android_msg + "}}";
        printf("%s ANDROID JPUSH Push message =>\n%s\n", m.log_prefix, env.c_str());
        iotm2robot(env.c_str());
    } else {
        printf("%s", m.no_android);
    }
    if (g_uConfig.GCMpush != 0) {
        if (!t.gcm.empty()) {
            const std::string env = "{\"action\":\"GCM_PUSH\",\"data\":{\"tokens\":[" +
                                    json_quoted_list(t.gcm) + "],\"message\":" + m.android_msg + "}}";
            printf("%s ANDROID GCM Push message =>\n%s\n", m.log_prefix, env.c_str());
            iotm2robot(env.c_str());
        } else {
            printf("GCM push no target cellphone number\n");
        }
    }
}

void send_ios_jpush(const Member &m, const Household &h)
{
    const PushTargets &t = h.targets;
    if (t.ios_jpush.empty()) {
        if (m.log_no_ios_jpush)
            printf("jiguang ios push no target cellphone number\n");
        return;
    }
    // Alarm members try each iOS JPush command up to 5 times, the others 3 times.
    const int runs = m.ios_until_ok ? kIosAlarmRuns : kRuns;
    // Every job sends twice, first with apns_production true and then false. The development send
    // happens even when the production one succeeded.
    for (const bool production : {true, false}) {
        const std::string body =
            "{\"platform\":\"ios\",\"audience\":" + jpush_audience(t.ios_jpush) +
            ",\"notification\":{\"ios\":{\"alert\":{\"title\":\"" + m.title + "\",\"body\":\"" + m.body +
            "\"},\"sound\":\"" + m.sound + "\",\"badge\":\"+1\",\"extras\":" + m.ios_extras +
            "}},\"options\":{\"time_to_live\":60,\"apns_production\":" + (production ? "true" : "false") +
            "}}";
        const auto argv = jpush_command(g_uConfig.iosApiKey, g_uConfig.iosSecretKey, body);
        if (production && m.print_production)
            printf("\n\nPush Production Message:\n%s\n\n", body.c_str());
        const int ok = run_program_repeated(argv, kJpushOk, runs, kRunPause);
        if (ok)
            printf(production ? "\nios jpush Production message push OK\n"
                              : "\nios jpush development message push OK\n");
        else if (!production && m.log_dev_error)
            printf("\njpush development message push Error(%d)\n", ok);
    }
}

void send_ios_robot(const Member &m, const Household &h)
{
    const PushTargets &t = h.targets;
    // VoIP tokens get APNS_PUSH for every member. Alarm members return before NOTIFICATION_PUSH.
    if (!t.ios_voip.empty()) {
        const std::string env =
            robot_envelope("APNS_PUSH", t.ios_voip, m.title, m.body, m.ios_extras, m.sound);
        printf("%s IOS APN Push message =>\n%s\n", m.log_prefix, env.c_str());
        iotm2robot(env.c_str());
    } else {
        printf("ios APN push no target cellphone number\n");
    }
    if (m.alarm_member)
        return;
    if (!t.ios_notify.empty()) {
        const std::string env =
            robot_envelope("NOTIFICATION_PUSH", t.ios_notify, m.title, m.body, m.ios_extras, m.sound);
        printf("%s IOS NOTIFICATION Push message =>\n%s\n", m.log_prefix, env.c_str());
        iotm2robot(env.c_str());
    } else {
        printf("ios notification push no target cellphone number\n");
    }
}

void send_member(const Member &m, const Household &h)
{
    // Android first, then iOS JPush, then the robot iOS sends. An empty list only logs and lets
    // the next step run.
    send_android(m, h);
    send_ios_jpush(m, h);
    send_ios_robot(m, h);
}

std::string serial_member(const Household &h)
{
    // UID "ABCDEFGH" and serial 7 give "UID":"ABCDEFGH","serial":"7". There is no trailing comma,
    // so callers put it last in the data object.
    return "\"UID\":\"" + h.uid + "\",\"serial\":\"" + std::to_string(h.serial) + "\"";
}

// The shared part of the two alarm members.
Member alarm_member_texts(int alarm_no, const Household &h, const char *log_prefix)
{
    // A normal alarm gets the routine-notice body, the default sound and action NORMAL. Any other
    // alarm gets alarm.wav, action ALARM and a simplified or traditional body.
    const bool normal = alarm_is_normal(alarm_no);
    Member m{};
    m.log_prefix = log_prefix;
    m.title = json_escaped(alarm_title(alarm_no, h.traditional, g_uConfig.NickName, g_uConfig.GroupID));
    m.body = normal ? "例行通知" : (h.traditional ? "發生報警" : "发生报警");
    m.sound = normal ? "default" : "alarm.wav";
    // For a non-normal alarm 12 with no group and uid "X" this gives
    // {"action":"ALARM","data":{"AlarmNo":"12","UID":"X"}}.
    m.ios_extras = std::string("{\"action\":\"") + (normal ? "NORMAL" : "ALARM") + "\",\"data\":{" +
                   h.id_member + "\"AlarmNo\":\"" + std::to_string(alarm_no) + "\",\"UID\":\"" + h.uid +
                   "\"}}";
    // Both alarm jobs get the longer run limit for their iOS JPush sends.
    m.ios_until_ok = true;
    return m;
}

} // namespace

int jiguang_newmessage_push(const char *text, const char *condition)
{
    const auto h = look_up(condition, false);
    if (!h)
        return 0;
    Member m{};
    m.log_prefix = "newMsg";
    m.android_msg =
        "{\"action\":\"newMsg\",\"data\":{\"Msg\":\"" + json_escaped(text) + "\"," + serial_member(*h) + "}}";
    m.ios_extras = "{\"action\":\"newMsg\",\"data\":{" + h->id_member + "\"UID\":\"" + h->uid + "\"}}";
    m.title = household_title("公告信息");
    m.body = json_escaped(text);
    send_member(m, *h);
    return 0;
}

int jiguang_mailinfo_push(const char *text, const char *condition)
{
    const auto h = look_up(condition, false);
    if (!h)
        return 0;
    int ol = 0;
    int rl = 0;
    int pk = 0;
    // Expects text such as "OL:3,RL:1,PK:2". On a partial match the fields read before the
    // mismatch keep their values and the rest stay 0: "OL:3" gives 3, 0, 0.
    if (sscanf(text, "OL:%d,RL:%d,PK:%d", &ol, &rl, &pk) != 3)
        printf("mail counts not understood: %s\n", text);
    Member m{};
    m.log_prefix = "MailInfo";
    m.android_msg = "{\"action\":\"userMailInfo\",\"data\":{\"MailInfo\":\"" + json_escaped(text) + "\"," +
                    serial_member(*h) + "}}";
    m.ios_extras = "{\"action\":\"userMailInfo\",\"data\":{" + h->id_member + "\"UID\":\"" + h->uid + "\"}}";
    m.title = household_title(h->traditional ? "掛號包裹" : "挂号包裹");
    // 160 bytes hold the fixed UTF-8 text plus three ints of any value, so snprintf does not cut
    // the body.
    char body[160];
    snprintf(body, sizeof body, "平信:%d封,掛號信:%d封,包裹:%d个", ol, rl, pk);
    m.body = body;
    m.log_dev_error = true;
    send_member(m, *h);
    return 0;
}

int jiguang_picture_push(const char *filename, const char *condition)
{
    const auto h = look_up(condition, false);
    if (!h)
        return 0;
    // Escaped once and used in both the Android message and the iOS extras.
    const std::string file = json_escaped(filename);
    Member m{};
    m.log_prefix = "Picture";
    m.android_msg = "{\"action\":\"picture\",\"data\":{" + h->id_member + "\"filename\":\"" + file + "\"," +
                    serial_member(*h) + "}}";
    m.ios_extras = "{\"action\":\"picture\",\"data\":{" + h->id_member + "\"filename\":\"" + file +
                   "\",\"UID\":\"" + h->uid + "\"}}";
    m.title = household_title("Picture");
    m.body = "PICTURE";
    send_member(m, *h);
    return 0;
}

int jiguang_alarm1_push(const char *text, const char *condition)
{
    const auto h = look_up(condition, false);
    if (!h)
        return 0;
    // The first three characters are the alarm number, the rest is the note.
    int alarm_no = 0;
    const char *p = text;
    // Reads at most three leading digits and stops at the first non-digit. The note still starts
    // at the fourth character: "012Door" gives 12 and "Door", and "7xyz" gives 7 and "z".
    for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; ++i, ++p)
        alarm_no = alarm_no * 10 + (*p - '0');
    const std::string_view whole(text);
    const std::string_view note = whole.size() > 3 ? whole.substr(3) : std::string_view();
    // Looked up without the alarm flag, so Android goes through the robot server and notification
    // tokens are used. The iOS JPush sends still get the alarm run limit.
    Member m = alarm_member_texts(alarm_no, *h, "Alarm");
    const bool normal = alarm_is_normal(alarm_no);
    m.android_msg = std::string("{\"action\":\"") + (normal ? "NORMAL" : "ALARM") + "\",\"data\":{" +
                    h->id_member + "\"AlarmNo\":\"" + std::to_string(alarm_no) + "\",\"note\":\"" +
                    json_escaped(note) + "\"," + serial_member(*h) + "}}";
    m.print_production = true;
    m.log_no_ios_jpush = true;
    send_member(m, *h);
    return 0;
}

int jiguang_alarm_push(int alarm_no, const char *condition)
{
    // Looked up with the alarm flag, the same flag that send_android and send_ios_robot test
    // through m.alarm_member.
    const auto h = look_up(condition, true);
    if (!h)
        return 0;
    Member m = alarm_member_texts(alarm_no, *h, "Alarm");
    const bool normal = alarm_is_normal(alarm_no);
    m.android_msg = std::string("{\"action\":\"") + (normal ? "NORMAL" : "ALARM") + "\",\"data\":{" +
                    h->id_member + "\"AlarmNo\":\"" + std::to_string(alarm_no) + "\"," + serial_member(*h) +
                    "}}";
    m.alarm_member = true;
    send_member(m, *h);
    return 0;
}

int jiguang_call_push(int mode, const char *condition)
{
    // Logs the lookup condition before the search.
    printf("type:%d, SQL cmd:\n%s\n", mode, condition);
    const auto h = look_up(condition, false);
    if (!h)
        return 0;
    Member m{};
    m.log_prefix = "Call";
    // The CALL data holds only the group id, if any, the UID and the serial.
    m.android_msg = "{\"action\":\"CALL\",\"data\":{" + h->id_member + serial_member(*h) + "}}";
    m.no_android = "Android push no target cellphone number\n";
    // iOS phones ring through the VoIP push of the call itself.
    send_android(m, *h);
    return 0;
}
