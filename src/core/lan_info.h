// The gateway's two LAN interfaces: what start-up learns about them and which
// of the gateway's own addresses a LAN peer should be given.
#pragma once

#include <cstdint>
#include <netinet/in.h>

/// One interface: index 0 of mylan is "eth0" (home network), index 1 "eth1" (community).
struct LanInfo {
    unsigned char Mac[6];
    int16_t Dhcp; ///< 1 DHCP, 0 static, -1 not in "/etc/network/interfaces"
    char Ip[16];  ///< dotted IPv4, "0.0.0.0" when the interface has none
    char Mask[16];
    char Broadcast[16];
    char Gateway[16]; ///< default gateway ("eth0" only)
    char Dns[16];     ///< DNS server ("eth0" only)
};

/// Written at start-up (learn_lan_interfaces) and by the CMS network settings; read by all.
extern LanInfo mylan[2];

/// Fills record with the address, netmask, broadcast address, hardware address and DHCP
/// mode of the interface and prints them. Queries that fail give "0.0.0.0" (the hardware
/// address is then left as it was). Returns 0, or -1 when the query socket cannot be opened.
int get_lan_info(const char *ifname, LanInfo *record);

/// Copies the default gateway from "ip route" into dst (16 bytes). Returns 0, or -1 when the
/// command cannot be started.
int GetGateWay(char *dst);

/// DHCP mode of the interface in "/etc/network/interfaces": 1 DHCP, 0 static, -1 not found.
int GetDhcp(const char *ifname);

/// Copies the last "dns-nameservers" value of "/etc/network/interfaces" into dst (16 bytes).
/// Returns 1 when found, else -1.
int GetDnsServer(char *dst);

/// Copies into dst (16 bytes) the gateway's own address that a LAN peer should use: the
/// community address when the peer is in the community subnet and not in the home subnet
/// (and both interfaces have an address), else the home address.
/// Returns 1 when the community address was chosen, 0 for the home address.
int select_lan_address(char *dst, const char *peer_ip);
int select_lan_address(char *dst, in_addr peer);

/// Start-up step: learns "eth0" and "eth1" into mylan, then the default gateway and the DNS
/// server into the "eth0" record, printing what it finds.
void learn_lan_interfaces();
