// Storage of the app session table and its per-session write locks.
// The locks are statically initialised so that they exist before any thread
// (the LAN SIP relay may write to a session as soon as the loop runs).
#include "p2p/session_table.h"

#include <mutex>
#include <cstdio>

tutk_ch_t tutk_ch_data[P2P_SESSIONS];

std::mutex tutk_peer_mutex[P2P_SESSIONS];
std::mutex tutk_sip_mutex[P2P_SESSIONS];
std::mutex tutk_iot_mutex[P2P_SESSIONS];

std::mutex tutk_login_mutex;

void tutk_copy_device_id(int sid, char *out, std::size_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    if (!tutk_sid_valid(sid))
        return;
    std::lock_guard lock(tutk_login_mutex);
    snprintf(out, size, "%s", tutk_ch_data[sid].device_id);
}
