// TEMPORARY stand-ins for what the session manager and the loop hand on to
// the SSH tunnel, which has not landed yet: its command ring and its control
// datagrams. Each keeps the shape its owner gives it but drops the data. The
// SSH tunnel's code deletes this file.
#include "p2p/ssh_cmd_queue.h"
#include "p2p/ssh_ctrl.h"

int push_SshCmdQ(int, int, const char *)
{
    return 0;
}

void ssh_ctrl_cmd(int, bool) {}
