// The CMS command thread and its workers. The thread takes CMS command records
// from the queue and does what the event loop must not: it opens TCP
// connections to the CMS, the RezoZOZ and other gateways. Answers to broadcast
// queries go through short-lived detached workers that wait the per-gateway
// delay first, so the gateways of a building do not all connect at once.
#include <sys/msg.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <event2/bufferevent.h>

#include "cms/cmd_queue.h"
#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "cms/cms_push.h"
#include "cms/config_commands.h"
#include "cms/device_cmd.h"
#include "core/config.h"
#include "core/detached_thread.h"
#include "core/io_process_link.h"
#include "core/lan_info.h"
#include "core/tcp_client.h"
#include "p2p/lan_sockets.h"
#include "sip/reinvite.h"

// Set by cmsclient_init to the last octet of HomeIp. A delayed worker sleeps sub times this many
// milliseconds, so gateways with different addresses answer at different moments.
std::atomic<int> send_delaytm{0};

namespace {

// TCP port for reports to the CMS, to the RezoZOZ and to querying peers. It also carries the
// IoT-manager requests of codes 49 and 50.
constexpr int kReportPort = 53760;
constexpr int kRezozozDbPort = 61696;
constexpr std::string_view kOnline = "{\"action\":\"online\",\"data\":{}}";
constexpr std::string_view kIotConfig =
    "{\"success\": true,\"data\":{\"configName\":\"System\",\"IOTID\":\"aaa_bbb_cc2\",\"content\":{\"ID\": \"dddd\"}}}";

// What a worker thread is given: the record's code, sub and the peer address.
struct WorkerArg {
    int code;
    int sub;
    // Up to 15 characters plus terminator. It stays empty for workers started by SendCMSCmd2.
    std::array<char, 16> peer;
};

// Compares against both LAN addresses, whichever LAN is registered.
bool is_own_address(const char *ip)
{
    return strcmp(ip, mylan[0].Ip) == 0 || strcmp(ip, mylan[1].Ip) == 0;
}

// Codes 8 and 16 send only the short online text, and their send and disconnect lines are not
// logged.
bool quiet(int code)
{
    return code == 8 || code == 16;
}

// The alarm report always carries alarmNo 10 and the current local time.
std::string alarm_report()
{
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char text[160];
    snprintf(text, sizeof text,
             "{\"action\":\"alarmEvent\",\"data\":{\"alarmNo\":10,\"alarmDateTime\":\"%02d/%02d/%02d "
             "%02d:%02d:%02d\",\"note\":\"\"}}",
             t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// The answer document for a TCP request's result code.
std::string answer_document(int code, const char *stamp)
{
    // Any code not listed gives an empty string, which SendCMSCmd1 in mode 0 turns into -1 without
    // writing anything. For code 31 the peer argument is the stamp, and null becomes empty.
    switch (code) {
    case 21:
        return cms_system_document(CMS_HEAD_ANSWER);
    case 26:
        return cms_rgx_document();
    case 29:
        return "{\"success\":true}";
    case 31:
        return cms_pairing_document(stamp != nullptr ? stamp : "");
    case 61:
        return std::string(kIotConfig);
    default:
        return {};
    }
}

// Returns 1, the community LAN, only when RegisterIP is set and the community MAC is not all zero
// bytes. Otherwise it returns 0, the home LAN.
int short_document_lan_for_report()
{
    char mac[24];
    snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", mylan[1].Mac[0], mylan[1].Mac[1], mylan[1].Mac[2],
             mylan[1].Mac[3], mylan[1].Mac[4], mylan[1].Mac[5]);
    return g_uConfig.RegisterIP != 0 && strcmp(mac, "00:00:00:00:00:00") != 0 ? 1 : 0;
}

int register_lan()
{
    return g_uConfig.RegisterIP != 0 ? 1 : 0;
}

// For example, sub 3 with send_delaytm 25 gives 75 ms, so usleep(75000). A product of zero or less
// means no wait.
void wait_delay(int sub)
{
    const long ms = static_cast<long>(sub) * send_delaytm.load();
    if (ms > 0)
        usleep(static_cast<useconds_t>(ms * 1000));
}

// Codes 8, 11 and 14 wait the per-gateway delay before connecting. Codes 16 and 53 connect at
// once, and 28 resets to factory settings. The socket variable is local, and SendCMSCmd1 closes
// whatever it opens.
void thread_CMScmdProc1(const WorkerArg &arg)
{
    int sock = -1;
    switch (arg.code) {
    case 8:
    case 11:
    case 14:
        wait_delay(arg.sub);
        SendCMSCmd1(1, nullptr, &sock, arg.code, arg.peer.data());
        break;
    case 16:
    case 53:
        SendCMSCmd1(1, nullptr, &sock, arg.code, arg.peer.data());
        break;
    case 28:
        cms_factory_reset();
        break;
    default:
        break;
    }
}

int start_worker(const WorkerArg &arg, const char *name)
{
    // The lambda captures arg by value, so the worker keeps its own copy after the caller's
    // WorkerArg is gone.
    return start_detached_thread(name, [arg] { thread_CMScmdProc1(arg); });
}

// Account 1 is deleted before it is created again with the stamp, so an older account 1 never
// survives.
void admin_account(const char *stamp)
{
    const std::string line(61, '=');
    delete_account(1);
    create_account(1, stamp);
    printf("%s\n", line.c_str());
    printf("=====> CMD_IOT_getAdminUid, timestamp : %s\n", stamp);
    printf("%s\n", line.c_str());
}

// sem_wait is retried while a signal interrupts it. Each wake drains every queued record, so a
// later post whose record was already taken only causes an empty pass. rec is one byte longer than
// the largest record.
void thread_CMScmdProc()
{
    printf("Start Thread Thread CMScmdProc\n");
    std::array<unsigned char, CMD_RECORD_MAX + 1> rec{};
    for (;;) {
        while (sem_wait(&cmd_sem) != 0 && errno == EINTR) {
        }
        while (pop_CmdQ(rec.data()) == 1)
            cms_run_record(rec.data());
    }
}

} // namespace

// Mode 1 picks a target and a LAN index by code, connects, writes one document, then closes. It
// returns 0 even when the write failed; -1 means an unknown code or a failed connect.
int SendCMSCmd1(int mode, bufferevent *bev, int *sock, int code, const char *peer)
{
    if (mode == 0) {
        const std::string doc = answer_document(code, peer);
        if (doc.empty())
            return -1;
        bufferevent_write(bev, doc.data(), doc.size());
        printf("Send Cmd1 : %s\n", doc.c_str());
        return 0;
    }
    // CmsIP is copied under its lock, because the loop thread may change it. It is the target for
    // codes 7, 8 and 11.
    const CmsIpText cms = cms_ip();
    const char *to = cms.data();
    std::array<char, 16> own{};
    int lan = 0;
    bool rezozoz = false;
    switch (code) {
    case 14:
        rezozoz = true;
        // For code 14, when there is no second LAN or the peer is not one of this gateway's
        // addresses, the report goes back to the peer on the LAN select_lan_address picks.
        // Otherwise the peer is this gateway, and the report goes to its own address on the
        // registration LAN.
        if (broadcast_fd(1) <= 0 || !is_own_address(peer)) {
            lan = select_lan_address(own.data(), peer);
            to = peer;
        } else {
            lan = register_lan();
            to = mylan[lan].Ip;
        }
        break;
    case 16:
        rezozoz = true;
        lan = select_lan_address(own.data(), peer);
        to = peer;
        break;
    // Code 53 sends the alarm report to this gateway's own address on the registration LAN.
    case 53:
        rezozoz = true;
        lan = register_lan();
        to = mylan[lan].Ip;
        break;
    case 7:
    case 8:
    case 11:
        break;
    // Unknown codes are refused before any connection is opened.
    default:
        return -1;
    }
    // On a failed connect, *sock is reset to -1 so the caller never sees a half-set socket.
    if (ConnectTcpServer(to, kReportPort, sock) < 0) {
        if (rezozoz)
            printf("[1][CONNECT] Failed to connect(RezoZOZserver) with Device...[%d]\n", code);
        else
            printf("[1][CONNECT] Failed to connect(CMSserver) with Device...[%d]\n", code);
        *sock = -1;
        return -1;
    }
    if (code == 14 || code == 53)
        printf("[1]Connect RezoZOZ Server(TCP) : %s : %d\n", to, *sock);
    else if (code == 7 || code == 11)
        printf("[1]Connect CMS Server(TCP) : %s : %d\n", to, *sock);
    std::string doc;
    switch (code) {
    case 8:
    case 16:
        doc = kOnline;
        break;
    case 53:
        doc = alarm_report();
        break;
    case 7:
        doc = cms_system_document(CMS_HEAD_REPORT);
        break;
    case 11:
        doc = cms_system_document_short(CMS_HEAD_REPORT, short_document_lan_for_report());
        break;
    // Code 14 reaches this branch: the short document for the LAN chosen above.
    default:
        doc = cms_system_document_short(CMS_HEAD_REPORT, lan);
        break;
    }
    // A failed write is only logged. The socket is still closed and the function still returns 0.
    if (writes(*sock, doc.data(), static_cast<int>(doc.size())) < 0)
        printf("[SEND] Send CMS command fail...\n");
    if (!quiet(code))
        printf("Send Cmd1 : %s\n", doc.c_str());
    close(*sock);
    if (!quiet(code))
        printf("[1]Disconnect CMS Server(TCP) : %d\n", *sock);
    *sock = -1;
    return 0;
}

// No peer is given, so the worker connects to CmsIP (codes 8, 11) or to this gateway's own address
// (code 53).
int SendCMSCmd2(int code, int sub)
{
    WorkerArg arg{};
    arg.code = code;
    arg.sub = sub;
    return start_worker(arg, "SendCmscmd2");
}

// from_code points at the record's code byte, so from_code[1] is sub and the peer text starts at
// from_code[2]. len is the record's length field, and at most 15 peer characters are kept.
int SendCMSCmd3(const unsigned char *from_code, int len)
{
    WorkerArg arg{};
    arg.code = from_code[0];
    arg.sub = len >= 1 ? from_code[1] : 0;
    if (len >= 2)
        snprintf(arg.peer.data(), arg.peer.size(), "%.15s", reinterpret_cast<const char *>(from_code + 2));
    return start_worker(arg, "SendCmscmd3");
}

void cms_run_record(const unsigned char *record)
{
    // len counts the bytes after the code byte: sub, then text and its zero.
    const int len = (record[0] << 8) | record[1];
    const int code = record[2];
    const int sub = len >= 1 ? record[3] : 0;
    // The text of a record ends at its length even if a producer left out the zero.
    std::array<char, CMD_RECORD_MAX> text{};
    // The text is the len-1 bytes after sub, capped at 511 so the last byte of text stays zero.
    // For example, len 10 copies 9 bytes from record+4.
    if (len >= 2)
        memcpy(text.data(), record + 4, std::min<std::size_t>(static_cast<std::size_t>(len - 1), text.size() - 1));
    int sock = -1;
    switch (code) {
    case 7:
        printf("CMS IP : %s\n", cms_ip().data());
        SendCMSCmd1(1, nullptr, &sock, 7, nullptr);
        break;
    case 8:
    case 11:
        SendCMSCmd2(code, sub);
        break;
    case 13:
    case 15:
        cms_apply_lan_settings(code);
        break;
    case 14:
    case 16:
        // Passing record+2 hands the worker the code byte onward, so it sees code, sub and peer
        // address.
        SendCMSCmd3(record + 2, len);
        break;
    case 28:
    case 53:
        // Codes 28 and 53 get sub 0; neither waits in the worker anyway.
        SendCMSCmd2(code, 0);
        break;
    case 30:
        printf("send FWupdate setup cmd [1]\n");
        // Code 30 goes to the CMS on the report port with the record's text.
        SendDeviceCmd(&sock, cms_ip().data(), kReportPort, 30, sub, text.data());
        break;
    case 40:
    case 41:
    case 52:
        printf("Get CMD_HUBC cmd1 [%d]\n", code);
        // Codes 40, 41 and 52 go to the RezoZOZ database port without text. The codes below go
        // with text, to the database port for 42 to 51 and to the report port for 49 and 50.
        SendDeviceCmd(&sock, g_uConfig.RezoZozIP, kRezozozDbPort, code, sub, nullptr);
        break;
    case 42:
    case 43:
    case 44:
    case 46:
    case 51:
        printf("Get CMD_HUBC cmd2 [%d]\n", code);
        SendDeviceCmd(&sock, g_uConfig.RezoZozIP, kRezozozDbPort, code, sub, text.data());
        break;
    case 49:
    case 50:
        printf("Get CMD_IOTM cmd [%d]\n", code);
        SendDeviceCmd(&sock, g_uConfig.RezoZozIP, kReportPort, code, sub, text.data());
        break;
    case 54:
        admin_account(text.data());
        break;
    case 55:
        cms_software_version(text.data());
        break;
    case 62:
        cms_push(5, text.data());
        break;
    case 94:
        app_file_update(text.data());
        break;
    default:
        break;
    }
}

// Copies both LANs' settings into the configuration before the threads that report them start.
void cmsclient_init()
{
    g_uConfig.HomeDhcp = mylan[0].Dhcp;
    g_uConfig.CommunityDhcp = mylan[1].Dhcp;
    inet_pton(AF_INET, mylan[0].Ip, &g_uConfig.HomeIp);
    inet_pton(AF_INET, mylan[0].Mask, &g_uConfig.HomeMask);
    inet_pton(AF_INET, mylan[0].Gateway, &g_uConfig.HomeGateway);
    inet_pton(AF_INET, mylan[1].Ip, &g_uConfig.CommunityIp);
    inet_pton(AF_INET, mylan[1].Mask, &g_uConfig.CommunityMask);
    inet_pton(AF_INET, mylan[1].Gateway, &g_uConfig.CommunityGateway);
    send_delaytm = static_cast<int>(ntohl(g_uConfig.HomeIp.s_addr) & 0xff);

    start_detached_thread("CMScmdProc", thread_CMScmdProc);
    check_invite_init();
    device_queue_init();
    start_detached_thread("DevicecmdProc", thread_DevicecmdProc);
    start_detached_thread("Riziv_IO_Proc", thread_Riziv_IO_Proc);

    semd_riziv_mq("information", "r1ver", "0", "");
    semd_riziv_mq("information", "hwver", "0", "");
    semd_riziv_mq("information", "tutkuid", "0", "");

    // Both are reset to -1 before the requests of codes 40 and 41 are queued.
    devicedb = -1;
    phonedb = -1;
    // Length 1 means the record holds only the sub byte and no text. The command thread started
    // above takes both records from the queue.
    queue_cms_cmd(40, 0, 1);
    queue_cms_cmd(41, 0, 1);
}
