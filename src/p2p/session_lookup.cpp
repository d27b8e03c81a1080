// Lookup of a session by the device id its app logged in with. The login texts
// change under tutk_login_mutex, so a lookup never sees half a device id.
#include "p2p/session_lookup.h"

#include <cstring>
#include <mutex>

#include "p2p/session_table.h"

int tutk_search_channel(const char *device_id)
{
    if (device_id == nullptr || device_id[0] == '\0')
        return -1;
    std::lock_guard lock(tutk_login_mutex);
    for (int sid = 0; sid < P2P_SESSIONS; ++sid) {
        const char *id = tutk_ch_data[sid].device_id;
        if (id[0] != '\0' && strncmp(id, device_id, sizeof tutk_ch_data[sid].device_id) == 0 &&
            strlen(device_id) < sizeof tutk_ch_data[sid].device_id)
            return sid;
    }
    return -1;
}
