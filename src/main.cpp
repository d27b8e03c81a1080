// HUB_core: the resident daemon of the home gateway. Brings the subsystems up
// in a fixed order, then leaves the main thread to the debug console.
#include <cstdio>

#include "cms/cmd_queue.h"
#include "core/config.h"
#include "core/console.h"
#include "core/device_identity.h"
#include "core/lan_info.h"
#include "core/pidfile.h"
#include "core/remote_log.h"
#include "p2p/event_loop.h"
#include "p2p/session_manager.h"
#include "p2p/video_relay.h"
#include "p2p/video_worker.h"
#include "sip/channel_table.h"
#include "sip/invite_table.h"
#include "sip/reinvite.h"

namespace {

// The first block of start-up: everything the threads started later rely on.
void program_int()
{
    show_program_ver();
    learn_lan_interfaces();
    init_linklist();
    init_invite_hashmap();
    // Locks are statically initialised; the CMS queue's semaphore is not.
    cmd_queue_init();
    ini_init();
    check_version();
    // Start the CMS client.
    check_invite_init();
}

} // namespace

int main()
{
    // Standard output is usually a pipe or a log file: keep it line-buffered
    // so that lines from all threads come out whole and in order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    program_int();
    tutk_init();
    lan_init();
    av_stream_init();
    // Start the IoT manager command sender, the RTSP and SSH command senders.
    Record_init();
    // Start the push dispatcher and the IoT manager log, picture and discovery
    // threads.
    syslog_init(SyslogTarget.SyslogServer, SyslogTarget.DebugLevel);
    pidfile_write("/var/run/HUB_core.pid");
    update_pem_digests();
    derive_device_sn(tutk_login_uid());
    watch_dog_update_tm = 20;
    console_loop();
}
