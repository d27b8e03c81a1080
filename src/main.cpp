// HUB_core: the resident daemon of the home gateway. Brings the subsystems up
// in a fixed order, then leaves the main thread to the debug console.
#include <cstdio>

#include "cms/cmd_queue.h"
#include "core/console.h"
#include "core/pidfile.h"
#include "p2p/event_loop.h"

namespace {

// The first block of start-up: everything the threads started later rely on.
void program_int()
{
    show_program_ver();
    // Learn both interfaces, the default gateway and the DNS server.
    // Create the channel table and the invite table.
    // Locks are statically initialised; the CMS queue's semaphore is not.
    cmd_queue_init();
    // Load the configuration file and keep its version in step.
    // Start the CMS client.
}

} // namespace

int main()
{
    // Standard output is usually a pipe or a log file: keep it line-buffered
    // so that lines from all threads come out whole and in order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    program_int();
    // Start the P2P session manager.
    lan_init();
    // Seed the RTP sequence counters.
    // Start the IoT manager command sender, the RTSP and SSH command senders,
    // the recording threads, the push dispatcher and the IoT manager log,
    // picture and discovery threads.
    // Open the remote log.
    pidfile_write("/var/run/HUB_core.pid");
    // Keep the digests of the APNs certificates up to date.
    // Derive the device serial number.
    watch_dog_update_tm = 20;
    console_loop();
}
