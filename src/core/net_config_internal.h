// Pieces of net_config.cpp with their inputs and outputs made explicit, for tests.
#pragma once

#include <string>
#include <string_view>

#include "core/lan_info.h"
#include "core/net_config.h"

/// set_lan_config with the two file paths given.
int set_lan_config_files(const char *ifname, const LanInfo *record, const char *in_path,
                         const char *out_path);

/// The route command of one "Routing" row ("network,netmask,gateway"), or "" when the row
/// does not hold exactly three leading dotted IPv4 addresses.
std::string router_command(std::string_view row);
