// Pushes for door calls. Every account a door station rings joins a batch
// that the event loop's push timer sends 3 seconds after the first ring, so
// the accounts rung together cost one lookup and one job. An account whose app
// is not connected also gets an immediate VoIP push to its iOS phones from a
// short-lived thread of its own, because a sleeping iPhone rings only that way.
//
// The batch and its flag are touched only on the event-loop thread: the LAN
// SIP relay runs there, and so does clock_handler.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include <algorithm>
#include <string>

#include "core/config.h"
#include "core/detached_thread.h"
#include "p2p/event_loop.h"
#include "p2p/session_manager.h"
#include "push/push.h"
#include "push/push_internal.h"

namespace {

constexpr int kBatchSeconds = 3;

CallBatch call_batch;
bool push_timer_running = false;

struct IosCallJob {
    std::string account;
    std::string text;
};

constexpr char kRule[] = "======================================================================";
static_assert(sizeof kRule == 71);

void *ios_call_push_thread(void *arg)
{
    std::unique_ptr<IosCallJob> job(static_cast<IosCallJob *>(arg));
    auto rows = std::make_unique<PhoneRows>();
    const std::string cond = account_condition(job->account);
    const int last = find_phone_pushid(cond.c_str(), *rows);
    printf("%s\n[***] %d\n%s\n", kRule, last, kRule);
    if (last < 0)
        return nullptr;

    std::vector<std::string> tokens;
    for (int i = 0; i <= last; ++i) {
        const PhonePushTarget &r = (*rows)[static_cast<std::size_t>(i)];
        if (r.SysType == 2 && strcmp(r.State, "ON") == 0 && r.PushID[0] != '\0')
            tokens.emplace_back(r.PushID);
    }
    if (tokens.empty()) {
        printf("ios Robot APN push no target cellphone number\n");
        return nullptr;
    }

    const std::string_view group = group_id_of((*rows)[0]);
    const std::string uid = json_escaped(tutk_login_uid());
    // The call text from the SIP relay is already a JSON object.
    std::string extras = "{\"action\":\"CALL\",\"data\":{";
    if (!group.empty())
        extras += "\"ID\":\"" + json_escaped(group) + "\",";
    extras += "\"UID\":\"" + uid + "\",\"message\":" + job->text + "}}";

    const char *call_text = g_uConfig.Brand != 0 ? "來電中" : "来电中";
    const std::string title = std::string(g_uConfig.NickName) + "-" + g_uConfig.GroupID + "-" + call_text;
    const std::string envelope =
        "{\"action\":\"APNS_PUSH\",\"data\":{\"tokens\":" + json_quoted_array(tokens) +
        ",\"message\":{\"title\":\"" + json_escaped(title) + "\",\"body\":\"" + call_text +
        "\"},\"extras\":" + extras + ",\"sound\":\"default\"}}";
    iotm2robot(envelope.c_str());
    printf("Call IOS Push message =>\n%s\n", envelope.c_str());
    return nullptr;
}

} // namespace

void CallBatch::add(std::string_view id)
{
    for (auto &slot : slots_) {
        if (slot[0] == '\0') {
            const std::size_t n = std::min(id.size(), slot.size() - 1);
            memcpy(slot.data(), id.data(), n);
            slot[n] = '\0';
            return;
        }
        if (std::string_view(slot.data()) == id.substr(0, slot.size() - 1))
            return;
    }
}

std::string CallBatch::take_condition()
{
    std::string cond;
    for (auto &slot : slots_) {
        if (slot[0] == '\0')
            break;
        if (!cond.empty())
            cond += " or ";
        cond += account_condition(slot.data());
    }
    for (auto &slot : slots_)
        slot[0] = '\0';
    return cond;
}

int set_push_message_timer(const char *account_id)
{
    if (account_id == nullptr)
        return 0;
    call_batch.add(account_id);
    if (push_timer_running)
        return 0;
    // Without the loop's timer (not set up yet) the account waits in the batch
    // for the next ring.
    if (add_clockevent(kBatchSeconds) != 0)
        return 0;
    push_timer_running = true;
    return 1;
}

void clock_handler(int, short, void *)
{
    push_timer_running = false;
    const std::string cond = call_batch.take_condition();
    if (cond.empty())
        return;
    PushRequest req{};
    req.type = 2;
    snprintf(req.text, sizeof req.text, "%s", cond.c_str());
    SendPushMessage(&req);
}

int ios_call_push(const char *account_id, const char *text)
{
    if (account_id == nullptr || text == nullptr)
        return -1;
    std::unique_ptr<IosCallJob> job;
    try {
        job = std::make_unique<IosCallJob>(IosCallJob{account_id, text});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    IosCallJob *raw = job.get();
    if (start_detached_thread("ios_call_push_thread", [raw] { ios_call_push_thread(raw); }) != 0)
        return -1;
    job.release(); // the thread owns it now
    return 0;
}
