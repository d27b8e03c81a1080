// TEMPORARY stand-ins for the CMS command service's update flags, lists and
// RezoZOZ query (see cms_standins.h). Until that service lands nothing sets
// the flags, the lists count as not loaded, no time broadcast goes out and the
// RezoZOZ has no gateway ID to give.
#include "update/cms_standins.h"

std::atomic<int> chkupdate{0};
char fwupdat_sn[32];
int devicedb = -1;
int phonedb = -1;

void SendBroadcastTimeSync(int, int) {}

int get_rezozoz_riziv_id(char *)
{
    return -1;
}
