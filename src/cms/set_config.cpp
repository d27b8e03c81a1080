// "setConfig" from the CMS: the System settings (identity, both interfaces,
// static routes) and the registration settings. Runs on the event-loop thread
// under jason_mutex. Settings take effect in memory at once and are written to
// the configuration file key by key; new interface settings wait in the
// pending records for the CMS command thread, which installs them and reboots.
//
// Every member is checked for its type: a member of the wrong kind is ignored
// with a line, so a malformed request changes nothing it does not name
// correctly. Texts are cut the way the configuration file keeps them, so that
// memory and file never disagree.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "cms/cmd_queue.h"
#include "cms/config_commands.h"
#include "cms/config_commands_internal.h"
#include "core/config.h"
#include "core/lan_info.h"

namespace {

// Longest text kept for each setting, in bytes. config_text cuts values to these, so memory and
// file hold the same value.
constexpr std::size_t kGroupIdLen = 8;
constexpr std::size_t kAddressLen = 15;
constexpr std::size_t kRouteLen = 48;
constexpr std::size_t kCallNumberLen = 7;
constexpr std::size_t kNickNameLen = 31;
constexpr std::size_t kRobotSnLen = 23;
// An all-zero address counts as none: copy_if_address then leaves the pending field empty instead
// of copying it.
constexpr char kNoAddress[] = "0.0.0.0";

// Null for a missing key, and also for a null or non-object parent, so lookups can chain through
// absent parts of the request.
json_object *member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (obj == nullptr || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v))
        return nullptr;
    return v;
}

// Used only to print a member as it arrived, in plain form without escaped slashes.
const char *json_text(json_object *v)
{
    return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void ignored(const char *key, const char *why)
{
    printf("%s %s, ignored\n", key, why);
}

// A text member: a JSON string, or a number taken as its decimal text.
std::optional<std::string> text_of(json_object *obj, const char *key)
{
    json_object *v = member(obj, key);
    if (v == nullptr)
        return std::nullopt;
    switch (json_object_get_type(v)) {
    case json_type_string:
        // Taken with its length, so a zero byte inside the text is kept and can be refused later,
        // as take_address does.
        return std::string(json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v)));
    case json_type_int:
        // A number is accepted as text, so 300 becomes "300"; reals, booleans, objects and arrays
        // are refused.
        return std::to_string(json_object_get_int64(v));
    default:
        ignored(key, "is not a text");
        return std::nullopt;
    }
}

// An integer member: a JSON integer, or a text holding only a decimal number.
std::optional<int> int_of(json_object *obj, const char *key)
{
    json_object *v = member(obj, key);
    if (v == nullptr)
        return std::nullopt;
    long long n = 0;
    if (json_object_is_type(v, json_type_int)) {
        n = json_object_get_int64(v);
    } else if (json_object_is_type(v, json_type_string)) {
        const char *s = json_object_get_string(v);
        char *end = nullptr;
        // The whole text must be the number: "42" gives 42, while "", "42a" and "4 2" are refused.
        // strtoll skips leading blanks, so " 42" passes.
        n = strtoll(s, &end, 10);
        if (end == s || *end != '\0') {
            ignored(key, "is not a number");
            return std::nullopt;
        }
    } else {
        ignored(key, "is not a number");
        return std::nullopt;
    }
    // Values beyond 32 bits, such as 3000000000, are refused rather than wrapped.
    if (n < INT32_MIN || n > INT32_MAX) {
        ignored(key, "is out of range");
        return std::nullopt;
    }
    return static_cast<int>(n);
}

// A switch (0 or 1) such as DHCP, Register or GCMpush.
std::optional<int> switch_of(json_object *obj, const char *key, const char *print_fmt)
{
    std::optional<int> v = int_of(obj, key);
    if (!v)
        return std::nullopt;
    // Printed before the check, so DHCP=2 still shows on the console before it is ignored.
    printf(print_fmt, *v);
    if (*v != 0 && *v != 1) {
        ignored(key, "must be 0 or 1");
        return std::nullopt;
    }
    return v;
}

template <std::size_t N> void set_field(char (&field)[N], const std::string &value)
{
    // snprintf cuts to N-1 bytes and always terminates the field.
    snprintf(field, N, "%s", value.c_str());
}

