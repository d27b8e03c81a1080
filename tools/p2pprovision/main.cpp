// p2pprovision: makes a gateway's device key and prints the line the relay
// operator adds to the device registry.
//
//   p2pprovision --uid UID [--key FILE]          make a new key (never overwrites)
//   p2pprovision --uid UID [--key FILE] --show   the registry line of an existing key
//
// FILE defaults to "p2psvc.key" in the working directory, where the gateway
// looks for it; it is written readable by its owner only. The registry line
// goes to standard output, messages to standard error.
#include "p2psvc/device_key.h"
#include "p2psvc/device_registry.h"
#include "p2psvc/service_settings.h"
#include "p2psvc/wire_frame.h"

#include <cstdio>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: p2pprovision --uid UID [--key FILE] [--show]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string uid;
    std::string path = p2psvc::kDefaultKeyFile;
    bool show = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--uid" && i + 1 < argc) {
            uid = argv[++i];
        } else if (a == "--key" && i + 1 < argc) {
            path = argv[++i];
        } else if (a == "--show") {
            show = true;
        } else {
            return usage();
        }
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
