"""Network helpers on the sandboxed board: interface facts, the address a LAN
peer is given, the new interfaces file and static routes, all against the
board's real interfaces, routing table and files."""
import re

PROBE = "/opt/build/tools/net_probe/net_probe"
ENV = ["/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"]


def probe(sb, *args):
    r = sb.run_in_gateway([*ENV, PROBE, *args], chroot=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.splitlines()


def block_of(lines, ifname):
    """The lines get_lan_info prints for one interface."""
    start = lines.index(ifname)
    return lines[start + 1:start + 6]


def test_interface_facts_gateway_and_dns(sandbox):
    lines = probe(sandbox, "lan")
    assert block_of(lines, "eth0") == [
        "DHCP : Disable",
        "IP   : 192.168.1.20",
        "Mask : 255.255.255.0",
        "BrdIP: 192.168.1.255",
        "MAC  : 02-00-C0-A8-01-14",
    ]
    assert block_of(lines, "eth1") == [
        "DHCP : Disable",
        "IP   : 10.10.0.20",
        "Mask : 255.255.0.0",
        "BrdIP: 10.10.255.255",
        "MAC  : 02-00-0A-0A-00-14",
    ]
    assert "Gateway : 192.168.1.1" in lines
    assert "DNS Server : 192.168.1.1" in lines
    assert "record 192.168.1.20 255.255.255.0 192.168.1.255 0 192.168.1.1 192.168.1.1" in lines
    assert "record 10.10.0.20 255.255.0.0 10.10.255.255 0 - -" in lines


def test_interface_without_address_and_dhcp_file(make_sandbox):
    interfaces = "auto eth0\niface eth0 inet dhcp\ndns-nameservers 9.9.9.9\nauto eth1\niface eth1 inet dhcp\n"
    sb = make_sandbox(eth1_address="", interfaces=interfaces)
    lines = probe(sb, "lan")
    eth1 = block_of(lines, "eth1")
    assert eth1[0] == "DHCP : Enable"
    assert eth1[1:4] == ["IP   : 0.0.0.0", "Mask : 0.0.0.0", "BrdIP: 0.0.0.0"]
    assert eth1[4] == "MAC  : 02-00-0A-0A-00-14"
    assert "DNS Server : 9.9.9.9" in lines
    # Without a community address every peer is given the home address.
    assert "select 0 192.168.1.20" in probe(sb, "select", "10.10.0.1")


def test_peer_in_community_subnet_gets_the_eth1_address(sandbox):
    assert "select 1 10.10.0.20" in probe(sandbox, "select", "10.10.7.9")
    assert "select 0 192.168.1.20" in probe(sandbox, "select", "192.168.1.1")
    assert "select 0 192.168.1.20" in probe(sandbox, "select", "172.16.0.1")


def test_new_interfaces_file_lands_in_tmp(sandbox):
    sandbox.write_file("/tmp/interfaces", "stale\n")
    probe(sandbox, "lanconfig", "eth1", "0", "10.10.0.30", "255.255.0.0", "10.10.0.1", "")
    new = sandbox.read_file("/tmp/interfaces", binary=True).decode()
    assert "iface eth1 inet static\r\naddress 10.10.0.30\r\nnetmask 255.255.0.0\r\ngateway 10.10.0.1\r\n" in new
    assert "iface eth0 inet static\n    address 192.168.1.20\n" in new
    # The installed file itself is left for the caller to replace.
    assert "10.10.0.30" not in sandbox.read_file("/etc/network/interfaces")

    r = sandbox.run_in_gateway([*ENV, PROBE, "lanconfig", "eth7", "1", "", "", "", ""], chroot=True)
    assert r.returncode == 1 and "set_lan_config -1" in r.stdout


def test_static_routes_through_eth1(sandbox):
    lines = probe(sandbox, "routes", "10.1.0.0,255.255.0.0,10.10.0.1", "10.2.0.0,255.255.0.0",
                  "", "172.20.0.0,255.255.255.0,10.10.0.254,")
    assert "==== [1]Router Cmd =====" in lines
    assert "route add -net 10.1.0.0 netmask 255.255.0.0 gw 10.10.0.1 dev eth1" in lines
    assert "==== [4]Router Cmd =====" in lines
    assert not any(l.startswith("==== [2]") for l in lines)
    assert lines.count("=" * 72) == 6
    assert "set_router 0" in lines
    routes = sandbox.run_in("gw", ["ip", "route"]).stdout
    assert re.search(r"^10\.1\.0\.0/16 via 10\.10\.0\.1 dev eth1", routes, re.M), routes
    assert re.search(r"^172\.20\.0\.0/24 via 10\.10\.0\.254 dev eth1", routes, re.M), routes
    assert "10.2.0.0" not in routes


def test_no_usable_routing_row(sandbox):
    lines = probe(sandbox, "routes", "10.2.0.0,255.255.0.0", "")
    assert "set_router -1" in lines
    assert "Router Cmd" not in "\n".join(lines)
