// P2P wire protocol: frame headers, the control payloads (INVITE, ATTACH,
// HELLO, WELCOME, codes), the login challenge and proof a relay checks, and
// the relay's device registry text.
#include "p2psvc/device_key.h"
#include "p2psvc/device_registry.h"
#include "p2psvc/wire_frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace p2psvc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::uint8_t pick = data[0];
    const std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (pick % 4) {
    case 0: {
        // A stream of frames as a receiver walks it: header first, then the payload it names.
        std::size_t pos = 0;
        while (in.size() - pos >= kFrameHeaderSize) {
            FrameHeader h;
            if (check_header(reinterpret_cast<const std::uint8_t *>(in.data() + pos), h) != HeaderCheck::Ok) {
                break;
            }
            pos += kFrameHeaderSize;
            if (in.size() - pos < h.length) {
                break;
            }
            const std::string_view payload = in.substr(pos, h.length);
            pos += h.length;
            if (auto inv = decode_invite(payload); inv && inv->app_ip.size() > 15) {
                std::abort();
            }
            decode_attach(payload);
            if (auto hello = decode_hello(payload); hello && hello->auth_data.size() > kMaxAuthData) {
                std::abort();
            }
            decode_welcome(payload);
            decode_u32(payload);
            decode_u16(payload);
            frame_type_name(h.type);
        }
        break;
    }
    case 1: {
        // A proof against a fixed registered key: nothing arbitrary verifies.
        static const std::string key(kPublicKeySize, '\x42');
        const std::string_view sig = in.substr(0, std::min(in.size(), kSignatureSize));
        const std::string_view rest = in.substr(sig.size());
        if (verify_signature(key, login_proof_message("ABCDEFGHIJ0123456789", rest), sig) &&
            sig.size() != kSignatureSize) {
            std::abort();
        }
        break;
    }
    case 2:
        if (auto b = base64_decode(in); b && base64_decode(base64_encode(*b)) != b) {
            std::abort(); // what decodes, encodes back to the same bytes
        }
        break;
    default: {
        const ParsedRegistry r = parse_registry(in);
        for (const auto &[uid, key] : r.keys) {
            if (!valid_uid(uid) || key.size() != kPublicKeySize) {
                std::abort();
            }
        }
        break;
    }
    }
    return 0;
}
