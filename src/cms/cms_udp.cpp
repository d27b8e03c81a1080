// The CMS's UDP side (port 57600), on the event-loop thread: one datagram is
// one JSON envelope; repeated serials are dropped (every broadcast comes
// twice) and the action runs its handler from gUdpcmsFunc. Anything slow is
// queued for the CMS command thread, so the loop never waits on a peer.
#include <json-c/json.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>


#include "cms/cmd_queue.h"
#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "cms/cms_push.h"
#include "core/config.h"
#include "core/lan_info.h"
#include "core/system_cmd.h"
#include "p2p/lan_sockets.h"
#include "cms/cms_loop.h"

// Shared by the UDP and TCP parsers and the command thread; JasonLock takes it.
std::mutex jason_mutex;
std::atomic<time_t> get_adminuid_tm{0};
std::atomic<int> chkupdate{0};
char fwupdat_sn[32];

// A ring of the last CMS_SERIAL_RING datagram serials. iserial_cnt is the slot that the next new
// serial overwrites.
int32_t iserial[CMS_SERIAL_RING];
int iserial_cnt;

namespace {

/// Largest datagram taken; longer ones are cut.
constexpr int kCmsDatagramMax = 1535;

// Reads data as an object member's text, nullptr when absent.
const char *member_text(json_object *obj, const char *key)
{
    // A member that is present but JSON null also gives null, so callers treat it as absent.
    json_object *v = nullptr;
    if (obj == nullptr || !json_object_object_get_ex(obj, key, &v) || v == nullptr)
        return nullptr;
    return json_object_get_string(v);
}

json_object *member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (obj == nullptr || !json_object_object_get_ex(obj, key, &v))
        return nullptr;
    return v;
}

// Queues a record whose text names the sender; a sender text is at most 15
// characters, so it always fits.
void queue_for_peer(std::uint8_t code, const char *sender)
{
    // Code and argument 1 go to the CMS command thread along with the sender's dotted address.
    queue_cms_text(code, 1, sender);
}

int Cms_address(const char *, json_object *root)
{
    json_object *data = member(root, "data");
    if (data == nullptr)
        return 0;
    printf("Get CMS-Address\n");
    printf("data=%s\n", json_object_to_json_string(data));
    std::array<char, 16> ip{};
    const char *ip_text = member_text(data, "ip");
    if (ip_text != nullptr) {
        snprintf(ip.data(), ip.size(), "%s", ip_text);
        printf("cms ip=%s\n", ip.data());
    }
    const char *url = member_text(data, "url");
    if (url != nullptr && strlen(url) > 7) {
        const char *host = url + 7;
        const char *colon = strchr(host, ':');
        if (colon != nullptr) {
            std::array<char, 64> http_ip{};
            snprintf(http_ip.data(), http_ip.size(), "%.*s", static_cast<int>(colon - host), host);
            printf("http ip=%s\n", http_ip.data());
            printf("http port = %d\n", atoi(colon + 1));
            // hascmsip makes code 7 go to the queue only once, the first time a url with a port
            // arrives.
            if (hascmsip == 0) {
                hascmsip = 1;
                queue_cms_cmd(7, 0, 0);
            }
        }
    }
    // The learned address is the ip text cut to 15 characters.
    if (ip_text != nullptr)
        cms_address_learn(ip.data());
    return 0;
}

int Cms_time(const char *, json_object *root)
{
    json_object *data = member(root, "data");
    if (data == nullptr)
        return 0;
    const char *text = json_object_get_string(data);
    printf("Get CMS-Time\n");
    printf("Now Time : %s\n", text);
    // The data member's text goes to set_time unchanged.
    set_time(text);
    return 0;
}

int Download_iptable(const char *, json_object *)
{
    printf("Get downloadIPTable\n");
    notice_iotm_downloadiptable();
    return 0;
}

int Report_deviceinfo(const char *sender, json_object *root)
{
    std::array<char, 16> own{};
    // The chosen LAN index and own address only appear in the log. The work itself is code 11,
    // delayed by the request's multiplier.
    const int lan = select_lan_address(own.data(), sender);
    printf("Get reportDeviceInfo[%d]%s\n", lan, own.data());
    queue_cms_cmd(11, static_cast<std::uint8_t>(cms_delay_multiplier(root)), 1);
    return 0;
}

