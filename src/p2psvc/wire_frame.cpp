// Frame header checks and control payload codecs of the P2P wire protocol.
// Every receiver runs check_header before it trusts a length, so a peer that
// sends an unknown type, a bad length or a channel above 31 is dropped before
// any payload is buffered for it.
#include "p2psvc/wire_frame.h"

#include <algorithm>
#include <cstring>

namespace p2psvc {
namespace {

// One row per frame type, giving the payload length range without the header. When neither channel
// flag is set, check_header requires the channel byte to be 0.
struct TypeRule {
    FrameType type;
    std::string_view name;
    std::uint16_t min_len;
    std::uint16_t max_len;
    bool channel_packet; // channel byte is a channel 0..31
    bool free_channel;   // channel byte is a tunnel id, any value
};

// Payload sizes follow the codecs below: INVITE 26 = 8 token + 16 address field + 2 port; ATTACH =
// UID + 8 token; HELLO at least 4 version + 4 length; WELCOME 4 sid + 4 version. find_rule takes
// the first matching row, so each type must appear once.
constexpr std::array kRules{
    TypeRule{FrameType::Login, "LOGIN", kUidLength, kUidLength, false, false},
    TypeRule{FrameType::LoginOk, "LOGIN_OK", 0, 0, false, false},
    TypeRule{FrameType::LoginRefused, "LOGIN_REFUSED", 0, 200, false, false},
    TypeRule{FrameType::Connect, "CONNECT", kUidLength, kUidLength, false, false},
    TypeRule{FrameType::Invite, "INVITE", 26, 26, false, false},
    TypeRule{FrameType::Attach, "ATTACH", kUidLength + 8, kUidLength + 8, false, false},
    TypeRule{FrameType::ConnectFailed, "CONNECT_FAILED", 4, 204, false, false},
    TypeRule{FrameType::Paired, "PAIRED", 0, 0, false, false},
    TypeRule{FrameType::LoginChallenge, "LOGIN_CHALLENGE", kLoginChallengeSize, kLoginChallengeSize, false, false},
    TypeRule{FrameType::LoginProof, "LOGIN_PROOF", kLoginProofSize, kLoginProofSize, false, false},
    TypeRule{FrameType::Hello, "HELLO", 8, 8 + kMaxAuthData, false, false},
    TypeRule{FrameType::Welcome, "WELCOME", 8, 8, false, false},
    TypeRule{FrameType::Refused, "REFUSED", 4, 4, false, false},
    TypeRule{FrameType::Reliable, "RELIABLE", 1, kMaxReliablePayload, true, false},
    TypeRule{FrameType::Unreliable, "UNRELIABLE", 1, kMaxUnreliablePayload, true, false},
    TypeRule{FrameType::TunnelOpen, "TUNNEL_OPEN", 2, 2, false, true},
    TypeRule{FrameType::TunnelOpened, "TUNNEL_OPENED", 0, 0, false, true},
    TypeRule{FrameType::TunnelData, "TUNNEL_DATA", 1, kMaxTunnelPayload, false, true},
    TypeRule{FrameType::TunnelClose, "TUNNEL_CLOSE", 0, 4, false, true},
    TypeRule{FrameType::Ping, "PING", 0, 0, false, false},
    TypeRule{FrameType::Bye, "BYE", 0, 4, false, false},
};

// Returns nullptr for any type byte not in kRules; used both by check_header and for names.
const TypeRule *find_rule(std::uint8_t type)
{
    for (const auto &r : kRules) {
        if (static_cast<std::uint8_t>(r.type) == type) {
            return &r;
        }
    }
    return nullptr;
}

// Lowest byte first: put_le(out, 0x1234, 2) appends 0x34 then 0x12; bits above bytes * 8 are
// dropped.
void put_le(std::string &out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// Precondition: at + bytes <= in.size(); there is no bounds check here, and every decoder checks
// the payload size first.
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[at + i])) << (8 * i);
    }
    return v;
}

// A zero-filled text field of fixed size; the text is cut to size - 1.
void put_field(std::string &out, std::string_view text, std::size_t size)
{
    std::string field(size, '\0');
    std::memcpy(field.data(), text.data(), std::min(text.size(), size - 1));
    out += field;
}

// The text ends at the first zero byte; a field with no zero yields all size bytes.
std::string get_field(std::string_view in, std::size_t at, std::size_t size)
{
    std::string_view f = in.substr(at, size);
    return std::string(f.substr(0, f.find('\0')));
}

} // namespace

// raw must hold the four header bytes: type, channel and a little-endian length. out is filled
// once the type is known, even when BadLength or BadChannel is returned. Length is checked before
// channel, so a frame wrong in both reports BadLength.
HeaderCheck check_header(const std::uint8_t *raw, FrameHeader &out)
{
    const TypeRule *rule = find_rule(raw[0]);
    if (rule == nullptr) {
        return HeaderCheck::UnknownType;
    }
    out.type = rule->type;
    out.channel = raw[1];
    // Example: raw[2] 0x10 and raw[3] 0x01 give length 0x0110 = 272.
    out.length = static_cast<std::uint16_t>(raw[2] | (raw[3] << 8));
    if (out.length < rule->min_len || out.length > rule->max_len) {
        return HeaderCheck::BadLength;
    }
    if (rule->channel_packet ? out.channel >= kChannelCount : (!rule->free_channel && out.channel != 0)) {
        return HeaderCheck::BadChannel;
    }
    return HeaderCheck::Ok;
}

