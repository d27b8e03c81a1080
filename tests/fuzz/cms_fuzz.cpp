// Fuzz target for the CMS command parsers: any datagram on UDP 57600, any
// read on TCP 53504 (the configuration requests included) and any app text on
// channel 6, through the real dispatchers and handlers. What they would hand
// to other subsystems (the clock, reboot, the configuration file, push,
// sockets) is replaced below by stubs that only check their arguments; the
// CMS command queue is real and is drained after each input. A crash, a sanitizer report or an unterminated
// text handed on is a finding.
#include <event2/bufferevent.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cms/cmd_queue.h"
#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "cms/config_commands.h"
#include "cms/config_commands_internal.h"
#include "cms/device_cmd.h"
#include "cms/rezozoz_cmd.h"
#include "core/config.h"
#include "core/lan_info.h"
#include "core/system_cmd.h"
#include "p2p/ev_conn.h"
#include "p2p/lan_sockets.h"

GatewayConfig g_uConfig;
LanInfo mylan[2];
char ini_cms_ip[16];
char router[ROUTER_ROWS][ROUTER_ROW_SIZE];
std::atomic<int> send_delaytm{0};

namespace {
void check_text(const char *t)
{
    if (t == nullptr || strlen(t) > 100000)
        abort();
}
} // namespace

int write_ini_string(const char *section, const char *key, const char *text)
{
    check_text(section);
    check_text(key);
    check_text(text);
    return 1;
}
int select_lan_address(char *dst, const char *peer)
{
    check_text(peer);
    snprintf(dst, 16, "%s", "192.168.1.20");
    return 0;
}
int set_time(const char *text)
{
    check_text(text);
    return 1;
}
void system_reboot() {}
int read_iotm_version(char *dst, std::size_t size)
{
    snprintf(dst, size, "1.0");
    return 0;
}
const char *tutk_login_uid()
{
    return "UID";
}
int recv_lan_datagram(int, void *, int, char *, const char *)
{
    return -1;
}
ev_conn_t *ev_conn_accept(int, char *)
{
    return nullptr;
}
void ev_conn_release(ev_conn_t *) {}
void ev_conn_detail::touch(ev_conn_t *) {}
void ev_conn_detail::watch_idle(ev_conn_t *, ev_conn_event_cb) {}
void cms_push(int, const char *text)
{
    check_text(text);
}
void notice_iotm_downloadiptable() {}
void notice_iotm_alarmevent(const char *text)
{
    check_text(text);
}
void iotm_cmd_read(bufferevent *) {}
int write_ini_int(const char *section, const char *key, int)
{
    check_text(section);
    check_text(key);
    return 1;
}
void SendBroadcastCmsip(int, const char *home_ip, const char *community_ip)
{
    check_text(home_ip);
    check_text(community_ip);
    if (strlen(home_ip) > 15 || strlen(community_ip) > 15)
        abort();
}
void SendBroadcastTimeSync(int, int flags)
{
    if (flags < 0 || flags > 9)
        abort();
}
namespace {
LanInfo pending_settings[2];
}
LanInfo pending_lan(int lan)
{
    return pending_settings[lan != 0 ? 1 : 0];
}
void set_pending_lan(int lan, const LanInfo &record)
{
    // What is pending must be able to go into the interfaces file.
    for (const char *v : {record.Ip, record.Mask, record.Gateway, record.Dns}) {
        if (strnlen(v, sizeof record.Ip) == sizeof record.Ip)
            abort();
        for (const char *c = v; *c != '\0'; ++c) {
            if ((*c < '0' || *c > '9') && *c != '.')
                abort();
        }
    }
    pending_settings[lan != 0 ? 1 : 0] = record;
}
int device_queue_send(int, const char *json)
{
    check_text(json);
    return 0;
}
int SendCMSCmd1(int, bufferevent *, int *, int, const char *)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = [] {
        snprintf(g_uConfig.GroupID, sizeof g_uConfig.GroupID, "A1001001");
        snprintf(mylan[0].Ip, sizeof mylan[0].Ip, "192.168.1.20");
        snprintf(mylan[1].Ip, sizeof mylan[1].Ip, "10.10.0.20");
        return true;
    }();
    (void)init;
    if (size > 1535)
        size = 1535;
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *sender = size > 0 && (data[0] & 1) ? "192.168.1.20" : "10.10.0.30";
    AnalyseUDPRequest(sender, text.c_str(), static_cast<int>(size));
    std::array<char, 32> stamp{};
    AnalyseTCPRequest(text.c_str(), static_cast<int>(size), stamp.data());
    if (strlen(stamp.data()) >= stamp.size())
        abort();
    decode_rezozoz_cmd(static_cast<int>(size % 8), text.data());
    std::array<unsigned char, CMD_RECORD_MAX> rec{};
    while (pop_CmdQ(rec.data()) == 1) {
        if (((rec[0] << 8) | rec[1]) + 3 > static_cast<int>(CMD_RECORD_MAX))
            abort();
    }
    return 0;
}
