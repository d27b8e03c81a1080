// Call pushes. The batch, its timer handling and the VoIP sender land with
// the push dispatcher; until then these entry points accept their calls and
// send nothing, so that the SIP relay can already call them.
#include "push/push.h"

int set_push_message_timer(const char *)
{
    return 0;
}

int ios_call_push(const char *, const char *)
{
    return 0;
}

void clock_handler(int, short, void *) {}
