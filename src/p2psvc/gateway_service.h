// The gateway side of the P2P service as an object: the relay login under the
// gateway's UID, the LAN listener, app sessions with their 32 channels,
// keep-alives and tunnels to loopback ports. Its sockets live on an event
// thread of its own; every operation may be called from any thread. One
// instance lives for the whole run behind the operations of p2p_service.h;
// tests, benchmarks and tools make their own.
#pragma once

#include "p2psvc/p2p_service.h"
#include "p2psvc/service_settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace p2psvc {

namespace gateway {
struct GatewayState;
}

/// Counters of one gateway service, for tests, benchmarks and diagnostics.
struct ServiceStats {
    std::uint64_t unreliable_dropped_tx = 0; ///< unreliable writes the connection could not take
    std::uint64_t dropped_rx = 0;            ///< packets dropped on arrival (channel off, buffer full)
    std::uint64_t sessions_accepted = 0;
    std::uint64_t sessions_refused = 0;
    std::uint64_t bad_frames = 0; ///< connections closed for a frame that broke the protocol
};

class GatewayService {
public:
    /// Timings of keep-alives and hand-shakes; tests shorten them.
    struct Timing {
        std::chrono::milliseconds ping_every{1000};
        std::chrono::milliseconds dead_after{5000};
        std::chrono::milliseconds handshake_limit{10000};
        std::chrono::milliseconds ended_slot_hold{30000};
        std::chrono::milliseconds relay_retry{5000};
    };

    /// Which loopback ports the apps of a session may open tunnels to.
    using TunnelRule = std::function<bool(int sid, std::uint16_t port)>;
    /// The gateway's own rule: the session's RTSP request port (54784 + SID)
    /// and its RTSP A/V stream port (54816 + SID), nothing else.
    static bool rtsp_ports_of_session(int sid, std::uint16_t port);

    GatewayService();
    /// Ends every connection and stops the service's threads.
    ~GatewayService();
    GatewayService(const GatewayService &) = delete;
    GatewayService &operator=(const GatewayService &) = delete;

    // Set-up; the operation of p2p_service.h each one backs is named.
    void set_max_sessions(int n);                                          ///< IOTC_Set_Max_Session_Number
    void set_status_callback(P2PTunnelStatusCallback cb, void *arg);       ///< P2PTunnelServer_GetStatus
    void set_info_callback(P2PTunnelSessionInfoCallback cb, void *arg);    ///< P2PTunnelServer_GetSessionInfo
    /// Before initialize only.
    void set_timing(const Timing &t);
    /// Before initialize only; rtsp_ports_of_session until set.
    void set_tunnel_rule(TunnelRule rule);
    /// Starts the event thread with these settings (P2PTunnelServerInitialize).
    int initialize(int max_connections, const ServiceSettings &settings);
    int start(const char *uid); ///< P2PTunnelServer_Start

    // Sessions, with the results of the operations they back.
    int set_buf_size(int sid, int bytes);                     ///< P2PTunnel_SetBufSize
    int session_check(int sid, IOTCSessionCheckInfo *record); ///< IOTC_Session_Check
    int channel_on(int sid, int ch);                          ///< IOTC_Session_Channel_ON
    int channel_off(int sid, int ch);                         ///< IOTC_Session_Channel_OFF
    int read(int sid, char *buf, int max, unsigned int timeout_ms, int ch); ///< IOTC_Session_Read
    int read_batch(int sid, IOTCReadSlot *slots, int n, unsigned int timeout_ms, int ch); ///< IOTC_Session_Read_Batch
    /// IOTC_Session_Write (unreliable) or IOTC_Session_Write_Reliable_NB (reliable).
    int write(int sid, const char *buf, int len, int ch, bool reliable);
    /// IOTC_Session_Write_Batch: n unreliable packets in one call.
    int write_batch(int sid, const IOTCPacket *pkts, int n, int ch);
    int disconnect(int sid); ///< P2PTunnelServer_Disconnect

    ServiceStats stats() const;
    /// Port the LAN listener is bound to; 0 while it is not listening.
    std::uint16_t lan_port() const;
    bool logged_in() const;

private:
    std::unique_ptr<gateway::GatewayState> state_;
};

} // namespace p2psvc
