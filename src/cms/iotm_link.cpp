// TCP writes to the IoT manager: one short connection per message, no answer
// read.
#include "cms/iotm_link.h"

#include <cstdio>
#include <cstring>

#include "p2p/session_channels.h"

// TEMPORARY: the IoT manager link is not here yet; app packets on channel 4
// are dropped until it lands.
int iotm_cmd_write(int len, char *frame)
{
    (void)len;
    (void)frame;
    return -1;
}

static_assert(IOTM_HEADER_SIZE == SESSION_IOTM_HEADROOM,
              "the session readers keep room for exactly one IoT manager header");

void iotm_app_packet(int, char *frame, int n)
{
    // Header: command (int32, little-endian) and an empty name.
    std::memset(frame, 0, IOTM_HEADER_SIZE);
    frame[0] = REQ_APP_DATA;
    iotm_cmd_write(n + IOTM_HEADER_SIZE, frame);
}
