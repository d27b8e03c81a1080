// The gateway's own RTP ports per channel slot: the SDP rewriter offers them to
// the LAN and to the phones, the event loop binds them, the media relay serves them.
#pragma once

#include <array>

#include "p2p/session_table.h"

inline constexpr int RELAY_SLOTS = P2P_SESSIONS;

/// Audio relay port of slot n: 4100 + 2n.
inline constexpr std::array<int, RELAY_SLOTS> def_audioport = {4100, 4102, 4104, 4106,
                                                               4108, 4110, 4112, 4114};
/// Video relay port of slot n: 4200 + 2n.
inline constexpr std::array<int, RELAY_SLOTS> def_videoport = {4200, 4202, 4204, 4206,
                                                               4208, 4210, 4212, 4214};
