// The gateway's own CMS broadcasts: discovery ("findCMS", "FindTAVOR") on UDP
// 57856 and announcements (CMS address, time, group query) on UDP 57600.
// Every text goes out twice in a row; receivers drop the copy by its serial.
// Sends are fire-and-forget: a lost broadcast is repeated by the next round.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cms/cms_internal.h"
#include "cms/cms_loop.h"
#include "cms/cms_protocol.h"
#include "core/config.h"
#include "core/lan_info.h"
#include "p2p/lan_sockets.h"

namespace {

// UDP port of the announcements: CMS address, device info, time and group query. Discovery texts
// go to the port on the next line instead.
constexpr int kCmsUdpPort = 57600;
constexpr int kDiscoveryPort = 57856;

// Sends text to ip:port `times` times without blocking. It sends nothing when fd is 0 or negative
// or ip is not dotted IPv4 text. sendto results are ignored, so a copy that finds the socket
// buffer full is simply lost.
void send_to(int fd, const char *ip, int port, const std::string &text, int times)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd <= 0 || inet_pton(AF_INET, ip, &to.sin_addr) != 1)
        return;
    for (int i = 0; i < times; ++i)
        (void)sendto(fd, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
}

// The second LAN counts as present only while broadcast_fd(1) returns a socket above 0. Every
// sender below skips LAN 1 otherwise.
bool second_lan()
{
    return broadcast_fd(1) > 0;
}

// The socket for LAN i: the caller's when given, else that LAN's sender.
int sender_for(int sock, int lan)
{
    // Only a sock of exactly 0 selects the LAN sender. A negative sock is passed on as it is, and
    // send_to then sends nothing.
    return sock != 0 ? sock : broadcast_fd(lan);
}

// The first snprintf only measures. The string is sized to that count, and the second call writes
// it with room for the terminator that std::string keeps past size(). A negative count (encoding
// error) gives an empty string.
std::string format(const char *fmt, auto... args)
{
    const int n = snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

} // namespace

void SendFindCMS(int sock)
{
    // The serial from rand() is what lets receivers drop the second copy of the same broadcast.
    const std::string text = format("{ \"action\": \"findCMS\", \"serial\": %d, \"data\": { } }", rand());
    printf("Send Cmd[%s] : %s\n", g_uConfig.CmsIP, text.c_str());
    in_addr a{};
    // CmsIP gets one unicast copy, and only when it parses as IPv4 and is not loopback. The LAN 0
    // broadcast goes out twice in every case, and the LAN 1 broadcast too when that LAN is
    // present.
    if (strcmp(g_uConfig.CmsIP, "127.0.0.1") != 0 && inet_pton(AF_INET, g_uConfig.CmsIP, &a) == 1)
        send_to(sender_for(sock, 0), g_uConfig.CmsIP, kDiscoveryPort, text, 1);
    send_to(broadcast_fd(0), mylan[0].Broadcast, kDiscoveryPort, text, 2);
    if (second_lan())
        send_to(broadcast_fd(1), mylan[1].Broadcast, kDiscoveryPort, text, 2);
}

void SendFindTavorGW(int sock)
{
    // LAN 0 is always served and LAN 1 only when present. Because the text is formatted inside the
    // loop, each LAN's pair of copies carries its own serial.
    for (int lan = 0; lan < 2; ++lan) {
        if (lan == 1 && !second_lan())
            break;
        const std::string text =
            format("{\"action\":\"FindTAVOR\",\"serial\":\"%d\",\"data\":{\"ID\":\"FFFFFFFF\"}}", rand());
        printf("Send FindTavorCmd[fm:%s to:%s] : %s\n", mylan[lan].Ip, mylan[lan].Broadcast, text.c_str());
        send_to(sender_for(sock, lan), mylan[lan].Broadcast, kDiscoveryPort, text, 2);
    }
}

void SendBroadcastCmsip(int sock, const char *home_ip, const char *community_ip)
{
    const char *addresses[2] = {home_ip, community_ip};
    for (int lan = 0; lan < 2; ++lan) {
        const char *ip = addresses[lan];
        // home_ip goes to LAN 0 and community_ip to LAN 1. A null or empty address skips that LAN
        // only.
        if (ip == nullptr || ip[0] == '\0' || (lan == 1 && !second_lan()))
            continue;
        // The address is escaped once and used twice, in "ip" and inside the url.
        const std::string esc = cms_json_escape(ip);
        const int fd = sender_for(sock, lan);
        std::string text = format("{\"action\":\"CMS-Address\",\"serial\":\"%d\",\"data\":{\"ip\":\"%s\",\"url\":"
                                  "\"http://%s:80\",\"version\":\"STD\"}}",
                                  rand(), esc.c_str(), esc.c_str());
        printf("Send Broadcast CmsIP[fm:%s to:%s] : %s\n", mylan[lan].Ip, mylan[lan].Broadcast, text.c_str());
        send_to(fd, mylan[lan].Broadcast, kCmsUdpPort, text, 2);
        // The reportDeviceInfo text follows on the same socket and port, with a fresh serial.
        text = format("{\"action\":\"reportDeviceInfo\",\"serial\":\"%d\",\"data\":\"5\"}", rand());
        printf("Send Broadcast reportDeviceInfo[fm:%s to:%s] : %s\n", mylan[lan].Ip, mylan[lan].Broadcast,
               text.c_str());
        send_to(fd, mylan[lan].Broadcast, kCmsUdpPort, text, 2);
    }
}

void SendBroadcastTimeSync(int sock, int flags)
{
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char stamp[64];
    // The stamp is built once, so both LANs announce the same second even if the clock ticks
    // between sends.
    snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    for (int lan = 0; lan < 2; ++lan) {
        // Bit 0 of flags selects LAN 0 and bit 1 selects LAN 1. For example, flags 3 sends on both
        // LANs, and flags 2 sends only on the community LAN, if it is present.
        if ((flags & (1 << lan)) == 0 || (lan == 1 && !second_lan()))
            continue;
        const std::string text =
            format("{\"action\":\"CMS-Time\",\"serial\":\"%d\",\"data\":\"%s\"}", rand(), stamp);
        printf("Send Broadcast TimeSync[fm:%s] : %s\n", mylan[lan].Ip, text.c_str());
        send_to(sender_for(sock, lan), mylan[lan].Broadcast, kCmsUdpPort, text, 2);
    }
}

void SendIOTFindMyGroup(int sock)
{
    // Unlike the other senders, the text is formatted once outside the loop, so both LANs share
    // one serial.
    const std::string text = format("{\"action\":\"IOTFindMyGroup\",\"serial\":\"%d\",\"data\":{\"ID\":\"%s\"}}",
                                    rand(), cms_json_escape(g_uConfig.GroupID).c_str());
    for (int lan = 0; lan < 2; ++lan) {
        if (lan == 1 && !second_lan())
            break;
        printf("Send Broadcast IOTFindMyGroup[fm:%s to:%s] : %s\n", mylan[lan].Ip, mylan[lan].Broadcast,
               text.c_str());
        send_to(sender_for(sock, lan), mylan[lan].Broadcast, kCmsUdpPort, text, 2);
    }
}
