// The new interfaces file for changed network settings, checked against
// expected files, and the route commands of the "Routing" rows.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/net_config.h"
#include "core/net_config_internal.h"

namespace {

// Both the input files and the expected outputs live in this one folder under HUB_TEST_DATA, so
// each case names them by file name only.
std::string fixture(const std::string &name)
{
    return std::string(HUB_TEST_DATA) + "/unit/core/fixtures/interfaces/" + name;
}

// Binary mode keeps every "\r" so CRLF output is compared byte for byte; a file that cannot be
// opened yields an empty string.
std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Value-initialisation zeroes every other field, so a case sets only what the rewrite reads; each
// string must fit its field, terminator included, or strcpy runs past it.
LanInfo settings(int dhcp, const char *ip, const char *mask, const char *gw, const char *dns)
{
    LanInfo r{};
    r.Dhcp = static_cast<int16_t>(dhcp);
    strcpy(r.Ip, ip);
    strcpy(r.Mask, mask);
    strcpy(r.Gateway, gw);
    strcpy(r.Dns, dns);
    return r;
}

// The paths carry the process id so that parallel test runs do not share files; the input path is
// the output path plus ".in".
class SetLanConfig : public testing::Test {
protected:
    void SetUp() override
    {
        out_ = std::string(testing::TempDir()) + "hub_interfaces_" + std::to_string(getpid());
        in_ = out_ + ".in";
    }
    void TearDown() override
    {
        // Both files are removed even when a case failed, so a later run never reads stale output.
        unlink(out_.c_str());
        unlink(in_.c_str());
    }
    // Runs the rewrite on text and returns the result, or "<failed>" when nothing was written.
    std::string run_on_text(const std::string &text, const char *ifname, const LanInfo &rec)
    {
        std::ofstream(in_, std::ios::binary) << text;
        // Seeding the output with "old" lets a refused call be told apart from one that wrote an
        // empty or partial file.
        std::ofstream(out_) << "old";
        if (set_lan_config_files(ifname, &rec, in_.c_str(), out_.c_str()) != 0) {
            EXPECT_EQ(read_all(out_), "old") << "a failed call must leave the output alone";
            return "<failed>";
        }
        return read_all(out_);
    }
    std::string out_, in_;
};

} // namespace

TEST_F(SetLanConfig, RewritesTheInterfaceStanza)
{
    struct Case {
        const char *in, *ifname;
        LanInfo rec;
        const char *expected;
    } cases[] = {
        {"debian.in", "eth0", settings(0, "192.168.5.9", "255.255.0.0", "192.168.5.1", "8.8.8.8"),
         "debian_eth0_static.expected"},
        {"debian.in", "eth0", settings(1, "", "", "", ""), "debian_eth0_dhcp.expected"},
        {"debian.in", "eth1", settings(0, "192.168.100.100", "255.255.255.0", "192.168.100.1", ""),
         "debian_eth1_static.expected"},
        {"dhcp_crlf.in", "eth0", settings(0, "192.168.0.100", "255.255.255.0", "192.168.0.1", "1.1.1.1"),
         "dhcp_crlf_eth0_static.expected"},
        {"dhcp_crlf.in", "eth1", settings(0, "10.20.0.5", "255.255.0.0", "", ""),
         "dhcp_crlf_eth1_static.expected"},
        {"comments.in", "eth0", settings(0, "192.168.1.30", "255.255.255.128", "", "9.9.9.9"),
         "comments_eth0.expected"},
    };
    // One output file serves every case, so each successful call must replace the whole file;
    // leftovers from the previous case would break the comparison.
    for (const auto &c : cases) {
        ASSERT_EQ(set_lan_config_files(c.ifname, &c.rec, fixture(c.in).c_str(), out_.c_str()), 0)
            << c.in << " " << c.ifname;
        EXPECT_EQ(read_all(out_), read_all(fixture(c.expected))) << c.expected;
    }
}

