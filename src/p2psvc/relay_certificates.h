// The relay's certificates for a deployment: a CA of the operator's and the
// relay's own certificate signed by it, made by p2pprovision --relay-ca. The
// gateways and apps are given the CA certificate; the relay serves its
// certificate and key (p2prelay --cert/--key).
#pragma once

#include <string>
#include <vector>

namespace p2psvc {

inline constexpr const char *kRelayCaFile = "relay-ca.pem";
inline constexpr const char *kRelayCaKeyFile = "relay-ca.key";
inline constexpr const char *kRelayCertFile = "relay.pem";
inline constexpr const char *kRelayKeyFile = "relay.key";

/// Makes in dir a new CA ("relay-ca.pem", "relay-ca.key") and a relay
/// certificate signed by it ("relay.pem", "relay.key") whose subject
/// alternative names are names (each an IP address or a DNS name). Keys are
/// Ed25519 and readable by their owner only. Nothing is made, and why tells,
/// when any of the four files exists already or a name is empty.
bool make_relay_certificates(const std::string &dir, const std::vector<std::string> &names, std::string &why);

} // namespace p2psvc
