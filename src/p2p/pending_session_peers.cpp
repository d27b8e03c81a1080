// TEMPORARY stand-ins for what the session manager hands on to code that has
// not landed yet: the RTSP and SSH command rings. Each keeps the shape its
// owner gives it but drops the data. An owner landing the real code deletes
// its block here.
#include "p2p/rtsp_cmd_queue.h"
#include "p2p/ssh_cmd_queue.h"

// --- RTSP and SSH command rings ------------------------------------------------
int push_RtspCmdQ(int, int, const char *)
{
    return 0;
}

int push_SshCmdQ(int, int, const char *)
{
    return 0;
}