void put_header(std::uint8_t *out, FrameType type, std::uint8_t channel, std::uint16_t length)
{
    out[0] = static_cast<std::uint8_t>(type);
    out[1] = channel;
    out[2] = static_cast<std::uint8_t>(length & 0xFF);
    out[3] = static_cast<std::uint8_t>(length >> 8);
}

// The length field takes payload.size() cast to 16 bits, so callers must keep each payload within
// its type's max_len, which check_header enforces on the receiving side.
std::string encode_frame(FrameType type, std::uint8_t channel, std::string_view payload)
{
    std::string out(kFrameHeaderSize, '\0');
    put_header(reinterpret_cast<std::uint8_t *>(out.data()), type, channel,
               static_cast<std::uint16_t>(payload.size()));
    out += payload;
    return out;
}

std::string_view frame_type_name(FrameType type)
{
    const TypeRule *rule = find_rule(static_cast<std::uint8_t>(type));
    return rule != nullptr ? rule->name : "UNKNOWN";
}

// Exactly kUidLength characters, each an uppercase A-Z or a digit; lowercase is refused.
bool valid_uid(std::string_view uid)
{
    return uid.size() == kUidLength && std::all_of(uid.begin(), uid.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// Writes 8 + 16 + 2 = 26 bytes, which matches the size check in decode_invite and the INVITE rule.
std::string encode_invite(const InvitePayload &p)
{
    std::string out;
    put_le(out, p.token, 8);
    put_field(out, p.app_ip, 16);
    put_le(out, p.app_port, 2);
    return out;
}

std::optional<InvitePayload> decode_invite(std::string_view payload)
{
    if (payload.size() != 26) {
        return std::nullopt;
    }
    InvitePayload p;
    p.token = get_le(payload, 0, 8);
    // The field holds dotted text of at most 15 characters and its terminator;
    // a relay that fills all 16 bytes does not get a longer address through.
    p.app_ip = get_field(payload, 8, 16).substr(0, 15);
    // The port starts at offset 24, after the 8-byte token and the 16-byte address field.
    p.app_port = static_cast<std::uint16_t>(get_le(payload, 24, 2));
    return p;
}

std::string encode_attach(const AttachPayload &p)
{
    std::string out;
    // A field of kUidLength + 1 bytes takes up to kUidLength characters; a shorter UID stays
    // zero-padded after the pop_back below.
    put_field(out, p.uid, kUidLength + 1);
    out.pop_back(); // the UID field is exactly 20 bytes, no terminator
    put_le(out, p.token, 8);
    return out;
}

std::optional<AttachPayload> decode_attach(std::string_view payload)
{
    if (payload.size() != kUidLength + 8) {
        return std::nullopt;
    }
    AttachPayload p;
    // The UID is copied raw, zero padding included; valid_uid is not applied here.
    p.uid = std::string(payload.substr(0, kUidLength));
    p.token = get_le(payload, kUidLength, 8);
    return p;
}

std::string encode_hello(const HelloPayload &p)
{
    std::string out;
    put_le(out, p.version, 4);
    // Auth data is cut to kMaxAuthData, and the length field states the cut size, so decode_hello
    // accepts what this writes.
    const std::size_t n = std::min(p.auth_data.size(), kMaxAuthData);
    put_le(out, n, 4);
    out.append(p.auth_data, 0, n);
    return out;
}

std::optional<HelloPayload> decode_hello(std::string_view payload)
{
    if (payload.size() < 8) {
        return std::nullopt;
    }
    HelloPayload p;
    p.version = static_cast<std::uint32_t>(get_le(payload, 0, 4));
    const std::uint64_t n = get_le(payload, 4, 4);
    // The stated length must equal the bytes that follow exactly; a payload with extra or missing
    // bytes is refused.
    if (n > kMaxAuthData || n != payload.size() - 8) {
        return std::nullopt;
    }
    p.auth_data = std::string(payload.substr(8));
    return p;
}

// Two zero-padded fields of kAuthFieldSize bytes each, with each text cut to kAuthFieldSize - 1
// characters.
std::string make_auth_data(std::string_view user, std::string_view password)
{
    std::string out;
    put_field(out, user, kAuthFieldSize);
    put_field(out, password, kAuthFieldSize);
    return out;
}

std::string encode_welcome(const WelcomePayload &p)
{
    std::string out;
    // A negative sid survives the trip: -1 goes out as FF FF FF FF, and the cast in decode_welcome
    // turns it back into -1.
    put_le(out, static_cast<std::uint32_t>(p.sid), 4);
    put_le(out, p.version, 4);
    return out;
}

std::optional<WelcomePayload> decode_welcome(std::string_view payload)
{
    if (payload.size() != 8) {
        return std::nullopt;
    }
    WelcomePayload p;
    p.sid = static_cast<std::int32_t>(static_cast<std::uint32_t>(get_le(payload, 0, 4)));
    p.version = static_cast<std::uint32_t>(get_le(payload, 4, 4));
    return p;
}

std::string encode_u32(std::uint32_t v)
{
    std::string out;
    put_le(out, v, 4);
    return out;
}

std::optional<std::uint32_t> decode_u32(std::string_view payload)
{
    // Accepts four or more bytes and reads only the first four, so bytes after the number are
    // ignored; an empty payload yields nullopt.
    if (payload.size() < 4) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(get_le(payload, 0, 4));
}

std::string encode_u16(std::uint16_t v)
{
    std::string out;
    put_le(out, v, 2);
    return out;
}

std::optional<std::uint16_t> decode_u16(std::string_view payload)
{
    // Unlike decode_u32, the size must be exactly 2.
    if (payload.size() != 2) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(get_le(payload, 0, 2));
}

} // namespace p2psvc
