// Settings of the P2P service, read from its own file "p2psvc.ini" in the
// daemon's working directory. A missing file or key keeps the default.
//
//   [relay]
//   host=127.0.0.1     relay server address (empty: relay mode off)
//   port=42801
//   ca=p2psvc-relay-ca.pem  CA certificate(s) the relay's certificate must chain to
//   [lan]
//   port=42800         LAN listening port (0: LAN mode off)
//   [device]
//   key=p2psvc.key     the device's private key, made by p2pprovision
//   [tunnel]
//   allow=50000,50001  loopback ports every session may tunnel to besides
//                      its own RTSP ports (none by default; for diagnostics)
//   [security]
//   plain=0            1: no TLS on any connection (development builds only;
//                      a product build ignores it)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace p2psvc {

inline constexpr char kSettingsFile[] = "p2psvc.ini";
inline constexpr std::uint16_t kDefaultRelayPort = 42801;
inline constexpr std::uint16_t kDefaultLanPort = 42800;
inline constexpr char kDefaultKeyFile[] = "p2psvc.key";
inline constexpr char kDefaultRelayCaFile[] = "p2psvc-relay-ca.pem";

struct ServiceSettings {
    std::string relay_host = "127.0.0.1";
    std::uint16_t relay_port = kDefaultRelayPort;
    std::uint16_t lan_port = kDefaultLanPort;
    std::string key_file = kDefaultKeyFile; // relative to the working directory
    std::vector<std::uint16_t> tunnel_allow;
    std::string relay_ca = kDefaultRelayCaFile; // relative to the working directory
    bool plain = false;
};

/// Reads the settings file at path; unreadable values keep their defaults.
ServiceSettings load_service_settings(const std::string &path = kSettingsFile);

} // namespace p2psvc
