// The configuration record and its start-up load: creates "hubcore.ini" with factory defaults,
// repairs an older file key by key, and fills `g_uConfig` and its companions. Runs on the main
// thread at start-up, and again on any thread whose read finds the file gone.
#include "core/config.h"

#include <mutex>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/config_internal.h"
#include "core/factory_defaults.h"
#include "core/file_ops.h"
#include "core/ini_document.h"

// The record is a global, so it starts zeroed. The network fields (HomeDhcp through
// CommunityGateway) never come from this file, and clear_file_fields carries them over when the
// file's fields are reset.
GatewayConfig g_uConfig;
// Sock is -1 so that the remote log starts off. DebugLevel and SyslogServer are filled from
// section "Syslog" by load_keys or by the created values.
SyslogTargetInfo SyslogTarget = {-1, {}, 0, {}};
char router[ROUTER_ROWS][ROUTER_ROW_SIZE];
char hubc_fwupdate_sn[16];
char iotm_fwupdate_sn[16];
char ini_cms_ip[16];
// ini_init locks this mutex itself, and std::mutex is not recursive. So ini_init must never be
// called by a thread that already holds it; the readers in config_access release it before falling
// back to ini_init.
std::mutex ini_mutex;
// Read only by read_brand, after the main file has been loaded and the lock released.
const char *hub_boot_ini_path = "/boot/hubcore.ini";

