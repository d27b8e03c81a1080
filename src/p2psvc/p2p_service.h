// P2P service operations: what the session manager and the media relays call
// to log the gateway in under its UID, accept app sessions and move packets on
// the numbered channels of a session. Every operation may be called from any
// thread; both callbacks run on the service's own event thread and must return
// quickly. Result codes are the negative numbers listed with each operation;
// result_codes.h names them.
#pragma once

#include <cstdint>

/// Connection modes reported in the session records.
enum : std::uint8_t {
    P2P_MODE_P2P = 0,
    P2P_MODE_RELAY = 1,
    P2P_MODE_LAN = 2,
};

/// Status code handed to the status callback when the tunnel of a session drops.
inline constexpr int P2PTUNNEL_ER_DISCONNECTED = -30006;

/// Handed to the session-information callback once an app has connected and
/// sent its authentication data. The record and the data it points to belong
/// to the service and are valid only during the callback.
struct P2PTunnelSessionInfo {
    std::int32_t sid;
    std::uint8_t mode;     ///< P2P_MODE_P2P, P2P_MODE_RELAY or P2P_MODE_LAN
    std::uint8_t nat_type; ///< NAT type of the remote side
    char remote_ip[16];    ///< dotted text, zero-terminated
    std::uint16_t remote_port;
    std::uint32_t p2ptunnel_version; ///< tunnel protocol version of the app
    std::uint32_t auth_data_len;     ///< bytes at auth_data
    const char *auth_data;           ///< 64-byte user name field, then 64-byte password field
};

/// Filled by IOTC_Session_Check.
struct IOTCSessionCheckInfo {
    std::uint8_t mode; ///< P2P_MODE_P2P, P2P_MODE_RELAY or P2P_MODE_LAN
    char remote_ip[16];
    std::uint16_t remote_port;
    std::uint16_t vpg_vid; ///< relay server identity, three numbers
    std::uint16_t vpg_pid;
    std::uint8_t vpg_gid;
    std::uint8_t remote_nat_type;
};

/// Status callback: error_code -30006 reports that the tunnel of sid dropped.
using P2PTunnelStatusCallback = void (*)(int error_code, int sid, void *user_arg);
/// Session-information callback: return 0 to accept the session, a negative
/// value to refuse it (the app is told the value and dropped).
using P2PTunnelSessionInfoCallback = int (*)(P2PTunnelSessionInfo *info, void *user_arg);

/// Upper bound on concurrent app sessions (at most 8, SIDs 0..7); values below 1 are ignored.
void IOTC_Set_Max_Session_Number(int max_sessions);

/// Registers the status callback. Returns 0.
int P2PTunnelServer_GetStatus(P2PTunnelStatusCallback status_cb, void *user_arg);

/// Library versions as packed 32-bit numbers.
unsigned int P2PTunnel_Version();
unsigned int RDT_GetRDTApiVer();

/// Starts the service's event thread and reads its settings ("p2psvc.ini" in
/// the working directory). max_connections bounds the connections that have
/// not yet authenticated. Returns 0, -30007 if already initialised, or another
/// negative code when the thread cannot be started.
int P2PTunnelServerInitialize(int max_connections);

/// Registers the session-information callback. Returns 0.
int P2PTunnelServer_GetSessionInfo(P2PTunnelSessionInfoCallback info_cb, void *user_arg);

/// Logs the gateway in to the relay server under uid (20 capital letters and
/// digits) and opens the LAN listener. Returns 0 once logged in; -1 when the
/// relay cannot be reached; -30020 before initialisation; -30002 for a UID
/// that is not well formed or that the relay refuses. Once logged in, the
/// service keeps the login up by itself.
int P2PTunnelServer_Start(const char *uid);

/// Sets the receive buffer of a session: unread packets up to this many bytes
/// are held before the sender is slowed down. Returns 0; -30021 bad SID or
/// size; -30010 no such session.
int P2PTunnel_SetBufSize(int sid, int bytes);

/// Fills record with the connection details of sid. Returns 0 or -14.
int IOTC_Session_Check(int sid, IOTCSessionCheckInfo *record);

/// Switches channel ch (0..31) of sid on. Returns 0; -26 for a channel above
/// 31 or an invalid session.
int IOTC_Session_Channel_ON(int sid, int ch);

/// Switches channel ch of sid off and discards what it holds; reads and writes
/// on it then fail with -26. Returns 0 or -26.
int IOTC_Session_Channel_OFF(int sid, int ch);

/// Copies one packet of channel ch into buf (cut to max bytes) and returns its
/// length. Waits up to timeout_ms; with 0 it returns 0 at once when nothing is
/// queued. -13 timeout, -22 session closed by the app, -23 app timed out, -14
/// invalid session, -26 channel off, -12 service not initialised.
int IOTC_Session_Read(int sid, char *buf, int max, unsigned int timeout_ms, int ch);

/// One packet buffer of IOTC_Session_Read_Batch: cap bytes at buf; len is set
/// to the length of the packet copied there (cut to cap).
struct IOTCReadSlot {
    char *buf;
    int cap;
    int len;
};

/// Reads up to n packets of channel ch into slots 0.. in order: waits for the
/// first as IOTC_Session_Read does, then takes those queued behind it without
/// waiting, all under one hold of the session. For a reader whose packets
/// come faster than it wakes (call audio). Returns the number of packets
/// read, or what IOTC_Session_Read returns instead of a packet.
int IOTC_Session_Read_Batch(int sid, IOTCReadSlot *slots, int n, unsigned int timeout_ms, int ch);

/// Sends an unreliable packet of at most 1388 bytes; never blocks. Returns the
/// bytes sent, 0 when the packet was dropped because the connection could not
/// take it at once, -46 if len is above 1388, -26 channel off, -14 invalid
/// session, -22/-23 once the session has ended.
int IOTC_Session_Write(int sid, const char *buf, int len, int ch);

/// One packet of IOTC_Session_Write_Batch.
struct IOTCPacket {
    const char *buf;
    int len;
};

/// Sends n unreliable packets on channel ch in order, as n calls of
/// IOTC_Session_Write would, but with the session looked up and locked once
/// and all frames handed to the connection together: the way for a caller
/// that has several packets at hand (a batch of LAN media) to spend one
/// system call rather than n on them. Each packet is dropped on its own by
/// the rule of IOTC_Session_Write; one above 1388 bytes is skipped. Returns
/// the number of packets sent, or the code IOTC_Session_Write would return
/// when the session or channel takes none (-26, -14, -22/-23).
int IOTC_Session_Write_Batch(int sid, const IOTCPacket *pkts, int n, int ch);

/// Queues a reliable, ordered packet of at most 1384 bytes; never blocks.
/// Returns 0 when queued, -53 if len is above 1384, -51 before the session
/// is established, -52 when the send queue is full, -26 channel off, -14
/// invalid session, -22/-23 once the session has ended.
int IOTC_Session_Write_Reliable_NB(int sid, const char *buf, int len, int ch);

/// Ends the session sid and frees the SID. Returns 0; -30020 service not
/// running; -30021 SID out of range; -30010 no such session.
int P2PTunnelServer_Disconnect(int sid);
