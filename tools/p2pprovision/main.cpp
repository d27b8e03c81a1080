// p2pprovision: makes a gateway's device key and prints the line the relay
// operator adds to the device registry; or makes the relay's certificates.
//
//   p2pprovision --uid UID [--key FILE]          make a new key (never overwrites)
//   p2pprovision --uid UID [--key FILE] --show   the registry line of an existing key
//   p2pprovision --relay-ca DIR --relay-name NAME[,NAME...]
//                                                a CA and the relay's certificate in DIR
//
// FILE defaults to "p2psvc.key" in the working directory, where the gateway
// looks for it; it is written readable by its owner only. The registry line
// goes to standard output, messages to standard error.
//
// --relay-ca makes "relay-ca.pem"/"relay-ca.key" (the CA that gateways and
// apps are given) and "relay.pem"/"relay.key" (p2prelay --cert/--key), the
// relay's certificate naming each NAME (IP address or DNS name) that gateways
// and apps dial. Existing files are never overwritten.
#include "p2psvc/device_key.h"
#include "p2psvc/device_registry.h"
#include "p2psvc/relay_certificates.h"
#include "p2psvc/service_settings.h"
#include "p2psvc/wire_frame.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: p2pprovision --uid UID [--key FILE] [--show]\n"
                         "       p2pprovision --relay-ca DIR --relay-name NAME[,NAME...]\n");
    return 2;
}

std::vector<std::string> split_names(const std::string &list)
{
    std::vector<std::string> names;
    std::size_t from = 0;
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        names.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return names;
}

int make_relay_certificates(const std::string &dir, const std::string &names)
{
    std::string why;
    if (!p2psvc::make_relay_certificates(dir, split_names(names), why)) {
        std::fprintf(stderr, "p2pprovision: %s\n", why.c_str());
        return 1;
    }
    std::fprintf(stderr, "p2pprovision: relay CA %s/%s, relay certificate %s/%s and key %s/%s made\n", dir.c_str(),
                 p2psvc::kRelayCaFile, dir.c_str(), p2psvc::kRelayCertFile, dir.c_str(), p2psvc::kRelayKeyFile);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string uid;
    std::string path = p2psvc::kDefaultKeyFile;
    bool show = false;
    std::string relay_ca_dir;
    std::string relay_names;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--uid" && i + 1 < argc) {
            uid = argv[++i];
        } else if (a == "--key" && i + 1 < argc) {
            path = argv[++i];
        } else if (a == "--show") {
            show = true;
        } else if (a == "--relay-ca" && i + 1 < argc) {
            relay_ca_dir = argv[++i];
        } else if (a == "--relay-name" && i + 1 < argc) {
            relay_names = argv[++i];
        } else {
            return usage();
        }
    }
    if (!relay_ca_dir.empty() || !relay_names.empty()) {
        if (relay_ca_dir.empty() || relay_names.empty() || !uid.empty() || show) {
            return usage();
        }
        return make_relay_certificates(relay_ca_dir, relay_names);
    }
    if (!p2psvc::valid_uid(uid)) {
        std::fprintf(stderr, "p2pprovision: UID must be 20 capital letters and digits\n");
        return 2;
    }
    std::string error;
    std::optional<p2psvc::DeviceKey> key;
    if (show) {
        key = p2psvc::DeviceKey::load(path, error);
    } else {
        key = p2psvc::DeviceKey::generate();
        if (!key) {
            error = "cannot make a key";
        } else if (!key->save(path, error)) {
            key.reset();
        }
    }
    if (!key) {
        std::fprintf(stderr, "p2pprovision: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", p2psvc::registry_line(uid, key->public_key()).c_str());
    return 0;
}
