// Helpers for the SIP tests: reading fixture messages, upper-cased copies,
// and a slot table standing in for the logged-in phone accounts.
#pragma once

#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "core/text_utils.h"
#include "sip/sip_message_internal.h"

inline std::string load_sip_fixture(const std::string &name)
{
    std::ifstream in(std::string(HUB_TEST_DATA) + "/unit/sip/fixtures/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string upper_copy(const std::string &text)
{
    std::string out(text.size() + 1, '\0');
    str_toupper(text.c_str(), out.data());
    out.resize(text.size());
    return out;
}

/// Account IDs logged in on slots 0..7 (empty = free slot), and the device
/// numbers the management server knows, for classify_invite.
struct FakeLookups {
    static inline std::array<std::string, 8> slots;
    static inline std::string known_device;
    static inline std::string known_device_ip;

    static int search_channel(const char *device_id)
    {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i].empty() && slots[i] == device_id) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    static int find_device_ip(const char *number, char *ip)
    {
        if (known_device.empty() || known_device != number) {
            return -1;
        }
        snprintf(ip, IP_TEXT_SIZE, "%s", known_device_ip.c_str());
        return 0;
    }
    static InviteLookups lookups() { return {search_channel, find_device_ip}; }
};
