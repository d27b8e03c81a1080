// The push dispatcher: start-up of the push subsystem, the request entry point
// of the CMS actions, and the one thread (thread_PushProc) that takes entries
// from the ring and runs one provider job each, at most one per second.
#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/config.h"
#include "core/detached_thread.h"
#include "push/push.h"
#include "push/push_internal.h"

namespace {

void *thread_PushProc(void *)
{
    printf("Start Thread thread_PushProc\n");
    std::array<char, PushRing::kSize> text{};
    for (;;) {
        if (sem_wait(&Push_sem) != 0)
            continue;
        uint16_t code = 0;
        int len;
        while ((len = pop_pushMQ(&code, text.data())) >= 0) {
            text[static_cast<std::size_t>(len)] = '\0';
            dispatch_push(g_uConfig.PushType, code, text.data());
            // One job a second at most: providers count requests per second.
            sleep(1);
        }
    }
    return nullptr;
}

} // namespace

void dispatch_push(int push_type, uint16_t code, const char *text)
{
    if (push_type == 1) {
        if (code == kPushCodeCall)
            baidu_call_push(text);
        else
            baidu_alarm_push(code, "");
        return;
    }
    if (push_type != 2) {
        // No provider configured: the entry is taken and dropped.
        printf("PushType %d: push 0x%04X not sent\n", push_type, code);
        return;
    }
    switch (code) {
    case kPushCodePicture:
        jiguang_picture_push(text, "");
        break;
    case kPushCodeAlarmNote:
        jiguang_alarm1_push(text, "");
        break;
    case kPushCodeMailInfo:
        jiguang_mailinfo_push(text, "");
        break;
    case kPushCodeNewMessage:
        jiguang_newmessage_push(text, "");
        break;
    case kPushCodeCallBatch:
        jiguang_call_push(1, text);
        break;
    case kPushCodeCall:
        jiguang_call_push(0, text);
        break;
    default:
        jiguang_alarm_push(code, "");
        break;
    }
}

void SendPushMessage(const PushRequest *request)
{
    if (request == nullptr)
        return;
    static constexpr uint16_t kCodes[] = {
        0, kPushCodeCall, kPushCodeCallBatch, kPushCodeNewMessage, kPushCodeMailInfo, kPushCodeAlarmNote};
    const int kind = request->type;
    if (kind < 0 || kind > 5)
        return;
    const char *text = request->text;
    const int len = static_cast<int>(strnlen(text, sizeof request->text));
    if (kind == 0) {
        // The alarm number travels as the code; no text.
        push_pushMQ(0, static_cast<uint8_t>(text[0]), "");
        return;
    }
    push_pushMQ(len, kCodes[kind], text);
}

int PushM_init()
{
    push_settings_load();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sem_init(&Push_sem, 0, 0) != 0) {
        printf("Init Push Message Sem error!\n");
        return -1;
    }
    // Entries queued before the semaphore existed are counted once here; the
    // dispatcher drains the whole ring on each wake-up.
    push_sem_ready.store(true, std::memory_order_release);
    if (push_ring.used() > 0)
        sem_post(&Push_sem);
    start_detached_thread("thread_PushProc", [] { thread_PushProc(nullptr); });
    return 0;
}
