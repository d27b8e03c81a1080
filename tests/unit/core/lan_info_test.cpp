// Interface facts: parsing of "ip route" and the interfaces file, the choice of
// the gateway's own address for a LAN peer, and the interface queries on "lo".
#include <gtest/gtest.h>

#include <cstdio>
#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/lan_info.h"
#include "core/lan_info_internal.h"

namespace {

std::string gateway_from(const std::string &route_output)
{
    std::string copy = route_output;
    FILE *f = fmemopen(copy.data(), copy.size(), "r");
    char dst[16];
    memset(dst, 'x', sizeof(dst));
    scan_gateway(f, dst);
    fclose(f);
    return dst;
}

// An interfaces file in the test temp dir, removed afterwards.
class InterfacesFile {
public:
    explicit InterfacesFile(const std::string &text)
    {
        path_ = std::string(testing::TempDir()) + "hub_ifaces_" + std::to_string(getpid());
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~InterfacesFile() { unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

void set_lan(int i, const char *ip, const char *mask)
{
    strcpy(mylan[i].Ip, ip);
    strcpy(mylan[i].Mask, mask);
}

} // namespace

TEST(LanInfo, GatewayFromRouteOutput)
{
    struct Case {
        std::string output;
        const char *want;
    } cases[] = {
        {"default via 192.168.1.1 dev eth0 onlink\n10.10.0.0/16 dev eth1 proto kernel scope link\n",
         "192.168.1.1"},
        {"10.10.0.0/16 dev eth1 scope link\n  default via 10.10.0.254 dev eth1\n192.168.1.0/24 dev eth0\n",
         "10.10.0.254"},
        // no default route: the last line read stands in
        {"10.10.0.0/16 dev eth1 scope link\n192.168.1.0/24 dev eth0 proto kernel\n", "eth0"},
        {"", ""},
        // a third word longer than the field is cut, a line longer than the read buffer is harmless
        {"default via 1234567890123456789012345 dev eth0\n", "123456789012345"},
        {std::string(2000, 'r') + "\ndefault via 1.2.3.4 dev eth0\n", "1.2.3.4"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gateway_from(c.output), c.want) << c.output;
}

TEST(LanInfo, DhcpModeFromInterfacesFile)
{
    InterfacesFile file("auto lo\niface lo inet loopback\n"
                        "# iface eth9 inet static\n"
                        "auto eth0\niface eth0 inet dhcp\n"
                        "auto eth1\niface eth1 inet static\n    address 10.10.0.20\n"
                        "iface eth2 inet manual\n");
    struct Case {
        const char *ifname;
        int want;
    } cases[] = {{"eth0", 1}, {"eth1", 0}, {"eth2", 1}, {"eth9", -1}, {"wlan0", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(get_dhcp_from(file.path(), c.ifname), c.want) << c.ifname;
    EXPECT_EQ(get_dhcp_from("/nonexistent/interfaces", "eth0"), -1);
}

TEST(LanInfo, DnsServerFromInterfacesFile)
{
    struct Case {
        std::string text;
        int want;
        const char *dns;
    } cases[] = {
        {"iface eth0 inet static\ndns-nameservers 8.8.8.8\n", 1, "8.8.8.8"},
        {"dns-nameservers     1.1.1.1\r\n", 1, "1.1.1.1"},
        {"dns-nameservers 9.9.9.9\ndns-nameservers 4.4.4.4\n", 1, "4.4.4.4"}, // the last one wins
        {"dns-nameservers 8.8.8.8 8.8.4.4 1.1.1.1\n", 1, "8.8.8.8 8.8.4.4"},  // cut to the field
        {"    dns-nameservers 8.8.8.8\n", -1, ""}, // only lines that start with the keyword
        {"dns-nameservers " + std::string(300, '7') + "\n", 1, "777777777777777"},
        {"iface eth0 inet dhcp\n", -1, ""},
    };
    for (const auto &c : cases) {
        InterfacesFile file(c.text);
        char dst[16] = "";
        EXPECT_EQ(get_dns_from(file.path(), dst), c.want) << c.text;
        EXPECT_STREQ(dst, c.dns) << c.text;
    }
}

TEST(LanInfo, SelectLanAddressByPeerSubnet)
{
    set_lan(0, "192.168.1.20", "255.255.255.0");
    set_lan(1, "10.10.0.20", "255.255.0.0");
    struct Case {
        const char *peer;
        int want;
        const char *addr;
    } cases[] = {
        {"10.10.3.7", 1, "10.10.0.20"},   {"10.10.0.1", 1, "10.10.0.20"}, {"192.168.1.5", 0, "192.168.1.20"},
        {"10.11.0.1", 0, "192.168.1.20"}, {"8.8.8.8", 0, "192.168.1.20"}, {"nonsense", 0, "192.168.1.20"},
    };
    char dst[16];
    for (const auto &c : cases) {
        EXPECT_EQ(select_lan_address(dst, c.peer), c.want) << c.peer;
        EXPECT_STREQ(dst, c.addr) << c.peer;
    }
    in_addr peer{};
    inet_pton(AF_INET, "10.10.200.1", &peer);
    EXPECT_EQ(select_lan_address(dst, peer), 1);

    // Home network down (0.0.0.0): always the home address.
    set_lan(0, "0.0.0.0", "0.0.0.0");
    EXPECT_EQ(select_lan_address(dst, "10.10.3.7"), 0);
    EXPECT_STREQ(dst, "0.0.0.0");

    // Community network without an address: never hand out 0.0.0.0 for it.
    set_lan(0, "192.168.1.20", "255.255.255.0");
    set_lan(1, "0.0.0.0", "0.0.0.0");
    EXPECT_EQ(select_lan_address(dst, "172.16.0.1"), 0);
    EXPECT_STREQ(dst, "192.168.1.20");
    memset(mylan, 0, sizeof(mylan));
}

TEST(LanInfo, InterfaceQueries)
{
    LanInfo rec{};
    memset(rec.Mac, 0xAB, sizeof(rec.Mac));
    if (get_lan_info("lo", &rec) != 0)
        GTEST_SKIP() << "needs the right to open a packet socket";
    EXPECT_STREQ(rec.Ip, "127.0.0.1");
    EXPECT_STREQ(rec.Mask, "255.0.0.0");
    EXPECT_EQ(rec.Mac[0], 0); // the loopback's hardware address is all zeros

    LanInfo none{};
    memset(none.Mac, 0xAB, sizeof(none.Mac));
    EXPECT_EQ(get_lan_info("nosuch0", &none), 0);
    EXPECT_STREQ(none.Ip, "0.0.0.0");
    EXPECT_STREQ(none.Mask, "0.0.0.0");
    EXPECT_STREQ(none.Broadcast, "0.0.0.0");
    EXPECT_EQ(none.Mac[0], 0xAB); // left as it was

    LanInfo longname{};
    EXPECT_EQ(get_lan_info("an-interface-name-far-too-long-for-the-kernel", &longname), 0);
    EXPECT_STREQ(longname.Ip, "0.0.0.0");
}
