// Reads "p2psvc.ini" with minIni; called once when the service initialises.
#include "p2psvc/service_settings.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <minIni.h>

namespace p2psvc {
namespace {

// ini_getl gets fallback as its default, so a missing key yields fallback; a value out of range,
// such as 70000 or -1, also yields fallback instead of being truncated.
std::uint16_t read_port(const char *section, const char *key, std::uint16_t fallback, const std::string &path)
{
    const long v = ini_getl(section, key, fallback, path.c_str());
    return (v >= 0 && v <= 65535) ? static_cast<std::uint16_t>(v) : fallback;
}

} // namespace

ServiceSettings load_service_settings(const std::string &path)
{
    ServiceSettings s;
    std::array<char, 256> host{};
    // The value is limited to the 256-character buffer, and the current default is passed in so a
    // missing key keeps it.
    ini_gets("relay", "host", s.relay_host.c_str(), host.data(), static_cast<int>(host.size()), path.c_str());
    s.relay_host = host.data();
    s.relay_port = read_port("relay", "port", s.relay_port, path);
    s.lan_port = read_port("lan", "port", s.lan_port, path);
    std::array<char, 256> key{};
    ini_gets("device", "key", s.key_file.c_str(), key.data(), static_cast<int>(key.size()), path.c_str());
    s.key_file = key.data();
    std::array<char, 256> allow{};
    ini_gets("tunnel", "allow", "", allow.data(), static_cast<int>(allow.size()), path.c_str());
    const char *p = allow.data();
    // Example "50000, 50001": strtol reads 50000; the ',' is not a number and is skipped; strtol
    // skips the space and reads 50001. "50000-50001" gives 50000, then -50001, which is dropped. 0
    // and values above 65535 are dropped, and duplicates are kept.
    while (*p != '\0') {
        char *end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p) {
            ++p; // separators and anything that is not a number
            continue;
        }
        if (v > 0 && v <= 65535) {
            s.tunnel_allow.push_back(static_cast<std::uint16_t>(v));
        }
        p = end;
    }
    std::array<char, 256> ca{};
    ini_gets("relay", "ca", s.relay_ca.c_str(), ca.data(), static_cast<int>(ca.size()), path.c_str());
    s.relay_ca = ca.data();
    // Only the exact value 1 turns plain on.
    if (ini_getl("security", "plain", 0, path.c_str()) == 1) {
#ifdef HUB_PRODUCT_BUILD
        std::fprintf(stderr, "p2psvc: [security] plain=1 ignored: this build always uses TLS\n");
#else
        s.plain = true;
#endif
    }
    return s;
}

} // namespace p2psvc
