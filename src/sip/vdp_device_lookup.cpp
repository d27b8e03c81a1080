// PLACEHOLDER until the LAN SIP relay lands: the query to the management
// server is not written yet, so every device number is unknown.
#include "sip/vdp_device_lookup.h"

int find_vdp_device_ip(const char *device_number, char *ip)
{
    (void)device_number;
    (void)ip;
    return -1;
}
