// net_probe: runs the network helpers of the core library once, the way the
// daemon does, so that system tests can check them against a sandboxed board.
//   net_probe lan                                  learn both interfaces, gateway and DNS
//   net_probe lanconfig IF DHCP IP MASK GW DNS     write /tmp/interfaces
//   net_probe select PEER                          the own address a LAN peer is given
//   net_probe routes ROW...                        add the routes of up to six "Routing" rows
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/config.h"
#include "core/lan_info.h"
#include "core/net_config.h"

namespace {

void copy16(char *dst, const char *src)
{
    snprintf(dst, 16, "%s", src);
}

int usage()
{
    fprintf(stderr,
            "usage: net_probe lan | lanconfig IF DHCP IP MASK GW DNS | select PEER | routes ROW...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return usage();
    std::string_view cmd = argv[1];
    if (cmd == "lan") {
        learn_lan_interfaces();
        for (const LanInfo &l : mylan)
            printf("record %s %s %s %d %s %s\n", l.Ip, l.Mask, l.Broadcast, l.Dhcp,
                   l.Gateway[0] ? l.Gateway : "-", l.Dns[0] ? l.Dns : "-");
        return 0;
    }
    if (cmd == "lanconfig" && argc == 8) {
        LanInfo rec{};
        rec.Dhcp = static_cast<int16_t>(atoi(argv[3]));
        copy16(rec.Ip, argv[4]);
        copy16(rec.Mask, argv[5]);
        copy16(rec.Gateway, argv[6]);
        copy16(rec.Dns, argv[7]);
        int r = set_lan_config(argv[2], &rec);
        printf("set_lan_config %d\n", r);
        return r == 0 ? 0 : 1;
    }
    if (cmd == "select" && argc == 3) {
        learn_lan_interfaces();
        char dst[16] = "";
        int r = select_lan_address(dst, argv[2]);
        printf("select %d %s\n", r, dst);
        return 0;
    }
    if (cmd == "routes") {
        for (int i = 0; i < ROUTER_ROWS; ++i)
            snprintf(router[i], sizeof(router[i]), "%s", i + 2 < argc ? argv[i + 2] : "");
        int r = set_router();
        printf("set_router %d\n", r);
        return 0;
    }
    return usage();
}