// Every case here must return non-zero and leave the output as it was: a missing or commented-out
// interface, a header without "inet", an IPv6 stanza, a nested "iface", an empty file or an empty
// interface name.
TEST_F(SetLanConfig, RefusesWhatItCannotRewriteSafely)
{
    const LanInfo rec = settings(0, "10.0.0.2", "255.0.0.0", "10.0.0.1", "");
    struct Case {
        const char *why;
        std::string text;
        const char *ifname;
    } cases[] = {
        {"interface missing", "auto lo\niface lo inet loopback\n", "eth0"},
        {"only commented out", "# iface eth0 inet static\n#  address 1.2.3.4\n", "eth0"},
        {"no inet in the header", "iface eth0 static\n address 1.2.3.4\n", "eth0"},
        {"an IPv6 stanza", "iface eth0 inet6 static\n address fe80::1\n", "eth0"},
        {"iface inside the stanza", "iface eth0 inet static\n address 1.2.3.4\n  iface eth1 inet dhcp\n",
         "eth0"},
        {"empty file", "", "eth0"},
        {"empty interface name", "iface eth0 inet static\n", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run_on_text(c.text, c.ifname, rec), "<failed>") << c.why;

    LanInfo r = rec;
    // A missing input file is refused with -1.
    EXPECT_EQ(set_lan_config_files("eth0", &r, "/nonexistent/interfaces", out_.c_str()), -1);

    // A value with a line break would add lines of its own to the stanza.
    const std::string stanza = "iface eth0 inet static\n address 1.2.3.4\n netmask 255.0.0.0\n";
    // Each value hides a line break, LF or CR, followed by text; any one of the four fields
    // carrying it must make the call fail.
    const LanInfo smuggled[] = {
        settings(0, "1.2.3.4\nup x", "", "", ""),
        settings(0, "", "255.0.0.0\rup x", "", ""),
        settings(0, "", "", "10.0.0.1\nup x", ""),
        settings(0, "", "", "", "9.9.9.9\nup x"),
    };
    for (const LanInfo &bad : smuggled)
        EXPECT_EQ(run_on_text(stanza, "eth0", bad), "<failed>")
            << bad.Ip << bad.Mask << bad.Gateway << bad.Dns;
}

TEST_F(SetLanConfig, FileSizeLimitAndLongLines)
{
    const LanInfo rec = settings(0, "10.0.0.2", "255.0.0.0", "10.0.0.1", "10.0.0.1");
    const std::string stanza = "iface eth0 inet static\n address 1.1.1.1\n netmask 255.0.0.0\n";
    // The rewritten stanza comes out with CRLF line ends and no indentation, while lines outside
    // it, such as the comment, keep their own "\n".
    const std::string want_stanza =
        "iface eth0 inet static\r\naddress 10.0.0.2\r\nnetmask 255.0.0.0\r\ngateway 10.0.0.1\r\n"
        "dns-nameservers 10.0.0.1\r\n";

    // A long comment line (longer than any line buffer) passes through whole.
    std::string comment = "# " + std::string(20000, 'c');
    EXPECT_EQ(run_on_text(comment + "\n" + stanza, "eth0", rec), comment + "\n" + want_stanza);

    // Exactly 32 KiB is accepted, one byte more is refused.
    std::string filler = "# " + std::string(32 * 1024 - stanza.size() - 3, 'f') + "\n";
    // The stanza is 23 + 17 + 19 = 59 bytes and the filler adds "# " and "\n" (3 bytes) around
    // 32768 - 59 - 3 characters, so the sum is exactly 32768.
    ASSERT_EQ(filler.size() + stanza.size(), 32u * 1024);
    EXPECT_NE(run_on_text(filler + stanza, "eth0", rec), "<failed>");
    // The extra newline makes 32769 bytes, one past the limit.
    EXPECT_EQ(run_on_text(filler + stanza + "\n", "eth0", rec), "<failed>");

    // Setting fields without terminator are read up to their size only.
    LanInfo full = rec;
    // Ip now holds sixteen '9's and no terminator; the output must show exactly those sixteen,
    // proving the field is read only up to its size.
    memset(full.Ip, '9', sizeof(full.Ip));
    std::string out = run_on_text(stanza, "eth0", full);
    EXPECT_NE(out.find("address " + std::string(16, '9') + "\r\n"), std::string::npos);
}

// Empty fields are skipped and spaces trimmed; a trailing word is ignored, but a fourth address, a
// leading non-address or fewer than three addresses give no command.
TEST(SetRouter, CommandsFromRoutingRows)
{
    struct Case {
        const char *row, *want;
    } cases[] = {
        {"10.1.0.0,255.255.0.0,192.168.2.1",
         "route add -net 10.1.0.0 netmask 255.255.0.0 gw 192.168.2.1 dev eth1"},
        {",10.1.0.0,,255.255.0.0,192.168.2.1,,",
         "route add -net 10.1.0.0 netmask 255.255.0.0 gw 192.168.2.1 dev eth1"},
        {"10.1.0.0, 255.255.0.0 ,192.168.2.1",
         "route add -net 10.1.0.0 netmask 255.255.0.0 gw 192.168.2.1 dev eth1"},
        {"10.1.0.0,255.255.0.0,192.168.2.1,note",
         "route add -net 10.1.0.0 netmask 255.255.0.0 gw 192.168.2.1 dev eth1"},
        {"10.1.0.0,255.255.0.0", ""},
        {"10.1.0.0,255.255.0.0,192.168.2.1,10.2.0.0", ""},
        {"net,10.1.0.0,255.255.0.0,192.168.2.1", ""},
        {"", ""},
        // nothing but addresses reaches the shell
        {"10.1.0.0,255.255.0.0,1.2.3.4;reboot", ""},
        {"10.1.0.0,255.255.0.0,$(reboot).1.1.1", ""},
    };
    // An empty string means the row yields no command at all, which is also what any shell
    // character in a field must give.
    for (const auto &c : cases)
        EXPECT_EQ(router_command(c.row), c.want) << c.row;
}