void copy_if_address(char (&dst)[16], const char *src)
{
    if (strcmp(src, kNoAddress) != 0)
        snprintf(dst, sizeof dst, "%s", src);
}

// IP, SubMask, GateWay, DnsServer into the pending record. Each present,
// non-empty address counts as a network change; a text that is no IPv4
// address could not go into the interfaces file and is refused here.
bool take_address(json_object *obj, const char *key, const char *print_fmt, char (&dst)[16])
{
    std::optional<std::string> v = text_of(obj, key);
    // An absent or empty address is no change and leaves the pending field as it is.
    if (!v || v->empty())
        return false;
    printf(print_fmt, config_text(*v, 64).c_str());
    // Refused if longer than 15 bytes, if it holds a zero byte, or if it is not a dotted-quad IPv4
    // address (such as 1.2.3). The pending field then keeps what it had.
    if (v->size() > kAddressLen || strlen(v->c_str()) != v->size() || !is_ipv4_text(v->c_str())) {
        ignored(key, "is no IPv4 address");
        return false;
    }
    snprintf(dst, sizeof dst, "%s", v->c_str());
    return true;
}

void clear_addresses(LanInfo &r)
{
    r.Ip[0] = r.Mask[0] = r.Gateway[0] = r.Dns[0] = '\0';
}

void system_who(json_object *who, bool *network, CmsRecords *out)
{
    bool identity = false;
    // An ID of the wrong kind is reported by text_of and changes nothing.
    if (json_object *id = member(who, "ID")) {
        if (std::optional<std::string> v = text_of(who, "ID")) {
            printf("ID=%s\n", json_text(id));
            set_field(g_uConfig.GroupID, config_text(*v, kGroupIdLen));
            write_ini_string("7_VDPSet", "GroupID", g_uConfig.GroupID);
            identity = true;
        }
    }
    if (std::optional<int> v = int_of(who, "SubID")) {
        printf("SubID=%d\n", *v);
        g_uConfig.SubID = *v;
        write_ini_int("7_VDPSet", "SubID", *v);
        identity = true;
    }
    LanInfo pending = pending_lan(0);
    // The pending record keeps its other fields but starts with no addresses. Only addresses named
    // in this request, or copied below on a switch to static, get installed.
    clear_addresses(pending);
    // Only a real switch counts: a DHCP value equal to HomeDhcp changes nothing. Turning DHCP off
    // seeds the record with the interface's live addresses, which the request's own addresses
    // below then overwrite.
    if (std::optional<int> v = switch_of(who, "DHCP", "DHCP=%d\n"); v && *v != g_uConfig.HomeDhcp) {
        g_uConfig.HomeDhcp = *v;
        pending.Dhcp = static_cast<int16_t>(*v);
        if (*v == 0) {
            copy_if_address(pending.Ip, mylan[0].Ip);
            copy_if_address(pending.Mask, mylan[0].Mask);
            copy_if_address(pending.Gateway, mylan[0].Gateway);
        }
        *network = true;
    }
    *network |= take_address(who, "IP", "IP=%s\n", pending.Ip);
    *network |= take_address(who, "SubMask", "SubMask=%s\n", pending.Mask);
    *network |= take_address(who, "GateWay", "GateWay=%s\n", pending.Gateway);
    *network |= take_address(who, "DnsServer", "DnsServer=%s\n", pending.Dns);
    // The record is written back even when nothing changed. A network change then queues code 13
    // and an identity change code 7, in that order.
    set_pending_lan(0, pending);
    if (*network)
        out->push_back(cms_record(13, 0, 0));
    if (identity)
        out->push_back(cms_record(7, 0, 0));
}

// "Routing": an array of texts, or nothing is changed.
bool routing_texts(json_object *list)
{
    // The whole list is checked first, so one bad element leaves every route unchanged.
    if (!json_object_is_type(list, json_type_array)) {
        ignored("Routing", "is not a list");
        return false;
    }
    const std::size_t n = json_object_array_length(list);
    for (std::size_t k = 0; k < n; ++k) {
        if (!json_object_is_type(json_object_array_get_idx(list, k), json_type_string)) {
            ignored("Routing", "holds an element that is not a text");
            return false;
        }
    }
    return true;
}

