// TEMPORARY stand-ins for helpers other subsystems are landing (see
// pending_deps.h). Deleted block by block as the real ones arrive.
#include "p2p/pending_deps.h"

#include <cstring>

LanInfo mylan[2];

int select_lan_address(char *dst, const char *)
{
    strcpy(dst, mylan[0].Ip);
    return 0;
}

int IOTC_Session_Write_Reliable_NB(int, const char *, int, int)
{
    return -14;
}
