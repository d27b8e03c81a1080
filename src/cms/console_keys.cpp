/*
 * Builds a fixed table of ten console keys, each bound to a lambda that queues CMS command records
 * carrying canned JSON or SQL text, or queries the RezoZOZ's device list or a device's IP
 * directly. cms_console_keys hands the table out as a span for the console to install at start-up.
 */
#include "cms/console_keys.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "cms/cmd_queue.h"
#include "cms/cms_internal.h"
#include "sip/vdp_device_lookup.h"

namespace {

// Free test data for the commands the console injects.
constexpr std::string_view kTestAlarm = R"({"ID":"A1001001","N":1})";
constexpr std::string_view kTestDevice =
    R"({"ID":"A1001001_3_250_1","IP":"10.10.0.30","Code":"3","SubCode":"250","NickName":"Door"})";
constexpr std::string_view kTestPhoneAccount = R"({"ID":"A1001001_1","SN":"TESTPHONE0001","FCM":""})";
constexpr std::string_view kTestDeviceId = R"({"ID": "aaa_bbb_cc2"})";
// Together with kAlarmList: the number of logged alarms, then the ten with the highest Ident,
// highest first.
constexpr std::string_view kAlarmCount =
    "Select COUNT(Ident) From system_device_alarm_log WHERE Ident IS NOT NULL";
constexpr std::string_view kAlarmList = "Select Ident,Code,SubCode,ID,SubID,AlarmNo,AlarmDateTime From "
                                        "system_device_alarm_log ORDER BY Ident DESC LIMIT 10";

// O starts the certificate checksum queries of the update work, a layer
// above this one: the daemon adds it to these keys.
constexpr std::array<ConsoleKey, 10> kKeys{{
    {'C',
     [] {
         printf("Get alarmEvent [%d]\n", 20);
         queue_cms_text(0x3E, 1, kTestAlarm);
     }},
    {'F', [] { queue_cms_cmd(0x0E, 1, 1); }},
    {'M', [] { queue_cms_text(0x31, 0, kTestDevice); }},
    {'N', [] { queue_cms_text(0x32, 0, kTestDeviceId); }},
    {'P', [] { queue_cms_cmd(0x29, 0, 1); }},
    {'Q',
     [] {
         // Q queues four records in this order: the test phone account, the code 0x28 command,
         // then the two SQL texts, count before list.
         queue_cms_text(0x2A, 0, kTestPhoneAccount);
         queue_cms_cmd(0x28, 0, 1);
         queue_cms_text(0x2C, 0, kAlarmCount);
         queue_cms_text(0x2C, 0, kAlarmList);
     }},
    {'R', [] { queue_cms_text(0x2A, 0, kTestPhoneAccount); }},
    {'S', [] { queue_cms_cmd(0x28, 0, 1); }},
    {'L', [] { get_system_device_list(cms_ip().data()); }},
    {'K',
     [] {
         // Sixteen bytes hold the longest dotted IPv4 text plus its NUL. The looked-up address is
         // not used after the call.
         char ip[16] = {};
         find_vdp_device_ip("A1001001_3_250_1", ip);
     }},
}};

} // namespace

std::span<const ConsoleKey> cms_console_keys()
{
    // The span refers to a namespace-scope constexpr array, so it stays valid for the whole run.
    return kKeys;
}