void set_routing(json_object *list)
{
    printf("Routing=>\n");
    // All rows are emptied first, so no old route survives a shorter list.
    for (auto &row : router)
        row[0] = '\0';
    const std::size_t n = json_object_array_length(list);
    // Room for up to three digits and the terminator.
    char key[4];
    std::size_t k = 0;
    // Elements past ROUTER_ROWS are dropped. Each row is cut to 48 bytes and stored under key "1",
    // "2" and so on.
    for (; k < n && k < ROUTER_ROWS; ++k) {
        json_object *e = json_object_array_get_idx(list, k);
        const std::string row = config_text(
            std::string_view(json_object_get_string(e), static_cast<std::size_t>(json_object_get_string_len(e))),
            kRouteLen);
        set_field(router[k], row);
        snprintf(key, sizeof key, "%zu", k + 1);
        write_ini_string("Routing", key, router[k]);
        printf("====> [%s] [%s] %s\n", "Routing", key, router[k]);
    }
    // The remaining keys are written empty so the file forgets old routes too: a two-element list
    // writes keys 1 and 2 and empties the rest.
    for (; k < ROUTER_ROWS; ++k) {
        snprintf(key, sizeof key, "%zu", k + 1);
        write_ini_string("Routing", key, "");
        printf("====> [%s] [%s]\n", "Routing", key);
    }
}

void system_community(json_object *community, bool network, CmsRecords *out)
{
    // network arrives by value with the Who result, so a change to the home interface also queues
    // code 15 here.
    LanInfo pending = pending_lan(1);
    clear_addresses(pending);
    if (std::optional<int> v = switch_of(community, "DHCP", "DHCP=%d\n"); v && *v != g_uConfig.CommunityDhcp) {
        g_uConfig.CommunityDhcp = *v;
        pending.Dhcp = static_cast<int16_t>(*v);
        // Switching to static seeds only address and mask from the live interface; this record
        // gets no gateway or DNS here.
        if (*v == 0) {
            copy_if_address(pending.Ip, mylan[1].Ip);
            copy_if_address(pending.Mask, mylan[1].Mask);
        }
        network = true;
    }
    network |= take_address(community, "IP", "IP=%s\n", pending.Ip);
    network |= take_address(community, "SubMask", "SubMask=%s\n", pending.Mask);
    set_pending_lan(1, pending);
    bool routing = false;
    if (json_object *list = member(community, "Routing"); list != nullptr && routing_texts(list)) {
        set_routing(list);
        routing = true;
    }
    // Code 15 covers both new routes and any network change, and is pushed after the records of
    // system_who.
    if (routing || network)
        out->push_back(cms_record(15, 0, 0));
}

void set_system(json_object *content, CmsRecords *out)
{
    // Who must run before Community, because its network flag is passed on.
    bool network = false;
    if (json_object *who = member(content, "Who"))
        system_who(who, &network, out);
    if (json_object *community = member(content, "Community"))
        system_community(community, network, out);
}

// Writes a text setting when the cut value differs from the one in memory.
template <std::size_t N>
void set_text(char (&field)[N], const std::string &value, const char *section, const char *key)
{
    // Compares the cut value with the C text in field; an unchanged value writes nothing to the
    // file.
    if (value == field)
        return;
    set_field(field, value);
    write_ini_string(section, key, field);
}

void set_control(json_object *control)
{
    // These stay empty when the simulation addresses are absent, and the broadcast then carries
    // empty texts.
    std::string home;
    std::string community;
    if (std::optional<std::string> v = text_of(control, "SIMULATION_HIP")) {
        home = config_text(*v, kAddressLen);
        printf("SIMULATION_IP(Home)=%s\n", home.c_str());
    }
    if (std::optional<std::string> v = text_of(control, "SIMULATION_CIP")) {
        community = config_text(*v, kAddressLen);
        printf("SIMULATION_IP(Community)=%s\n", community.c_str());
    }
    // Only the presence of CMSIP matters: it asks for the broadcast of the two
    // simulation addresses as the building's CMS.
    if (json_object *cmsip = member(control, "CMSIP")) {
        printf("CMSIP=%s\n", json_text(cmsip));
        SendBroadcastCmsip(0, home.c_str(), community.c_str());
    }
    if (std::optional<std::string> v = text_of(control, "TimeSync")) {
        printf("TimeSync=%s\n", config_text(*v, 64).c_str());
        // Only the first character counts: "3" and "3x" give 3, and "12" gives 1. A changed value
        // is written, stored and broadcast.
        if (v->empty() || (*v)[0] < '0' || (*v)[0] > '9') {
            ignored("TimeSync", "does not begin with a digit");
        } else if (const int d = (*v)[0] - '0'; d != g_uConfig.TimeSync) {
            write_ini_int("7_VDPSet", "TimeSync", d);
            g_uConfig.TimeSync = static_cast<int16_t>(d);
            SendBroadcastTimeSync(0, d);
        }
    }
}

