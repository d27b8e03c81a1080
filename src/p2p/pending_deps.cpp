// TEMPORARY stand-in for the P2P service's reliable write (see pending_deps.h):
// without the service no session can carry anything.
#include "p2p/pending_deps.h"

int IOTC_Session_Write_Reliable_NB(int, const char *, int, int)
{
    return -14;
}
