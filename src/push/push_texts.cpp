// The pieces every push message is made of: the list forms
// of the providers, the sorting of a household's phones into channels, the
// group ID, the alarm texts in both languages and the message serial.
// Pure functions, shared by the call push and all providers.
#include <cstdio>
#include <cstring>
#include <random>

#include "push/push_internal.h"

namespace {

// Each id goes through json_escape_append, with a comma before every id but the first; quoted
// wraps each one in double quotes. For example, {"a","b"} gives "a","b" when quoted and a,b when
// plain, and an empty vector gives an empty string.
std::string joined(const std::vector<std::string> &ids, bool quoted)
{
    std::string out;
    for (const std::string &id : ids) {
        if (!out.empty())
            out += ',';
        if (quoted)
            out += '"';
        json_escape_append(out, id);
        if (quoted)
            out += '"';
    }
    return out;
}

} // namespace

std::string json_quoted_list(const std::vector<std::string> &ids)
{
    return joined(ids, true);
}

std::string json_quoted_array(const std::vector<std::string> &ids)
{
    // An empty vector gives "[]".
    return "[" + joined(ids, true) + "]";
}

std::string json_plain_list(const std::vector<std::string> &ids)
{
    return joined(ids, false);
}

std::string jpush_audience(const std::vector<std::string> &ids)
{
    // For example, {"x","y"} gives {"registration_id":["x","y"]}.
    return "{\"registration_id\":[" + joined(ids, true) + "]}";
}

// Rows 0..last are read, capped at kPhoneRowsMax, so a negative last yields empty lists.
PushTargets sort_push_targets(const PhoneRows &rows, int last, bool alarm_member)
{
    PushTargets t;
    for (int i = 0; i <= last && i < kPhoneRowsMax; ++i) {
        const PhonePushTarget &r = rows[static_cast<std::size_t>(i)];
        const bool on = strcmp(r.State, "ON") == 0;
        const bool has_push = r.PushID[0] != '\0';
        const bool has_fcm = r.FCMID[0] != '\0';
        // A SysType 1 row always goes into baidu, whatever its state and even with an empty
        // PushID. It also goes into android and gcm when it is ON and has the matching ID.
        if (r.SysType == 1) {
            t.baidu.emplace_back(r.PushID);
            if (on && has_push)
                t.android.emplace_back(r.PushID);
            if (on && has_fcm)
                t.gcm.emplace_back(r.FCMID);
        } else if (r.SysType == 2 && on && has_push) {
            if (has_fcm && !alarm_member) {
                t.ios_notify.emplace_back(r.FCMID);
            } else if (!has_fcm || alarm_member) {
                // 32 characters or more are VoIP tokens, shorter ones JPush IDs.
                if (strlen(r.PushID) >= 32)
                    t.ios_voip.emplace_back(r.PushID);
                else
                    t.ios_jpush.emplace_back(r.PushID);
            }
        }
    }
    return t;
}

std::string_view group_id_of(const PhonePushTarget &first_row)
{
    // ID need not be terminated, so its length is bounded by the array. The returned view points
    // into first_row and is valid only while that row lives.
    const std::string_view id(first_row.ID, strnlen(first_row.ID, sizeof first_row.ID));
    const std::size_t cut = id.find('_');
    // For example, "ab_12" gives "ab". An ID without '_' gives an empty view.
    return cut == std::string_view::npos ? std::string_view() : id.substr(0, cut);
}

namespace {

struct AlarmText {
    int no;
    const char *simplified;
    const char *traditional;
};

constexpr AlarmText kAlarmTexts[] = {
    {10, "设备重启", "設備重啟"},
    {11, "门常开报警", "門常開報警"},
    {12, "门常开报警", "門常開報警"},
    {13, "门关闭正常", "門關閉正常"},
    {14, "门关闭正常", "門關閉正常"},
    {20, "布防", "布防"},
    {21, "撤防", "撤防"},
    {22, "报警触发", "報警觸發"},
    {23, "紧急压扣报警", "緊急壓扣報警"},
    {24, "防区3报警", "防區3報警"},
    {25, "防区4报警", "防區4報警"},
    {26, "防区5报警", "防區5報警"},
    {27, "防拆开关报警", "防拆開關報警"},
    {28, "防区6报警", "防區6報警"},
    {29, "防区7报警", "防區7報警"},
    {30, "防区8报警", "防區8報警"},
    {31, "防区9报警", "防區9報警"},
    {32, "电源断电", "電源斷電"},
    {33, "电池低压", "電池低壓"},
    {42, "胁迫开门", "脅迫開門"},
    {43, "火灾报警", "火災報警"},
    {44, "防区1报警", "防區1報警"},
    {45, "防区2报警", "防區2報警"},
    {47, "紧急压扣报警", "緊急壓扣報警"},
    {48, "报警音停止", "報警音停止"},
    {50, "巡逻正常", "巡邏正常"},
    {51, "巡逻报警", "巡邏報警"},
    {52, "巡逻提前", "巡邏提前"},
    {53, "巡逻延后", "巡邏延後"},
    {60, "扩充防区1报警", "擴充防區1報警"},
    {61, "扩充防区2报警", "擴充防區2報警"},
    {62, "扩充防区3报警", "擴充防區3報警"},
    {63, "扩充防区4报警", "擴充防區4報警"},
    {64, "扩充防区5报警", "擴充防區5報警"},
    {65, "扩充防区6报警", "擴充防區6報警"},
    {70, "门开通知", "門開通知"},
    {80, "设备断线报警", "設備斷線報警"},
    {81, "设备接线正常", "設備接線正常"},
};
// Fixes the table at 38 entries, so adding or removing a row means changing this count too.
static_assert(sizeof kAlarmTexts / sizeof kAlarmTexts[0] == 38);

constexpr int kNormalAlarms[] = {13, 14, 20, 21, 48, 50, 70, 81};

} // namespace

bool alarm_is_normal(int alarm_no)
{
    for (int n : kNormalAlarms)
        if (n == alarm_no)
            return true;
    return false;
}

const char *alarm_text(int alarm_no, bool traditional)
{
    for (const AlarmText &a : kAlarmTexts)
        if (a.no == alarm_no)
            return traditional ? a.traditional : a.simplified;
    // Unknown numbers give nullptr.
    return nullptr;
}

std::string alarm_title(int alarm_no, bool traditional, std::string_view nick, std::string_view group)
{
    std::string title;
    // With an unknown number the title is only "(nick-group)". Alarm 22 with nick "A" and group
    // "G" gives its text followed by "(A-G)".
    if (const char *text = alarm_text(alarm_no, traditional))
        title = text;
    title += "(";
    title += nick;
    title += "-";
    title += group;
    title += ")";
    return title;
}

unsigned push_serial()
{
    // Each thread seeds its own generator once from random_device, so callers on different threads
    // never share state.
    static thread_local std::minstd_rand rng(std::random_device{}());
    // The result runs from 1000000 (rng() == 0) up to 10000000 (rng() == 9000000).
    return static_cast<unsigned>(rng() % 9000001u + 1000000u);
}
