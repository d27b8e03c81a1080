// TEMPORARY stand-ins for what the session manager hands on to code that has
// not landed yet: the SIP reader of channel 8 and the RTSP and SSH command
// rings. Each keeps the shape its owner gives it (the
// readers start, run and end on the same flags) but drops the data. An owner
// landing the real code deletes its block here.
#include <array>
#include <cstdio>

#include "p2p/rtsp_cmd_queue.h"
#include "p2p/session_table.h"
#include "p2p/ssh_cmd_queue.h"
#include "p2psvc/p2p_service.h"
#include "sip/p2p_sip_reader.h"

// --- SIP reader (phone-side SIP handling) --------------------------------------
void thread_tutkrxsipcmd(int sid)
{
    printf("[thread_tutkrxsipcmd] Thread started...[%d, %d]\n", sid, 8);
    IOTC_Session_Channel_ON(sid, 8);
    tutk_ch_data[sid].active = 1;
    std::array<char, 1389> buf;
    while (tutk_ch_data[sid].active)
        (void)IOTC_Session_Read(sid, buf.data(), 1388, 6000, 8);
    printf("[thread_tutkrxsipcmd] Thread exit...[%d, %d]\n", sid, 8);
}

// --- RTSP and SSH command rings ------------------------------------------------
int push_RtspCmdQ(int, int, const char *)
{
    return 0;
}

int push_SshCmdQ(int, int, const char *)
{
    return 0;
}