namespace {

using DocPtr = std::unique_ptr<IniDocument, IniDocumentFree>;
using Apply = void (*)(std::string_view value);

// The stored length is bounded by the smaller of N and cut, less one for the NUL. For example,
// CmsIP is char[32] but is set with cut 16, so at most 15 characters land in it.
template <std::size_t N> void set_text(char (&dst)[N], std::string_view value, std::size_t cut = N)
{
    copy_cut(dst, cut < N ? cut : N, value);
}

// Integers are read as the document reads them: with base detection.
long to_long(std::string_view value)
{
    // strtol needs a NUL-terminated string and a string_view need not end in one, hence the copy.
    // Base 0 reads "0x10" as 16 and "010" as 8; text with no leading number gives 0.
    std::string text(value);
    return strtol(text.c_str(), nullptr, 0);
}

// Addresses and the call number take at most 15 characters although some fields are wider.
constexpr std::size_t ADDRESS_CUT = 16;

// Comments written behind the values of some keys.
#define LAN_MODE_NOTE " ; 0 - Internet, 1 - Intranet"
// The comment text is written into the file after the value; only the part before ';' reaches
// memory.
#define REGISTER_IP_NOTE " ; 0 - 家網ip, 1 - 小區網ip"
#define MQTT_PROXY_NOTE " ; 0 - MQTT Proxy Disable, 1 - MQTT Proxy Enable"
#define PUSH_TYPE_NOTE " ; 0 - baidu, 1 - Google FCM, 2 - 極光"
#define IOS_PRODUCTION_NOTE " ; true:Production, false:development"
#define GCM_PUSH_NOTE " ; 0 - GCM Disable, 1 - GCM Enable"
#define VOLUME_NOTE " ; (512:100%)"

// Where each key's value goes in memory.
const Apply APPLY_TUTK_UID = [](std::string_view v) { set_text(g_uConfig.Tutk_UID, v); };
const Apply APPLY_ETUTK_UID = [](std::string_view v) { set_text(g_uConfig.ETutk_UID, v); };
// The long from to_long is narrowed to the field's width.
const Apply APPLY_SUB_ID = [](std::string_view v) { g_uConfig.SubID = static_cast<int32_t>(to_long(v)); };
const Apply APPLY_GROUP_ID = [](std::string_view v) { set_text(g_uConfig.GroupID, v); };
// The value is kept twice. The record's field takes at most 15 characters, and ini_cms_ip
// (char[16]) also takes at most 15, so both copies agree.
const Apply APPLY_CMS_IP = [](std::string_view v) {
    set_text(g_uConfig.CmsIP, v, ADDRESS_CUT);
    set_text(ini_cms_ip, v);
};
const Apply APPLY_REZOZOZ_IP = [](std::string_view v) { set_text(g_uConfig.RezoZozIP, v, ADDRESS_CUT); };
const Apply APPLY_IOTM_IP = [](std::string_view v) { set_text(g_uConfig.IotMIP, v, ADDRESS_CUT); };
// Conversion to uint16_t is modular: "70000" is stored as 4464, and "-1" as 65535.
const Apply APPLY_P2P_PACKET_SIZE = [](std::string_view v) {
    g_uConfig.P2PPacketSize = static_cast<uint16_t>(to_long(v));
};
const Apply APPLY_AV_RECORD = [](std::string_view v) {
    g_uConfig.AVRecord = static_cast<uint16_t>(to_long(v));
};
const Apply APPLY_LAN_MODE = [](std::string_view v) { g_uConfig.LanMode = static_cast<int16_t>(to_long(v)); };
const Apply APPLY_REGISTER_IP = [](std::string_view v) {
    g_uConfig.RegisterIP = static_cast<int16_t>(to_long(v));
};
const Apply APPLY_CALL_NUMBER = [](std::string_view v) { set_text(g_uConfig.CallNumber, v, ADDRESS_CUT); };
const Apply APPLY_NICK_NAME = [](std::string_view v) { set_text(g_uConfig.NickName, v); };
const Apply APPLY_MQTT_PROXY = [](std::string_view v) {
    g_uConfig.MqttProxy = static_cast<int16_t>(to_long(v));
};
const Apply APPLY_KEY_PEM = [](std::string_view v) { set_text(g_uConfig.KEYPEMMD5, v); };
const Apply APPLY_SERVICE_PEM = [](std::string_view v) { set_text(g_uConfig.SERVICEPEMMD5, v); };
const Apply APPLY_KEY_NT_PEM = [](std::string_view v) { set_text(g_uConfig.KEYNTPEMMD5, v); };
const Apply APPLY_SERVICE_NT_PEM = [](std::string_view v) { set_text(g_uConfig.SERVICENTPEMMD5, v); };
const Apply APPLY_TIME_SYNC = [](std::string_view v) {
    g_uConfig.TimeSync = static_cast<int16_t>(to_long(v));
};
const Apply APPLY_TUTK_KEY = [](std::string_view v) {
    g_uConfig.Tutk_Key = static_cast<int16_t>(to_long(v));
};
const Apply APPLY_PUSH_TYPE = [](std::string_view v) {
    g_uConfig.PushType = static_cast<int16_t>(to_long(v));
};
const Apply APPLY_API_KEY = [](std::string_view v) { set_text(g_uConfig.ApiKey, v); };
const Apply APPLY_SECRET_KEY = [](std::string_view v) { set_text(g_uConfig.SecretKey, v); };
const Apply APPLY_AUTH_KEY = [](std::string_view v) { set_text(g_uConfig.AuthKey, v); };
const Apply APPLY_IOS_API_KEY = [](std::string_view v) { set_text(g_uConfig.iosApiKey, v); };
const Apply APPLY_IOS_SECRET_KEY = [](std::string_view v) { set_text(g_uConfig.iosSecretKey, v); };
const Apply APPLY_PUSH_TIMEOUT = [](std::string_view v) {
    g_uConfig.PushTimeout = static_cast<int16_t>(to_long(v));
};
const Apply APPLY_IOS_PRODUCTION = [](std::string_view v) { set_text(g_uConfig.iosProduction, v); };
const Apply APPLY_GCM_PUSH = [](std::string_view v) { g_uConfig.GCMpush = static_cast<int16_t>(to_long(v)); };
const Apply APPLY_FROM_PHONE = [](std::string_view v) {
    g_uConfig.FromPhoneVolume = static_cast<int16_t>(to_long(v));
};
const Apply APPLY_FROM_DEVICE = [](std::string_view v) {
    g_uConfig.FromDeviceVolume = static_cast<int16_t>(to_long(v));
};
const Apply APPLY_IOS_FROM_PHONE = [](std::string_view v) {
    g_uConfig.iosFromPhoneVolume = static_cast<int16_t>(to_long(v));
};
const Apply APPLY_IOS_FROM_DEVICE = [](std::string_view v) {
    g_uConfig.iosFromDeviceVolume = static_cast<int16_t>(to_long(v));
};
const Apply APPLY_DEBUG_LEVEL = [](std::string_view v) {
    SyslogTarget.DebugLevel = static_cast<int32_t>(to_long(v));
};
const Apply APPLY_SYSLOG_SERVER = [](std::string_view v) { set_text(SyslogTarget.SyslogServer, v); };
const Apply APPLY_HUBC_SN = [](std::string_view v) { set_text(hubc_fwupdate_sn, v); };
const Apply APPLY_IOTM_SN = [](std::string_view v) { set_text(iotm_fwupdate_sn, v); };
const Apply APPLY_ROBOT_SN = [](std::string_view v) { set_text(g_uConfig.RobotSn, v); };
const Apply APPLY_ROBOT_IP = [](std::string_view v) { set_text(g_uConfig.RobotIP, v); };

// A key of a new file: its text as written (value and comment) and where the value goes.
struct CreatedKey {
    // Section and key, both as written into the new file.
    const char *section;
    const char *key;
    // Value plus optional "; comment", passed to the writer through "%s" so that a '%' (as in
    // VOLUME_NOTE) is never read as a format directive.
    const char *text;
    // Null for keys that go into the file but not into memory, such as HubCIP and the empty
    // Routing row "1".
    Apply apply;
};

// The new file, section by section in this order.
const CreatedKey CREATED_KEYS[] = {
    {"7_VDPSet", "Tutk_UID", "", APPLY_TUTK_UID},
    {"7_VDPSet", "ETutk_UID", "", APPLY_ETUTK_UID},
    {"7_VDPSet", "SubID", "1", APPLY_SUB_ID},
    {"7_VDPSet", "GroupID", "00000000", APPLY_GROUP_ID},
    {"7_VDPSet", "CmsIP", "127.0.0.1", APPLY_CMS_IP},
    {"7_VDPSet", "RezoZozIP", "127.0.0.1", APPLY_REZOZOZ_IP},
    {"7_VDPSet", "IotMIP", "127.0.0.1", APPLY_IOTM_IP},
    {"7_VDPSet", "HubCIP", "127.0.0.1", nullptr},
    {"7_VDPSet", "P2PPacketSize", "1384", APPLY_P2P_PACKET_SIZE},
    {"7_VDPSet", "AVRecord", "0", APPLY_AV_RECORD},
    {"7_VDPSet", "LanMode", "0" LAN_MODE_NOTE, APPLY_LAN_MODE},
    {"7_VDPSet", "RegisterIP", "0" REGISTER_IP_NOTE, APPLY_REGISTER_IP},
    {"7_VDPSet", "CallNumber", "1", APPLY_CALL_NUMBER},
    {"7_VDPSet", "NickName", "IOT GateWay", APPLY_NICK_NAME},
    {"7_VDPSet", "MqttProxy", "0" MQTT_PROXY_NOTE, APPLY_MQTT_PROXY},
    {"7_VDPSet", "KEYPEMMD5", "", APPLY_KEY_PEM},
    {"7_VDPSet", "SERVICEPEMMD5", "", APPLY_SERVICE_PEM},
    {"7_VDPSet", "KEYNTPEMMD5", "", APPLY_KEY_NT_PEM},
    {"7_VDPSet", "SERVICENTPEMMD5", "", APPLY_SERVICE_NT_PEM},
    {"7_VDPSet", "TimeSync", "0", APPLY_TIME_SYNC},
    {"PushServer", "PushType", "2" PUSH_TYPE_NOTE, APPLY_PUSH_TYPE},
    {"PushServer", "ApiKey", FACTORY_PUSH_API_KEY, APPLY_API_KEY},
    {"PushServer", "SecretKey", FACTORY_PUSH_SECRET_KEY, APPLY_SECRET_KEY},
    {"PushServer", "AuthKey", FACTORY_PUSH_AUTH_KEY, APPLY_AUTH_KEY},
    {"PushServer", "iosApiKey", FACTORY_PUSH_IOS_API_KEY, APPLY_IOS_API_KEY},
    {"PushServer", "iosSecretKey", FACTORY_PUSH_IOS_SECRET_KEY, APPLY_IOS_SECRET_KEY},
    {"PushServer", "PushTimeout", "16", APPLY_PUSH_TIMEOUT},
    {"PushServer", "iosProduction", "false" IOS_PRODUCTION_NOTE, APPLY_IOS_PRODUCTION},
    {"PushServer", "GCMpush", "0" GCM_PUSH_NOTE, APPLY_GCM_PUSH},
    {"Voip", "FromPhoneVolume", "128" VOLUME_NOTE, APPLY_FROM_PHONE},
    {"Voip", "FromDeviceVolume", "768" VOLUME_NOTE, APPLY_FROM_DEVICE},
    {"Voip", "iosFromPhoneVolume", "256" VOLUME_NOTE, APPLY_IOS_FROM_PHONE},
    {"Voip", "iosFromDeviceVolume", "512" VOLUME_NOTE, APPLY_IOS_FROM_DEVICE},
    {"Syslog", "DebugLevel", "-1", APPLY_DEBUG_LEVEL},
    {"Syslog", "SyslogServer", FACTORY_LOG_HOST, APPLY_SYSLOG_SERVER},
    {"Routing", "1", "", nullptr},
};

// What an existing file that lacks a key gets: the value (and comment) to use, and whether the
// key is added to the file or only given to memory.
enum class OnMissing { Write, MemoryOnly };

// The text used when a key is absent is kept apart from CREATED_KEYS. A repaired file can
// therefore differ from a new one: RegisterIP becomes 1 here but 0 in a new file, and PushTimeout
// gets the comment "; Sec".
struct LoadedKey {
    const char *section;
    const char *key;
    // Written to the file as is, and given to memory through ini_clean_value so that the comment
    // is dropped.
    const char *missing_text;
    // MemoryOnly keys are left absent in the file, so every start-up gives them the same default
    // again.
    OnMissing on_missing;
    Apply apply;
};

// The start-up load, in reading order.
const LoadedKey LOADED_KEYS[] = {
    {"7_VDPSet", "Tutk_UID", "", OnMissing::Write, APPLY_TUTK_UID},
    {"7_VDPSet", "ETutk_UID", "", OnMissing::Write, APPLY_ETUTK_UID},
    {"7_VDPSet", "GroupID", "00000000", OnMissing::Write, APPLY_GROUP_ID},
    {"7_VDPSet", "SubID", "1", OnMissing::Write, APPLY_SUB_ID},
    {"7_VDPSet", "CmsIP", "127.0.0.1", OnMissing::Write, APPLY_CMS_IP},
    {"7_VDPSet", "RezoZozIP", "127.0.0.1", OnMissing::Write, APPLY_REZOZOZ_IP},
    {"7_VDPSet", "IotMIP", "127.0.0.1", OnMissing::Write, APPLY_IOTM_IP},
    {"7_VDPSet", "P2PPacketSize", "1384", OnMissing::Write, APPLY_P2P_PACKET_SIZE},
    {"7_VDPSet", "AVRecord", "0", OnMissing::Write, APPLY_AV_RECORD},
    {"7_VDPSet", "CallNumber", "1", OnMissing::Write, APPLY_CALL_NUMBER},
    {"7_VDPSet", "NickName", "IOT Gateway", OnMissing::Write, APPLY_NICK_NAME},
    {"7_VDPSet", "MqttProxy", "0" MQTT_PROXY_NOTE, OnMissing::Write, APPLY_MQTT_PROXY},
    {"7_VDPSet", "KEYPEMMD5", "", OnMissing::MemoryOnly, APPLY_KEY_PEM},
    {"7_VDPSet", "SERVICEPEMMD5", "", OnMissing::MemoryOnly, APPLY_SERVICE_PEM},
    {"7_VDPSet", "KEYNTPEMMD5", "", OnMissing::MemoryOnly, APPLY_KEY_NT_PEM},
    {"7_VDPSet", "SERVICENTPEMMD5", "", OnMissing::MemoryOnly, APPLY_SERVICE_NT_PEM},
    {"7_VDPSet", "TimeSync", "0", OnMissing::MemoryOnly, APPLY_TIME_SYNC},
    {"PushServer", "PushType", "2" PUSH_TYPE_NOTE, OnMissing::Write, APPLY_PUSH_TYPE},
    {"PushServer", "GCMpush", "0" GCM_PUSH_NOTE, OnMissing::Write, APPLY_GCM_PUSH},
    {"PushServer", "ApiKey", FACTORY_PUSH_API_KEY, OnMissing::Write, APPLY_API_KEY},
    {"PushServer", "SecretKey", FACTORY_PUSH_SECRET_KEY, OnMissing::Write, APPLY_SECRET_KEY},
    {"PushServer", "AuthKey", FACTORY_PUSH_AUTH_KEY, OnMissing::Write, APPLY_AUTH_KEY},
    {"PushServer", "iosApiKey", "", OnMissing::Write, APPLY_IOS_API_KEY},
    {"PushServer", "iosSecretKey", "", OnMissing::Write, APPLY_IOS_SECRET_KEY},
    {"PushServer", "PushTimeout", "16 ; Sec", OnMissing::Write, APPLY_PUSH_TIMEOUT},
    {"PushServer", "iosProduction", "false" IOS_PRODUCTION_NOTE, OnMissing::Write, APPLY_IOS_PRODUCTION},
    {"Voip", "FromPhoneVolume", "128" VOLUME_NOTE, OnMissing::Write, APPLY_FROM_PHONE},
    {"Voip", "FromDeviceVolume", "768" VOLUME_NOTE, OnMissing::Write, APPLY_FROM_DEVICE},
    {"Voip", "iosFromPhoneVolume", "256" VOLUME_NOTE, OnMissing::Write, APPLY_IOS_FROM_PHONE},
    {"Voip", "iosFromDeviceVolume", "512" VOLUME_NOTE, OnMissing::Write, APPLY_IOS_FROM_DEVICE},
    {"Syslog", "SyslogServer", FACTORY_LOG_HOST, OnMissing::Write, APPLY_SYSLOG_SERVER},
    {"Syslog", "DebugLevel", "-1", OnMissing::Write, APPLY_DEBUG_LEVEL},
    {"7_VDPSet", "LanMode", "0" LAN_MODE_NOTE, OnMissing::Write, APPLY_LAN_MODE},
    {"7_VDPSet", "RegisterIP", "1" REGISTER_IP_NOTE, OnMissing::Write, APPLY_REGISTER_IP},
    {"7_VDPSet", "Tutk_Key", "0", OnMissing::MemoryOnly, APPLY_TUTK_KEY},
    {"fwupdate", "HubC", "", OnMissing::MemoryOnly, APPLY_HUBC_SN},
    {"fwupdate", "IotM", "", OnMissing::MemoryOnly, APPLY_IOTM_SN},
    {"Robot", "Sn", "", OnMissing::Write, APPLY_ROBOT_SN},
    {"Robot", "RobotIP", "127.0.0.1", OnMissing::Write, APPLY_ROBOT_IP},
};

// The record as a new file leaves it: the created values, everything else empty or zero.
void clear_file_fields()
{
    // Value-initialisation zeroes every field, including Brand, before the network fields are
    // copied back.
    GatewayConfig fresh{};
    fresh.HomeDhcp = g_uConfig.HomeDhcp;
    fresh.CommunityDhcp = g_uConfig.CommunityDhcp;
    fresh.HomeIp = g_uConfig.HomeIp;
    fresh.CommunityIp = g_uConfig.CommunityIp;
    fresh.HomeMask = g_uConfig.HomeMask;
    fresh.CommunityMask = g_uConfig.CommunityMask;
    fresh.HomeGateway = g_uConfig.HomeGateway;
    fresh.CommunityGateway = g_uConfig.CommunityGateway;
    g_uConfig = fresh;
    // A new file's only Routing row is empty, so the table stays empty.
    memset(router, 0, sizeof router);
    memset(hubc_fwupdate_sn, 0, sizeof hubc_fwupdate_sn);
    memset(iotm_fwupdate_sn, 0, sizeof iotm_fwupdate_sn);
}

// Fields are cleared first, so any field without a created key (for example Tutk_Key or RobotSn)
// ends up zero or empty rather than keeping an older value.
void apply_created_values()
{
    clear_file_fields();
    // ini_clean_value turns, for instance, "768 ; (512:100%)" into the value a later load reads,
    // so memory matches the file that is about to be written.
    for (const CreatedKey &k : CREATED_KEYS)
        if (k.apply != nullptr)
            k.apply(ini_clean_value(k.text));
}

// Builds and saves the new file. Returns -1 when no document can be built.
int create_config_file()
{
    printf("Init hubcore.ini file\n");
    // Memory holds the created values even when building the document fails below.
    apply_created_values();
    IniDocument *raw = nullptr;
    if (ini_new(&raw) != INI_OK)
        return -1;
    DocPtr doc(raw);
    for (const CreatedKey &k : CREATED_KEYS)
        ini_put_entry(doc.get(), nullptr, k.section, nullptr, k.key, "%s", k.text);
    // ini_init holds ini_mutex here, so no writer's backup swap can interleave.
    ini_flush(doc.get(), CONFIG_FILE);
    return 0;
}

// A value read from the document, without a carriage return the cleaning left.
bool read_value(const IniDocument *doc, const char *section, const char *key, char (&buf)[INI_VALUE_SIZE],
                std::string_view *value)
{
    // buf belongs to the caller.
    if (ini_get_string(doc, section, key, buf) != INI_OK)
        return false;
    *value = without_cr(buf);
    return true;
}

// The caller holds ini_mutex, and the document is written straight back to CONFIG_FILE, not
// through the backup copy.
void load_keys(IniDocument *doc)
{
    char buf[INI_VALUE_SIZE];
    // Every table entry has an apply function, so each listed key sets memory whether it is found
    // or not.
    for (const LoadedKey &k : LOADED_KEYS) {
        std::string_view value;
        if (read_value(doc, k.section, k.key, buf, &value)) {
            k.apply(value);
            continue;
        }
        // A missing key still sets memory, so no field keeps a value from an earlier load.
        k.apply(ini_clean_value(k.missing_text));
        if (k.on_missing == OnMissing::Write) {
            // One save per repaired key, so that each repair is on the disk on its own.
            ini_put_entry(doc, nullptr, k.section, nullptr, k.key, "%s", k.missing_text);
            ini_flush(doc, CONFIG_FILE);
        }
    }
    // Rows are cleared first, so a table that shrank since the last load leaves no stale rows.
    memset(router, 0, sizeof router);
    // Keys "1" to "6" are read in order, and the first missing key stops the scan. With keys 1, 2
    // and 4 present, rows 0 and 1 are filled and row 3 stays empty. A key that exists with an
    // empty value fills its row with an empty string.
    for (int row = 0; row < ROUTER_ROWS; ++row) {
        char key[8];
        // key[8] easily holds the largest key, "6".
        snprintf(key, sizeof key, "%d", row + 1);
        std::string_view value;
        if (!read_value(doc, "Routing", key, buf, &value))
            break;
        copy_cut(router[row], sizeof router[row], value);
    }
}

// A write swaps the backup in after deleting the file; if the daemon died between the two
// steps, the backup is complete and takes the file's place.
void restore_backup()
{
    // The backup is only promoted if it parses. A partial backup from an interrupted write that
    // does not load is left where it is, and the main file is then treated as missing.
    IniDocument *raw = nullptr;
    if (access(CONFIG_BACKUP, F_OK) != 0 || ini_load(&raw, CONFIG_BACKUP) != INI_OK)
        return;
    ini_free(raw);
    // This runs only when the main file is absent, so the rename does not replace an existing
    // file.
    rename_file(CONFIG_BACKUP, CONFIG_FILE);
}

void read_brand()
{
    // read_file_ini_string stores at most 7 characters here; only the first one matters.
    char brand[8];
    read_file_ini_string(hub_boot_ini_path, "7_VDPSet", "Brand", "0", brand, sizeof brand);
    // Brand indexes two-entry tables: anything but "1" is the default brand.
    g_uConfig.Brand = brand[0] == '1' ? 1 : 0;
}

} // namespace

