// The P2P session manager: logs the gateway in to the P2P platform under its
// UID, accepts and authenticates app sessions, runs the per-session reader
// threads, logs out dead or duplicate sessions, and writes large messages to
// apps in compressed, CRC-checked fragments.
#pragma once

#include <mutex>
#include <atomic>

struct GatewayConfig;

/// Set once to end the session watchdog (the process's quit request).
extern std::atomic<bool> tutk_quit;

/// Serialises whole fragmented messages on the wire.
extern std::mutex en_frament_mutex;

/// The UID the gateway logs in with: Tutk_UID when Tutk_Key is non-zero and
/// Tutk_UID is not empty, otherwise ETutk_UID.
const char *choose_login_uid(const GatewayConfig &config);

/// The login UID chosen from the configuration record (load it first). Start-up
/// derives the device serial number from it.
const char *tutk_login_uid();

/// Initialises the P2P service and starts the login and watchdog threads.
/// Returns 0, or -1 when the service cannot be initialised (no P2P service in
/// this run; the rest of the gateway goes on).
int tutk_init();

/// Sends len bytes of data to the app on session sid (255: every active
/// session) on channel, compressed and cut into fragments; also a copy to the
/// local MQTT proxy when MqttProxy is set. Returns the number of fragments of
/// the message, or -1.
int encode_frament(int sid, int channel, int len, const char *data);
