// TEMPORARY: the RezoZOZ command handling is not here yet; app commands on
// channel 6 are dropped until it lands.
#include "cms/rezozoz_cmd.h"

void decode_rezozoz_cmd(int sid, char *text)
{
    (void)sid;
    (void)text;
}
