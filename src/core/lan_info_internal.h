// Pieces of lan_info.cpp that read command output or another interfaces file,
// so that tests can feed them prepared text.
#pragma once

#include <cstdio>

/// Reads "ip route" output from out and copies the default gateway into dst (16 bytes).
void scan_gateway(FILE *out, char *dst);

/// GetDhcp on the interfaces file at path.
int get_dhcp_from(const char *path, const char *ifname);

/// GetDnsServer on the interfaces file at path.
int get_dns_from(const char *path, char *dst);
