// Result codes of the P2P service operations (p2p_service.h), by name, for
// the service itself and for every caller above it. The values are what the
// session manager, the SIP reader and the media relays act on; never change
// one.
#pragma once

namespace p2psvc {

enum Result : int {
    kOk = 0,
    kNoInternet = -1, // P2PTunnelServer_Start: the relay server cannot be reached
    kNotInitialised = -12,
    kTimeout = -13, // IOTC_Session_Read: nothing arrived within the time-out
    kInvalidSession = -14,
    kRemoteClosed = -22,   // the session ended: the app closed it (BYE, end of connection, bad frame)
    kRemoteTimedOut = -23, // the session ended: nothing heard from the app for too long
    kChannelOff = -26,
    kTooLarge = -46,
    kNotReady = -51,         // the session has not been established yet
    kQueueFull = -52,        // IOTC_Session_Write_Reliable_NB: the reliable send queue is full for now
    kReliableTooLarge = -53,
    kBadUid = -30002,
    kTunnelDisconnected = -30006,
    kAlreadyInitialised = -30007,
    kNoSuchSession = -30010,
    kTooManySessions = -30012, // told to an app when every SID is taken
    kServerNotRunning = -30020,
    kBadSidOrSize = -30021,

    // Codes this service never returns but that its callers must handle like
    // the one named in the comment, because the operations are defined to
    // allow them; the gateway does not tell them apart.
    kNoInternetServerUnreachable = -32, // like kNoInternet
    kNoInternetNetworkDown = -41,       // like kNoInternet
    kNoInternetNoAnswer = -60,          // like kNoInternet
    kReliableNotReady = -54,            // like kNotReady
    kReliableBusy = -61,                // like kQueueFull
    kReliableWindowFull = -62,          // like kQueueFull
};

/// P2PTunnelServer_Start found no way out to the platform: retry later.
constexpr bool no_internet(int rc)
{
    return rc == kNoInternet || rc == kNoInternetServerUnreachable || rc == kNoInternetNetworkDown ||
           rc == kNoInternetNoAnswer;
}

/// IOTC_Session_Write_Reliable_NB refused the packet for the moment: retry.
constexpr bool queue_refused(int rc)
{
    return rc == kQueueFull || rc == kReliableBusy || rc == kReliableWindowFull;
}

} // namespace p2psvc
