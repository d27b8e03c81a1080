// HUB_core: the resident daemon of the home gateway. Brings the subsystems up
// in a fixed order, then leaves the main thread to the debug console.
//
// This is the only place that knows every layer. Before any thread starts it
// fills the three hand-off tables through which the lower layers reach the
// upper ones: the event loop's port handlers, the session manager's channel
// handlers and the console's keys.
#include <csignal>
#include <cstdio>
#include <vector>

#include "cms/cmd_queue.h"
#include "cms/cms_loop.h"
#include "cms/cms_protocol.h"
#include "cms/console_keys.h"
#include "cms/iotm_link.h"
#include "cms/rezozoz_cmd.h"
#include "core/config.h"
#include "core/console.h"
#include "core/device_identity.h"
#include "core/lan_info.h"
#include "core/pidfile.h"
#include "core/remote_log.h"
#include "p2p/event_loop.h"
#include "p2p/rtsp_cmd_queue.h"
#include "p2p/session_channels.h"
#include "p2p/session_manager.h"
#include "p2p/ssh_cmd_queue.h"
#include "p2p/video_relay.h"
#include "p2p/video_worker.h"
#include "push/push.h"
#include "sip/channel_table.h"
#include "sip/invite_table.h"
#include "sip/lan_sip_relay.h"
#include "sip/p2p_sip_reader.h"
#include "sip/reinvite.h"
#include "update/update.h"

namespace {

// Where each port of the LAN event loop that an upper layer serves goes.
void install_loop_handlers()
{
    set_loop_handlers({
        .lan_sip = read_cb,
        .cms_udp = udp_cmscmd_proc,
        .cms_tcp_accept = cmscmd_on_accept,
        .find_cms = SendFindCMS,
        .find_gateway = SendFindTavorGW,
        .push_clock = clock_handler,
        .cms_connection = cmscmd_serve_connection,
    });
}

// Where an app session's channels go.
void install_session_handlers()
{
    set_session_handlers({
        .sip_reader = thread_tutkrxsipcmd,
        .iotm_packet = iotm_app_packet,
        .rezozoz_text = [](int sid, char *text) { decode_rezozoz_cmd(sid, text); },
        .call_alive = update_listnote,
    });
}

// The console's test keys: the CMS ones, and O, which starts the two
// certificate checksum queries exactly as the update thread does.
void install_console_keys()
{
    const std::span<const ConsoleKey> cms = cms_console_keys();
    static std::vector<ConsoleKey> keys(cms.begin(), cms.end());
    keys.push_back({'O', pem_checksum_query});
    console_set_keys(keys);
}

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
    // The CMS client (command and device threads, the re-invite thread), then
    // the update thread. What the last reboot installed is reported first.
    cmsclient_init();
    if (g_uConfig.CmsIP[0] != '\0')
        report_finished_updates();
    fwupdate_init();
}

} // namespace

int main()
{
    // Standard output is usually a pipe or a log file: keep it line-buffered
    // so that lines from all threads come out whole and in order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A peer that goes away while the gateway still writes to it (an app
    // closing its RTSP tunnel while a camera streams, a management server that
    // resets its connection) must give that write an error, which every writer
    // handles; the default action of SIGPIPE would end the whole daemon. Before
    // any thread starts, so that all of them, and the libraries' own writes on
    // them, share it; programs the daemon starts get the default back.
    signal(SIGPIPE, SIG_IGN);
    install_loop_handlers();
    install_session_handlers();
    install_console_keys();
    program_int();
    tutk_init();
    lan_init();
    av_stream_init();
    IocCmd_init(); // the IoT manager's LAN command sender
    // The RTSP and SSH command workers and the video worker (recording).
    if (RtspCmd_init() < 0)
        printf("Init RTSPCmd Sem error!\n");
    SshCmd_init();
    Record_init();
    PushM_init();
    Iotmlog_init();
    syslog_init(SyslogTarget.SyslogServer, SyslogTarget.DebugLevel);
    pidfile_write("/var/run/HUB_core.pid");
    update_pem_digests();
    derive_device_sn(tutk_login_uid());
    watch_dog_update_tm = 20;
    fwupdate_go();
    console_loop();
}
