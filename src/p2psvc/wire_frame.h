// Frames of the P2P wire protocol (docs/p2p-protocol.md): a 4-byte header
// (type, channel, little-endian payload length) and the payloads of the
// control frames. Shared by the gateway side, the relay server and the app
// client; pure functions on byte buffers, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace p2psvc {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxUnreliablePayload = 1388;
inline constexpr std::size_t kMaxReliablePayload = 1384;
inline constexpr std::size_t kMaxTunnelPayload = 16384;
inline constexpr std::size_t kUidLength = 20;
inline constexpr std::size_t kAuthFieldSize = 64;
inline constexpr std::size_t kMaxAuthData = 256;
inline constexpr int kChannelCount = 32;
inline constexpr int kMaxSessions = 8;
inline constexpr std::uint32_t kTunnelVersion = 0x03010513;
inline constexpr std::size_t kLoginChallengeSize = 32;
inline constexpr std::size_t kLoginProofSize = 64;

/// Reasons a gateway gives in TUNNEL_CLOSE (u32); no reason is an ordinary end.
enum class TunnelCloseReason : std::uint32_t {
    PortNotAllowed = 1, // the port is not one this session may reach
    NoTunnel = 2,       // tunnel id in use, or the session has all the tunnels it may have
    ConnectFailed = 3,  // nothing answers on the port
};

enum class FrameType : std::uint8_t {
    Login = 0x01,         // gateway -> relay: UID
    LoginOk = 0x02,       // relay -> gateway
    LoginRefused = 0x03,  // relay -> gateway: reason text
    Connect = 0x04,       // app -> relay: UID
    Invite = 0x05,        // relay -> gateway (login connection): token, app address
    Attach = 0x06,        // gateway -> relay (new connection): UID, token
    ConnectFailed = 0x07, // relay -> app: code, reason text
    Paired = 0x08,        // relay -> app: the gateway is on the line
    LoginChallenge = 0x09, // relay -> gateway: random bytes the gateway signs
    LoginProof = 0x0A,     // gateway -> relay: signature of the challenge with the device key
    Hello = 0x10,         // app -> gateway: version, authentication data
    Welcome = 0x11,       // gateway -> app: SID, version
    Refused = 0x12,       // gateway -> app: code
    Reliable = 0x20,      // channel packet, ordered, never dropped
    Unreliable = 0x21,    // channel packet the sender may drop
    TunnelOpen = 0x30,    // app -> gateway: tunnel id (channel byte), loopback port
    TunnelOpened = 0x31,  // gateway -> app
    TunnelData = 0x32,    // both ways
    TunnelClose = 0x33,   // both ways
    Ping = 0x40,          // keep-alive, both ways
    Bye = 0x41,           // orderly end of a session
};

/// Codes of ConnectFailed frames.
enum class ConnectFailure : std::uint32_t {
    NotLoggedIn = 1,
    NoAnswer = 2,
    BadRequest = 3,
};

struct FrameHeader {
    FrameType type{};
    std::uint8_t channel = 0;
    std::uint16_t length = 0;
};

enum class HeaderCheck {
    Ok,
    UnknownType,
    BadLength,
    BadChannel,
};

/// Checks a raw 4-byte header: known type, payload length within the type's
/// bounds, channel 0..31 on channel packets and 0 on frames without one.
HeaderCheck check_header(const std::uint8_t *raw, FrameHeader &out);

/// Writes a header into out[0..3].
void put_header(std::uint8_t *out, FrameType type, std::uint8_t channel, std::uint16_t length);

/// A whole frame as bytes.
std::string encode_frame(FrameType type, std::uint8_t channel, std::string_view payload);

/// Text name of a frame type for diagnostics.
std::string_view frame_type_name(FrameType type);

/// True for 20 capital letters and digits.
bool valid_uid(std::string_view uid);

struct InvitePayload {
    std::uint64_t token = 0;
    std::string app_ip; // at most 15 characters
    std::uint16_t app_port = 0;
};
std::string encode_invite(const InvitePayload &p);
std::optional<InvitePayload> decode_invite(std::string_view payload);

struct AttachPayload {
    std::string uid;
    std::uint64_t token = 0;
};
std::string encode_attach(const AttachPayload &p);
std::optional<AttachPayload> decode_attach(std::string_view payload);

struct HelloPayload {
    std::uint32_t version = kTunnelVersion;
    std::string auth_data;
};
std::string encode_hello(const HelloPayload &p);
std::optional<HelloPayload> decode_hello(std::string_view payload);

/// The 128 bytes of authentication data: user name and password, each in a
/// zero-filled 64-byte field (cut to 63 characters).
std::string make_auth_data(std::string_view user, std::string_view password);

struct WelcomePayload {
    std::int32_t sid = 0;
    std::uint32_t version = kTunnelVersion;
};
std::string encode_welcome(const WelcomePayload &p);
std::optional<WelcomePayload> decode_welcome(std::string_view payload);

/// Frames that carry one signed or unsigned 32-bit number (Refused, Bye,
/// TunnelClose) and an optional text (ConnectFailed).
std::string encode_u32(std::uint32_t v);
std::optional<std::uint32_t> decode_u32(std::string_view payload);
std::string encode_u16(std::uint16_t v);
std::optional<std::uint16_t> decode_u16(std::string_view payload);

} // namespace p2psvc
