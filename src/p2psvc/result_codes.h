// Result codes of the P2P service operations, named for the service's own
// code and its tests. The values are what the session manager relies on.
#pragma once

namespace p2psvc {

enum Result : int {
    kOk = 0,
    kNoInternet = -1, // relay server cannot be reached
    kNotInitialised = -12,
    kTimeout = -13,
    kInvalidSession = -14,
    kRemoteClosed = -22,
    kRemoteTimedOut = -23,
    kChannelOff = -26,
    kTooLarge = -46,
    kNotReady = -51,
    kQueueFull = -52,
    kReliableTooLarge = -53,
    kBadUid = -30002,
    kTunnelDisconnected = -30006,
    kAlreadyInitialised = -30007,
    kNoSuchSession = -30010,
    kTooManySessions = -30012, // told to an app when every SID is taken
    kServerNotRunning = -30020,
    kBadSidOrSize = -30021,
};

} // namespace p2psvc