int iotfindmygroup(const char *sender, json_object *root)
{
    json_object *data = member(root, "data");
    if (data == nullptr)
        return 0;
    const char *id = member_text(data, "ID");
    printf("Get IOTFindMyGroup\n");
    printf("data=%s\n", json_object_to_json_string(data));
    printf("Group id=%s, ip:%s\n", id != nullptr ? id : "(null)", sender);
    if (id == nullptr)
        return 0;
    // The own group ID opens the 30 s getAdminUid window only when the query came from the first
    // LAN's own address. "FFFFFFFF" is always answered. "GetAdmin" is answered only while the
    // window is open. Other IDs are ignored.
    const time_t now = time(nullptr);
    if (strcmp(id, g_uConfig.GroupID) == 0) {
        if (strcmp(sender, mylan[0].Ip) == 0) {
            get_adminuid_tm = now + 30;
            printf("========================== 掃描設備按鍵按下 ======================\n");
        }
    } else if (strcmp(id, "FFFFFFFF") == 0) {
    } else if (strcmp(id, "GetAdmin") == 0) {
        if (now >= get_adminuid_tm.load()) {
            printf("Get Admin UID timer timeout\n");
            return 0;
        }
    } else {
        printf("%s != MyGroup(%s)\n", id, g_uConfig.GroupID);
        return 0;
    }
    queue_for_peer(14, sender);
    return 0;
}

int Online_check(const char *, json_object *root)
{
    queue_cms_cmd(8, static_cast<std::uint8_t>(cms_delay_multiplier(root)), 1);
    return 0;
}

int Iotonline_check(const char *sender, json_object *root)
{
    // member returns null when data is absent, and member_text accepts that null, so a missing
    // data field means no reply.
    const char *target = member_text(member(root, "data"), "targetID");
    if (target != nullptr && strcmp(target, g_uConfig.GroupID) == 0)
        queue_for_peer(16, sender);
    return 0;
}

int Fwupdate(const char *, json_object *)
{
    printf("Get FwUpdate\n");
    chkupdate = 1;
    return 0;
}

int Appupdate(const char *, json_object *root)
{
    json_object *data = member(root, "data");
    if (data == nullptr)
        return 0;
    const char *text = json_object_get_string(data);
    printf("Get AppUpdate\n");
    printf("data=%s\n", text);
    // queue_cms_text returns 0 when the text does not fit a record.
    if (queue_cms_text(94, 0, text) == 0)
        printf("AppUpdate text of %zu bytes does not fit a command record, not queued\n", strlen(text));
    return 0;
}

int Super_config(const char *, json_object *)
{
    printf("Get super_config\n");
    return 0;
}

int Private_config(const char *, json_object *)
{
    printf("Get private_config\n");
    return 0;
}

int New_message(const char *, json_object *root)
{
    json_object *data = member(root, "data");
    if (data == nullptr)
        return 0;
    const char *target = member_text(data, "targetID");
    printf("Get newMsg\n");
    printf("Get targetID %s\n", target != nullptr ? target : "(null)");
    // The target is checked against the group ID with '#' wildcards, as in cms_target_matches.
    if (target == nullptr || !cms_target_matches(target, g_uConfig.GroupID))
        return 0;
    const char *subject = member_text(data, "subject");
    if (subject == nullptr)
        return 0;
    printf("Get subject %s\n", subject);
    cms_push(3, subject);
    return 0;
}

int Mail_info(const char *, json_object *root)
{
    json_object *data = member(root, "data");
    if (data == nullptr)
        return 0;
    const char *target = member_text(data, "targetID");
    printf("Get userMailInfo\n");
    printf("Get targetID %s\n", target != nullptr ? target : "(null)");
    if (target == nullptr || !cms_target_matches(target, g_uConfig.GroupID))
        return 0;
    const auto count = [data](const char *key) {
        json_object *v = member(data, key);
        return v != nullptr ? json_object_get_int(v) : 0;
    };
    const int ol = count("OL");
    const int rl = count("RL");
    const int pk = count("PK");
    printf("Get OL %d\n", ol);
    printf("Get RL %d\n", rl);
    printf("Get PK %d\n", pk);
    // Nothing is pushed when all three counts are zero. With OL 2, RL 0 and PK 15 the text is
    // "OL:002,RL:000,PK:015".
    if (ol == 0 && rl == 0 && pk == 0)
        return 0;
    std::array<char, 64> text{};
    snprintf(text.data(), text.size(), "OL:%03d,RL:%03d,PK:%03d", ol, rl, pk);
    cms_push(4, text.data());
    return 0;
}

} // namespace

