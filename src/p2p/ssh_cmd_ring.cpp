// The SSH command ring. Producers are each session's channel-7 reader and
// live check; the single consumer is the SSH worker (ssh_tunnel.cpp). The
// ring carries a byte stream, so a record is never cut or dropped to make
// room: a producer waits for the worker, and only gives up (saying so) when
// the ring stays full for SSH_CMD_Q_MAX_WAITS steps.
#include "p2p/ssh_cmd_queue.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <semaphore>

#include "p2p/record_ring.h"

std::array<char, SSH_CMD_Q_SIZE> SshCmd_Q;
std::atomic<int> SshQtp{0}; // write index
std::atomic<int> SshQbp{0}; // read index
std::mutex Sshcmd_mutex;
std::counting_semaphore<> Sshcmd_sem{0};

namespace {

RecordRing ring(SshCmd_Q, SshQtp, SshQbp, Sshcmd_mutex);

} // namespace

int push_SshCmdQ(int sid, int len, const char *data)
{
    const int rc = ring.push(sid, len, data, SSH_CMD_Q_MAX_WAITS);
    if (rc == -2)
        printf("[%d] SSH queue full, %d bytes not queued\n", sid, len);
    if (rc != 0)
        return -1;
    Sshcmd_sem.release();
    return 0;
}

int pop_SshCmdQ(int *sid, char *buf)
{
    return ring.pop(sid, buf);
}

void ssh_cmd_wait()
{
    Sshcmd_sem.acquire();
}

void ssh_cmd_wake()
{
    Sshcmd_sem.release();
}
