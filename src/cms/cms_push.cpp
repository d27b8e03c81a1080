// Hands the CMS actions' pushes to the push queue, from the loop thread
// ("newMsg", "userMailInfo") or the CMS command thread (alarms).
#include "cms/cms_push.h"

#include <cstdio>

#include "push/push.h"

void cms_push(int kind, const char *text)
{
    PushRequest request{};
    request.type = kind;
    snprintf(request.text, sizeof request.text, "%s", text);
    SendPushMessage(&request);
}