// Flow: load, restoring the backup if the file is gone; then create, fall back or repair; then
// read the brand.
int ini_init()
{
    {
        // The lock covers only the main file. read_brand runs after it is released because it
        // touches a different file.
        std::lock_guard lock(ini_mutex);
        IniDocument *raw = nullptr;
        int rc = ini_load(&raw, CONFIG_FILE);
        // errno is tested right after ini_load. Only a file that does not exist is restored or
        // recreated; other open failures fall through to the unreadable branch.
        if (rc == INI_OPEN_FAILED && errno == ENOENT) {
            restore_backup();
            rc = ini_load(&raw, CONFIG_FILE);
        }
        // Both this path and the unreadable path return inside the lock scope. Only a file that
        // loads reaches read_brand; otherwise Brand stays at the 0 set by clear_file_fields.
        if ((rc == INI_OPEN_FAILED && errno == ENOENT) || rc == INI_EMPTY_FILE)
            return create_config_file();
        if (rc != INI_OK) {
            // The file is there but cannot be read: run on factory values and leave it alone.
            apply_created_values();
            return 0;
        }
        // The document is freed when this scope ends, after load_keys has flushed every repair.
        DocPtr doc(raw);
        load_keys(doc.get());
    }
    // Anything read from the brand selector other than a leading '1' gives Brand 0.
    read_brand();
    return 0;
}
