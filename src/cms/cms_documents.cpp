// The JSON documents the gateway sends about itself: the System document (long
// for the CMS, short for the deviceInfo answers), the registration settings
// and the pairing text. Every text taken from the configuration or from a peer
// is escaped, so a name holding a quote cannot break the document.
#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "cms/cms_internal.h"
#include "core/config.h"
#include "core/json_escape.h"
#include "core/lan_info.h"
#include "p2p/session_manager.h"

char r1ver_info[64];
char hwver_info[64];

namespace {

std::string format(const char *fmt, auto... args)
{
    const int n = snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

// A null text is escaped as empty, so every document field is at least "".
std::string esc(const char *text)
{
    return cms_json_escape(text != nullptr ? text : "");
}

// Six bytes as upper-case hex pairs joined by colons.
std::string mac_text(const LanInfo &lan)
{
    return format("%02X:%02X:%02X:%02X:%02X:%02X", lan.Mac[0], lan.Mac[1], lan.Mac[2], lan.Mac[3], lan.Mac[4],
                  lan.Mac[5]);
}

const char *model_text()
{
    // Any nonzero Brand selects the first model text.
    return g_uConfig.Brand != 0 ? "IOT G.W [Veltrona]" : "IOT G.W [Halden]";
}

std::string group_id()
{
    // At most the first 8 characters of GroupID, fewer if a terminator comes earlier, then
    // escaped.
    return esc(format("%.8s", g_uConfig.GroupID).c_str());
}

// UID, ApiKey and iosApiKey are joined by commas and escaped as one text. A null UID becomes an
// empty first part.
std::string qr_data()
{
    const char *uid = tutk_login_uid();
    return esc(format("%s,%s,%s", uid != nullptr ? uid : "", g_uConfig.ApiKey, g_uConfig.iosApiKey).c_str());
}

std::string iotm_version()
{
    // v starts zeroed, so the version is empty unless read_iotm_version fills it.
    char v[64] = {};
    read_iotm_version(v);
    return esc(v);
}

// Takes rows until the first empty row or ROUTER_ROWS, each escaped and quoted, joined by commas.
// Rows A and B give "A","B"; no rows give an empty text, so the document holds [].
std::string routing_list()
{
    std::string out;
    for (int i = 0; i < ROUTER_ROWS && router[i][0] != '\0'; ++i) {
        if (!out.empty())
            out += ',';
        out += '"';
        out += esc(router[i]);
        out += '"';
    }
    return out;
}

} // namespace

std::string cms_json_escape(std::string_view text)
{
    return json_escaped(text);
}

// head is inserted verbatim through %.*s, unescaped and without needing a terminator. The long
// form adds the DNS server, the R1 version and the Community block with its routing list.
std::string cms_system_document(std::string_view head)
{
    const LanInfo &home = mylan[0];
    const LanInfo &community = mylan[1];
    return format(
        "{%.*s,\"data\":{\"configName\":\"System\",\"content\":{\"Who\":{\"ID\":\"%s\",\"SubID\":%d,\"DHCP\":%d,"
        "\"IP\":\"%s\",\"SubMask\":\"%s\",\"GateWay\":\"%s\",\"DnsServer\":\"%s\",\"_MAC\":\"%s\",\"_Model\":\"%s\","
        "\"_ModelID\":\"270\",\"_ModelSubID\":1,\"_DB_Version\":\"1\",\"_SW_R1_Version\":\"%s\",\"_SW_Version\":"
        "\"hubc:%s / iotm:%s\",\"_IOTQRData\":\"%s\",\"_HW_Version\":\"%s\"},\"Community\":{\"DHCP\":%d,\"IP\":"
        "\"%s\",\"SubMask\":\"%s\",\"_MAC\":\"%s\",\"Routing\":[%s]}}}}",
        static_cast<int>(head.size()), head.data(), group_id().c_str(), g_uConfig.SubID, g_uConfig.HomeDhcp,
        esc(home.Ip).c_str(), esc(home.Mask).c_str(), esc(home.Gateway).c_str(), esc(home.Dns).c_str(),
        mac_text(home).c_str(), model_text(), esc(r1ver_info).c_str(), HUBC_VERSION_TEXT, iotm_version().c_str(),
        qr_data().c_str(), esc(hwver_info).c_str(), g_uConfig.CommunityDhcp, esc(community.Ip).c_str(),
        esc(community.Mask).c_str(), mac_text(community).c_str(), routing_list().c_str());
}

// Any nonzero lan selects the community LAN. DHCP, IP, mask and MAC follow the chosen LAN, but the
// gateway is always the home LAN's.
std::string cms_system_document_short(std::string_view head, int lan)
{
    const int i = lan != 0 ? 1 : 0;
    const LanInfo &l = mylan[i];
    return format("{%.*s,\"data\":{\"configName\":\"System\",\"content\":{\"Who\":{\"ID\":\"%s\",\"SubID\":%d,"
                  "\"DHCP\":%d,\"IP\":\"%s\",\"SubMask\":\"%s\",\"GateWay\":\"%s\",\"_MAC\":\"%s\",\"_Model\":\"%s\","
                  "\"_ModelID\":\"270\",\"_ModelSubID\":1,\"_DB_Version\":\"1\",\"_SW_Version\":\"hubc:%s / "
                  "iotm:%s\",\"_IOTQRData\":\"%s\",\"_HW_Version\":\"%s\"}}}}",
                  static_cast<int>(head.size()), head.data(), group_id().c_str(), g_uConfig.SubID,
                  i == 0 ? g_uConfig.HomeDhcp : g_uConfig.CommunityDhcp, esc(l.Ip).c_str(), esc(l.Mask).c_str(),
                  esc(mylan[0].Gateway).c_str(), mac_text(l).c_str(), model_text(), HUBC_VERSION_TEXT,
                  iotm_version().c_str(), qr_data().c_str(), esc(hwver_info).c_str());
}

std::string cms_rgx_document()
{
    // Register and TimeSync go out as JSON numbers, while GCMpush is formatted inside quotes as a
    // string.
    return format("{\"success\":true,\"data\":{\"configName\":\"RGX4000Param\",\"content\":{\"Register\":%d,"
                  "\"Control\":{\"TimeSync\":%d},\"CallNumber\":\"%s\",\"NickName\":\"%s\",\"RobotSn\":\"%s\","
                  "\"GCMpush\":\"%d\"}}}",
                  g_uConfig.RegisterIP, g_uConfig.TimeSync, esc(g_uConfig.CallNumber).c_str(),
                  esc(g_uConfig.NickName).c_str(), esc(g_uConfig.RobotSn).c_str(), g_uConfig.GCMpush);
}

// Each part of the pairing text is escaped on its own. group_id() already returns escaped text.
std::string cms_pairing_document(const char *stamp)
{
    const char *uid = tutk_login_uid();
    return format("{\"success\":true,\"data\":\"IOTAPP://?IOTQRData=%s,%s,%s&IOTID=%s&INDEX=1&Time=%s\"}",
                  esc(uid).c_str(), esc(g_uConfig.ApiKey).c_str(), esc(g_uConfig.iosApiKey).c_str(),
                  group_id().c_str(), esc(stamp).c_str());
}