// AnalyseUDPRequest scans this table in order and stops at the "EOD" row, whose null handler marks
// the end, so any new action goes before it.
const UdpCmsFunc gUdpcmsFunc[14] = {
    {"CMS-Address", Cms_address},
    {"CMS-Time", Cms_time},
    {"downloadIPTable", Download_iptable},
    {"reportDeviceInfo", Report_deviceinfo},
    {"IOTFindMyGroup", iotfindmygroup},
    {"onlineCheck", Online_check},
    {"IOTonlineCheck", Iotonline_check},
    {"fwUpdate", Fwupdate},
    {"AppUpdate", Appupdate},
    {"super_setconfig", Super_config},
    {"private_setconfig", Private_config},
    {"newMsg", New_message},
    {"userMailInfo", Mail_info},
    {"EOD", nullptr},
};

bool cms_serial_repeated(int32_t s)
{
    // The whole ring is searched. A new serial replaces the oldest slot, so only the last
    // CMS_SERIAL_RING serials are remembered.
    for (const int32_t seen : iserial) {
        if (seen == s)
            return true;
    }
    iserial[iserial_cnt] = s;
    iserial_cnt = (iserial_cnt + 1) % CMS_SERIAL_RING;
    return false;
}

// Compares the first 8 characters, where '#' in pattern matches anything. "1234####" matches group
// "12345678". A pattern shorter than 8 characters never matches.
bool cms_target_matches(const char *pattern, const char *group_id)
{
    for (int i = 0; i < 8; ++i) {
        if (pattern[i] == '\0')
            return false;
        if (pattern[i] != '#' && pattern[i] != group_id[i])
            return false;
    }
    return true;
}

int cms_delay_multiplier(json_object *root)
{
    json_object *data = member(root, "data");
    // Takes the low byte of data as an integer: 300 gives 44. A missing data or a byte of 0 gives
    // 1, so the delay is never multiplied by zero.
    const int m = data != nullptr ? (json_object_get_int(data) & 0xff) : 0;
    return m != 0 ? m : 1;
}

void AnalyseUDPRequest(const char *sender, const char *text, int len)
{
    JasonLock lock;
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr)
        return;
    json_object *root = json_tokener_parse_ex(tok, text, len);
    const bool complete = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    if (root == nullptr || !complete) {
        json_object_put(root);
        puts("AnalyseUDPRequest Parse JSON Failed.!!");
        return;
    }
    json_object *action = member(root, "action");
    json_object *serial = member(root, "serial");
    // The serial check runs before the action lookup. A datagram with an unknown action still
    // takes a ring slot, and its repeat is dropped silently.
    if (action != nullptr && serial != nullptr &&
        !cms_serial_repeated(static_cast<int32_t>(json_object_get_int(serial)))) {
        const char *name = json_object_get_string(action);
        const UdpCmsFunc *f = gUdpcmsFunc;
        // Each handler runs with jason_mutex held, because the lock taken at the top lasts until
        // return.
        while (f->handler != nullptr && strcmp(f->action, name) != 0)
            ++f;
        if (f->handler != nullptr)
            f->handler(sender, root);
        else
            printf("UNKNOW Cms UDP Command! (%s)\n", name);
    }
    json_object_put(root);
}

void udp_cmscmd_proc(int fd, short, void *)
{
    std::array<char, kCmsDatagramMax + 1> buf{};
    std::array<char, 16> sender{};
    // A longer datagram is cut to kCmsDatagramMax bytes, leaving room for the terminator written
    // below.
    const int n = recv_lan_datagram(fd, buf.data(), kCmsDatagramMax, sender.data());
    if (n < 1)
        return;
    buf[static_cast<std::size_t>(n)] = '\0';
    AnalyseUDPRequest(sender.data(), buf.data(), n);
}
