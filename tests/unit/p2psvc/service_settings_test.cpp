// The P2P service's own settings file.
#include "p2psvc/service_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

using namespace p2psvc;

TEST(ServiceSettings, DefaultsAndOverrides)
{
    // A missing file is not an error: every field keeps its default and TLS stays on.
    const ServiceSettings none = load_service_settings("/nonexistent/p2psvc.ini");
    EXPECT_EQ(none.relay_host, "127.0.0.1");
    EXPECT_EQ(none.relay_port, 42801);
    EXPECT_EQ(none.lan_port, 42800);
    EXPECT_EQ(none.key_file, "p2psvc.key");
    EXPECT_TRUE(none.tunnel_allow.empty());
    EXPECT_EQ(none.relay_ca, "p2psvc-relay-ca.pem");
    EXPECT_FALSE(none.plain) << "TLS unless told otherwise";

    // mkstemp creates a unique file; its descriptor is closed and the file rewritten through a
    // stream.
    char path[] = "/tmp/p2psvc_ini_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Bad values are dropped one by one: lan port 99999 is beyond the 16-bit range, and the allow
    // list keeps only 50000 and 50001, in their order.
    std::ofstream(path) << "[relay]\nhost=relay.example.net\nport=5000\nca=/etc/hub/relay-ca.pem\n[lan]\nport=99999\n"
                    << "[device]\nkey=/etc/hub/device.key\n[tunnel]\nallow=50000, 0,70000,x,50001\n"
                    << "[security]\nplain=1\n";
    const ServiceSettings s = load_service_settings(path);
    EXPECT_EQ(s.relay_host, "relay.example.net");
    EXPECT_EQ(s.relay_port, 5000);
    EXPECT_EQ(s.lan_port, 42800) << "a port out of range keeps the default";
    EXPECT_EQ(s.key_file, "/etc/hub/device.key");
    EXPECT_EQ(s.tunnel_allow, (std::vector<std::uint16_t>{50000, 50001})) << "0, out of range and junk are left out";
    EXPECT_EQ(s.relay_ca, "/etc/hub/relay-ca.pem");
#ifdef HUB_PRODUCT_BUILD
    EXPECT_FALSE(s.plain) << "a product build always uses TLS";
#else
    EXPECT_TRUE(s.plain);
#endif
    // Each write truncates the file; only plain=1 turns plain mode on, so 0, yes and 2 all leave
    // TLS on.
    for (const char *other : {"plain=0\n", "plain=yes\n", "plain=2\n"}) {
        std::ofstream(path) << "[security]\n" << other;
        EXPECT_FALSE(load_service_settings(path).plain) << other;
    }
    std::remove(path);
}
