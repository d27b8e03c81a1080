// Changing the gateway's network set-up: the new interfaces file that the CMS
// network settings install, and the static routes of the "Routing" rows.
#pragma once

#include <string>
#include <string_view>

#include "core/lan_info.h"

/// Writes "/tmp/interfaces": a copy of "/etc/network/interfaces" in which the stanza of
/// ifname takes the DHCP mode and, where given (non-empty), the Ip, Mask, Gateway and Dns
/// of record. A static stanza that lacks one of these lines gets it added. The caller
/// installs the file. Returns 0 when "/tmp/interfaces" was written, else -1 (file missing
/// or over 32 KiB, interface not found, a value holding a control character such as a line
/// break, or a stanza that cannot be rewritten safely).
int set_lan_config(const char *ifname, const LanInfo *record);

/// The rewrite behind set_lan_config on text in memory: text with the stanza of ifname
/// changed as set_lan_config describes. Returns 0 and the new text in *out, or -1.
int rewrite_interfaces(std::string_view text, const char *ifname, const LanInfo *record, std::string *out);

/// Adds the static routes of the "Routing" rows through "eth1". Returns 0 when at least
/// one route command was run, else -1.
int set_router();
