// Interface facts: learnt by the main thread at start-up, then read from every
// thread that has to tell a LAN peer which of the gateway's addresses to use.
#include "core/lan_info.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/lan_info_internal.h"
#include "core/text_utils.h"

// Zero-initialised until learn_lan_interfaces fills it; index 0 is the "eth0" record, index 1 the
// "eth1" record.
LanInfo mylan[2];

namespace {

constexpr const char *kInterfacesFile = "/etc/network/interfaces";

// One interface query; a failure is reported and gives 0.0.0.0.
void query_address(int fd, const char *ifname, unsigned long request, const char *what, char *dst)
{
    // Zeroing the request and copying at most IFNAMSIZ - 1 characters keeps the interface name
    // terminated.
    ifreq ifr{};
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    in_addr addr{};
    if (ioctl(fd, request, &ifr) < 0)
        perror(what);
    else
        addr = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr)->sin_addr;
    inet_ntop(AF_INET, &addr, dst, 16);
}

bool parse_ip(const char *text, in_addr *out)
{
    // Only a well-formed dotted IPv4 address gives 1; an empty or partial field is rejected.
    return inet_pton(AF_INET, text, out) == 1;
}

} // namespace

int get_lan_info(const char *ifname, LanInfo *record)
{
    if (ifname == nullptr || record == nullptr)
        return -1;
    // The socket serves only as the handle for the interface queries below and is closed before
    // the DHCP lookup.
    int fd = socket(AF_INET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (fd < 0) {
        perror("arp socket error");
        return -1;
    }
    query_address(fd, ifname, SIOCGIFADDR, "ioctl SIOCGIFADDR error", record->Ip);
    query_address(fd, ifname, SIOCGIFNETMASK, "ioctl SIOCGIFNETMASK error", record->Mask);
    query_address(fd, ifname, SIOCGIFBRDADDR, "ioctl SIOCGIFBRDADDR error", record->Broadcast);
    ifreq ifr{};
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    // On failure the hardware address keeps its earlier bytes.
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0)
        perror("ioctl SIOCGIFHWADDR error");
    else
        memcpy(record->Mac, ifr.ifr_hwaddr.sa_data, sizeof(record->Mac));
    close(fd);

    // -1 (interface not in the interfaces file) is stored as well and printed as "Disable".
    record->Dhcp = static_cast<int16_t>(GetDhcp(ifname));
    printf("%s\n", ifname);
    printf(record->Dhcp != 0 ? "DHCP : Enable\n" : "DHCP : Disable\n");
    printf("IP   : %s\n", record->Ip);
    printf("Mask : %s\n", record->Mask);
    printf("BrdIP: %s\n", record->Broadcast);
    const unsigned char *m = record->Mac;
    printf("MAC  : %02X-%02X-%02X-%02X-%02X-%02X\n\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

void scan_gateway(FILE *out, char *dst)
{
    std::array<char, 512> line{};
    std::string chosen;
    // Lines longer than the buffer arrive in pieces; each piece is examined as its own line.
    while (fgets(line.data(), static_cast<int>(line.size()), out) != nullptr) {
        // If no output line is read, chosen stays empty and the gateway copied is empty.
        chosen = line.data();
        if (nth_word(chosen, 0).starts_with("default"))
            break;
    }
    // Without a default route the last line read stands in for it.
    std::string gateway(nth_word(chosen, 2));
    printf("Gateway : %s\n", gateway.c_str());
    copy_field(dst, 16, gateway);
}

int GetGateWay(char *dst)
{
    ShellOutput out("ip route");
    if (!out) {
        perror("popen error");
        return -1;
    }
    scan_gateway(out.get(), dst);
    return 0;
}

int get_dhcp_from(const char *path, const char *ifname)
{
    if (ifname == nullptr)
        return -1;
    // awk glues field 2 (name) to field 4 (method): "iface eth0 inet static" gives "eth0static".
    std::string cmd = std::string("cat ") + path + " |grep ^iface | awk -F ' ' '{print $2$4}'";
    ShellOutput out(cmd.c_str());
    if (!out)
        return -1;
    // Each line is the interface name glued to its method, e.g. "eth0dhcp".
    std::array<char, 256> line{};
    while (fgets(line.data(), static_cast<int>(line.size()), out.get()) != nullptr) {
        std::string_view text(line.data());
        // Only the first line containing the name counts; the search is a substring match.
        if (text.find(ifname) == std::string_view::npos)
            continue;
        // Skips four characters, the length of names such as "eth0"; any method other than
        // "static" counts as DHCP.
        std::string_view method = text.size() > 4 ? text.substr(4) : std::string_view();
        return method.find("static") != std::string_view::npos ? 0 : 1;
    }
    return -1;
}

int GetDhcp(const char *ifname)
{
    return get_dhcp_from(kInterfacesFile, ifname);
}

int get_dns_from(const char *path, char *dst)
{
    std::string cmd = std::string("cat ") + path + " | grep ^dns-nameservers";
    ShellOutput out(cmd.c_str());
    int found = -1;
    if (out) {
        constexpr std::string_view key = "dns-nameservers";
        std::array<char, 81> line{};
        // Each match overwrites dst, so the last "dns-nameservers" line wins; without one dst is
        // left as it was and -1 is returned.
        while (fgets(line.data(), static_cast<int>(line.size()), out.get()) != nullptr) {
            std::string_view text(line.data());
            size_t at = text.find(key);
            if (at == std::string_view::npos)
                continue;
            std::string_view value = text.substr(at + key.size());
            value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
            // Only the text up to the line end is kept, so a value with several servers keeps them
            // all before the 16-byte cut.
            value = value.substr(0, value.find_first_of("\r\n"));
            copy_field(dst, 16, value);
            found = 1;
        }
    }
    printf("DNS Server : %s\n", found == 1 ? dst : "");
    return found;
}

int GetDnsServer(char *dst)
{
    return get_dns_from(kInterfacesFile, dst);
}

int select_lan_address(char *dst, in_addr peer)
{
    in_addr home{}, home_mask{}, community{}, community_mask{};
    bool use_community = parse_ip(mylan[0].Ip, &home) && home.s_addr != 0 &&
                         parse_ip(mylan[0].Mask, &home_mask) && parse_ip(mylan[1].Ip, &community) &&
                         community.s_addr != 0 && parse_ip(mylan[1].Mask, &community_mask) &&
                         (home_mask.s_addr & (peer.s_addr ^ home.s_addr)) != 0 &&
                         (community_mask.s_addr & (peer.s_addr ^ community.s_addr)) == 0;
    const LanInfo &lan = mylan[use_community ? 1 : 0];
    if (dst != nullptr)
        copy_field(dst, 16, std::string_view(lan.Ip, strnlen(lan.Ip, sizeof(lan.Ip))));
    return use_community ? 1 : 0;
}

int select_lan_address(char *dst, const char *peer_ip)
{
    in_addr peer{};
    // A null or unparsable peer address gets the home address.
    if (peer_ip != nullptr && parse_ip(peer_ip, &peer))
        return select_lan_address(dst, peer);
    if (dst != nullptr)
        copy_field(dst, 16, std::string_view(mylan[0].Ip, strnlen(mylan[0].Ip, sizeof(mylan[0].Ip))));
    return 0;
}

void learn_lan_interfaces()
{
    // The results are not checked; a failed step leaves the record's fields zero, and gateway and
    // DNS go only into the "eth0" record.
    get_lan_info("eth0", &mylan[0]);
    get_lan_info("eth1", &mylan[1]);
    GetGateWay(mylan[0].Gateway);
    GetDnsServer(mylan[0].Dns);
}
