// Sizes and the call record shared by the SIP toolkit, the channel table and
// every thread that relays SIP between the LAN and the phones.
#pragma once

#include <cstddef>
#include <cstdint>

/// Every SIP buffer of the call-control code: at most 1387 characters and a terminator.
inline constexpr std::size_t SIP_MSG_SIZE = 1388;
inline constexpr std::size_t SIP_MSG_MAX = SIP_MSG_SIZE - 1;

/// Call-id key: 32 characters of the upper-cased Call-ID value and a terminator.
inline constexpr std::size_t CALLID_KEY_LEN = 32;
inline constexpr std::size_t CALLID_KEY_SIZE = CALLID_KEY_LEN + 1;

/// Dotted IPv4 text and its terminator.
inline constexpr std::size_t IP_TEXT_SIZE = 16;

/// How a phone sees the call: the gateway is 127.0.0.1, the LAN device 127.0.0.2,
/// and SIP ports 5060 and 5061 are swapped.
inline constexpr const char *PHONE_VIEW_GATEWAY = "127.0.0.1";
inline constexpr const char *PHONE_VIEW_PEER = "127.0.0.2";

/// Channel value of a call whose phone has no P2P session.
inline constexpr int32_t NO_PHONE_CHANNEL = 255;

/// One call: a node of the channel table, and the working record that the
/// classifiers fill and callers hand to add_listnote by value (the two link
/// fields are ignored there).
struct ListNote {
    int32_t prev;                 ///< previous node number, 0 = none
    int32_t next;                 ///< next node number, 0xFFFF = end of list
    char callid[CALLID_KEY_SIZE]; ///< call-id key; first byte 0 marks a free node
    int32_t expire;               ///< wall-clock second after which the node may be reclaimed
    char ip[IP_TEXT_SIZE];        ///< dotted address of the LAN device in the call
    int32_t video_pt;             ///< RTP payload number of H.264 from the SDP
    int32_t audio_codec;          ///< 0 = G.711 mu-law
    int32_t video_port;           ///< LAN device's video RTP port
    int32_t audio_port;           ///< LAN device's audio RTP port
    int32_t channel;              ///< P2P channel slot 0..7 of the phone, NO_PHONE_CHANNEL = none
    int16_t is_ios;               ///< 1 = the phone's app announced itself as the iOS SDK
};
