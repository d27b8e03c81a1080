// TEMPORARY stand-ins for the IoT manager and I/O-process links (issue 17),
// so that the CMS protocol runs end to end before they land; an owner landing
// the real code deletes its stand-in here.
#include "cms/cms_standins.h"

#include <event2/bufferevent.h>

#include <cstdio>

void notice_iotm_downloadiptable() {}

void notice_iotm_alarmevent(const char *) {}

void cms_start_io_process_thread() {}

// The IoT manager's TCP port (54544) is handed over to its owner; until then
// what arrives is read and dropped.
void iotm_cmd_read(bufferevent *bev)
{
    char buf[1536];
    while (bufferevent_read(bev, buf, sizeof buf) > 0) {
    }
}