void set_registration(json_object *content)
{
    if (json_object *control = member(content, "Control"))
        set_control(control);
    // Register and GCMpush are written only when they differ from memory.
    if (std::optional<int> v = switch_of(content, "Register", "Register=%d\n"); v && *v != g_uConfig.RegisterIP) {
        write_ini_int("7_VDPSet", "RegisterIP", *v);
        g_uConfig.RegisterIP = static_cast<int16_t>(*v);
    }
    if (json_object *raw = member(content, "CallNumber")) {
        if (std::optional<std::string> v = text_of(content, "CallNumber")) {
            printf("CallNumber=%s\n", json_text(raw));
            // Cut to 7 bytes before the comparison, so a longer number that agrees in its first 7
            // bytes writes nothing.
            set_text(g_uConfig.CallNumber, config_text(*v, kCallNumberLen), "7_VDPSet", "CallNumber");
        }
    }
    if (std::optional<std::string> v = text_of(content, "NickName")) {
        printf("NickName=%s\n", config_text(*v, 64).c_str());
        set_text(g_uConfig.NickName, config_text(*v, kNickNameLen), "7_VDPSet", "NickName");
    }
    if (std::optional<std::string> v = text_of(content, "RobotSn")) {
        printf("RobotSn=%s\n", config_text(*v, 64).c_str());
        set_text(g_uConfig.RobotSn, config_text(*v, kRobotSnLen), "Robot", "Sn");
    }
    if (std::optional<int> v = switch_of(content, "GCMpush", "GCMpush=%d\n"); v && *v != g_uConfig.GCMpush) {
        write_ini_int("PushServer", "GCMpush", *v);
        g_uConfig.GCMpush = static_cast<int16_t>(*v);
    }
}

} // namespace

std::string config_text(std::string_view value, std::size_t max)
{
    // Cut at the first CR, LF or zero byte, so "ab\r\ncd" keeps "ab".
    value = value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));
    if (value.size() > max) {
        // Back off to the first byte of a character cut in two.
        std::size_t n = max;
        // With max 3, the bytes a b C3 A9 x start at n=3 on the continuation byte A9 and back off
        // to n=2. The result is "ab", not half of the two-byte character.
        while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80)
            --n;
        value = value.substr(0, n);
    }
    return std::string(value);
}

bool is_ipv4_text(const char *text)
{
    in_addr a{};
    // inet_pton accepts only four dotted decimal parts, so 1.2.3 and host names fail.
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1;
}

void setconfig_collect(json_object *root, CmsRecords *out)
{
    printf("Get setConfig\n");
    json_object *data = member(root, "data");
    if (data == nullptr)
        return;
    printf("data=%s\n\n", json_object_to_json_string(data));
    json_object *name = member(data, "configName");
    if (name == nullptr)
        return;
    const char *config_name = json_object_get_string(name);
    // Printed before the kind check; a configName that is not a text ends the request.
    printf("configName=%s\n", config_name);
    if (!json_object_is_type(name, json_type_string))
        return;
    json_object *content = member(data, "content");
    if (content == nullptr)
        return;
    // Unknown names are ignored. Only System produces records; RGX4000Param takes effect directly.
    if (strcmp(config_name, "System") == 0)
        set_system(content, out);
    else if (strcmp(config_name, "RGX4000Param") == 0)
        set_registration(content);
}

// Records are collected across the whole request and then queued in one pass; the result is always
// 0.
int setconfig(json_object *root)
{
    CmsRecords records;
    setconfig_collect(root, &records);
    queue_cms_records(records);
    return 0;
}

int queue_cms_records(const CmsRecords &records)
{
    int n = 0;
    // Sums what queue_cms_cmd returns, record by record, in collection order.
    for (const CmsRecord &r : records)
        n += queue_cms_cmd(r.code, r.sub, r.len, r.text);
    return n;
}
