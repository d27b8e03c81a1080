// The app's pin store: the public key it accepts for each gateway UID, a text
// file in the relay registry's format ("UID ed25519 BASE64-KEY [note]", '#'
// starts a comment). It can be filled in advance with the registry line a
// gateway's provisioning prints; otherwise a gateway's key is pinned the
// first time the app meets it, with the note "first seen YYYY-MM-DD". A UID
// may have several lines while its key is being changed; any of them is
// accepted.
#pragma once

#include <string>
#include <string_view>

namespace p2psvc {

class PinStore {
public:
    enum class Verdict {
        Known,     // the key is pinned for the UID
        FirstUse,  // no key was pinned for the UID; this one is now
        Changed,   // the UID has pinned keys and this is none of them
        NotPinned, // no key pinned and a pin is required
        Unusable,  // the file could not be read or written
    };

    PinStore(std::string path, bool require_pin) : path_(std::move(path)), require_pin_(require_pin) {}

    /// Checks public_key (raw 32 bytes) for uid; why holds a readable reason
    /// unless the verdict is Known or FirstUse.
    Verdict check(const std::string &uid, std::string_view public_key, std::string &why) const;

    static bool accepted(Verdict v) { return v == Verdict::Known || v == Verdict::FirstUse; }

private:
    std::string path_;
    bool require_pin_;
};

} // namespace p2psvc
