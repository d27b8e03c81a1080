// The CMS's TCP command port (53504) on the event-loop thread: each read is one
// request, answered on the same connection, which stays open until the CMS
// closes it. Connections on the IoT manager's port (54544) share the accept
// and are handed to the IoT manager link.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <json-c/json.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "cms/cmd_queue.h"
#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "cms/config_commands.h"
#include "cms/config_commands_internal.h"
#include "core/system_cmd.h"
#include "cms/cms_loop.h"

namespace {

// A request is at most 1535 bytes, so the read buffer holds one more byte for the terminating
// zero.
constexpr int kCmsReadMax = 1535;
constexpr std::string_view kSuccessFalse = "{\"success\":false}";
constexpr std::string_view kSuccessTrue = "{\"success\":true}";

// Returns null both for a null obj and for a missing key, so calls can be chained, as in
// member(member(root, "data"), "x").
json_object *member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (obj == nullptr || !json_object_object_get_ex(obj, key, &v))
        return nullptr;
    return v;
}

// Returns the member's text, or null when obj is null or lacks the key.
const char *member_text(json_object *obj, const char *key)
{
    json_object *v = member(obj, key);
    return v != nullptr ? json_object_get_string(v) : nullptr;
}

// Queues the whole request for the CMS command thread; a request too long for
// a record is refused with a line rather than cut.
bool queue_whole_request(std::uint8_t code, const char *text, int len, CmsRecords *out)
{
    // CMS_TEXT_MAX is the largest text a command record carries. The record is built with code and
    // 255, and the request is copied whole from text and len.
    if (static_cast<std::size_t>(len) <= CMS_TEXT_MAX) {
        out->push_back(cms_text_record(code, 255, std::string_view(text, static_cast<std::size_t>(len))));
        return true;
    }
    printf("Request of %d bytes does not fit a command record, not queued\n", len);
    return false;
}

// Maps data.configName to the document code that TcpSessionHandle sends back: "System" 21,
// "RGX4000Param" 26, "WatchDog" 29. A missing data, a missing name or any other name gives 0,
// which is answered {"success":false}.
int get_config(json_object *root)
{
    printf("Get getConfig\n");
    json_object *data = member(root, "data");
    if (data == nullptr)
        return 0;
    printf("data=%s\n\n", json_object_to_json_string(data));
    const char *name = member_text(data, "configName");
    if (name == nullptr)
        return 0;
    if (strcmp(name, "System") == 0)
        return 21;
    if (strcmp(name, "RGX4000Param") == 0)
        return 26;
    if (strcmp(name, "WatchDog") == 0)
        return 29;
    return 0;
}

// Queues a code 62 record with push text such as "007Door" (alarm 7, name "Door"), then forwards a
// JSON notice to the IoT manager. AlarmNo 0 or absent does neither.
void alarm_event(json_object *root, CmsRecords *out)
{
    json_object *data = member(root, "data");
    json_object *no = member(data, "AlarmNo");
    if (no == nullptr)
        return;
    const int alarm_no = json_object_get_int(no);
    const char *when = member_text(data, "AlarmDateTime");
    const char *note = member_text(data, "note");
    const char *name = member_text(data, "name");
    if (alarm_no == 0)
        return;
    const std::string notice = "{\"action\":\"alarmEvent\",\"data\":{\"alarmNo\":\"" + std::to_string(alarm_no) +
                               "\",\"alarmDateTime\":\"" + cms_json_escape(when != nullptr ? when : "") +
                               "\",\"note\":\"" + cms_json_escape(note != nullptr ? note : "") + "\"}}";
    // Zeroed so that the record carries an empty text when the alarm has no name.
    std::array<char, 256> push{};
    if (name != nullptr)
        snprintf(push.data(), push.size(), "%03d%s", alarm_no, name);
    printf("Get alarmEvent [%d]\n", alarm_no);
    out->push_back(cms_text_record(62, 1, push.data()));
    notice_iotm_alarmevent(notice.c_str());
}

// Honoured only before get_adminuid_tm, the window that the option key or the gateway's own group
// query opens. Each window serves one request, because it is closed at once.
int get_admin_uid(char *stamp, CmsRecords *out)
{
    printf("Get getAdminUid\n");
    const time_t now = time(nullptr);
    if (now >= get_adminuid_tm.load())
        return 0;
    get_adminuid_tm = 0;
    tm t{};
    localtime_r(&now, &t);
    // The stamp is 14 digits of local time, year, month, day, hour, minute and second. It is
    // queued as record 54 and returned for the code 31 reply.
    snprintf(stamp, 32, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    out->push_back(cms_text_record(54, 255, stamp));
    return 31;
}

// Compares the action case-sensitively. An action that is unknown, or that has no explicit return,
// gives 0, so the CMS reads {"success":false}. Records go into out and are queued by the caller.
int run_action(const char *action, json_object *root, const char *text, int len, char *stamp, CmsRecords *out)
{
    if (strcmp(action, "reboot") == 0) {
        printf("Get reboot\n");
        system_reboot();
    } else if (strcmp(action, "handsUP") == 0) {
        printf("Get handsUP\n");
    } else if (strcmp(action, "fwUpdate") == 0) {
        printf("Get FwUpdate\n");
        chkupdate = 1;
    } else if (strcmp(action, "getConfig") == 0) {
        return get_config(root);
    } else if (strcmp(action, "setConfig") == 0) {
        setconfig_collect(root, out);
    } else if (strcmp(action, "alarmEvent") == 0) {
        alarm_event(root, out);
    } else if (strcmp(action, "factory") == 0) {
        printf("Get setFactory\n");
        out->push_back(cms_record(28, 0, 1));
    } else if (strcmp(action, "getIOTConfig") == 0) {
        printf("Get getIOTConfig\n");
        return 61;
    } else if (strcmp(action, "setIOTConfig") == 0) {
        printf("Get setIOTConfig\n");
    } else if (strcmp(action, "NoticeMessage") == 0) {
        printf("Get NoticeMessage\n");
        queue_whole_request(46, text, len, out);
    } else if (strcmp(action, "getAdminUid") == 0) {
        return get_admin_uid(stamp, out);
    } else if (strcmp(action, "SWVersion") == 0) {
        printf("Get SWVersion\n");
        // A version report that cannot be queued is answered as failed, so
        // the CMS knows it was not taken.
        return queue_whole_request(55, text, len, out) ? 55 : 0;
    }
    return 0;
}

} // namespace

// Returns -1 when no tokener can be made or the text is not one complete JSON document. A
// truncated request counts as a failure, even when part of it parsed.
int AnalyseTCPRequest(const char *text, int len, char *stamp)
{
    CmsRecords records;
    int r = 0;
    {
        JasonLock lock;
        json_tokener *tok = json_tokener_new();
        if (tok == nullptr)
            return -1;
        json_object *root = json_tokener_parse_ex(tok, text, len);
        const bool complete = json_tokener_get_error(tok) == json_tokener_success;
        json_tokener_free(tok);
        if (root == nullptr || !complete) {
            json_object_put(root);
            printf("parse failed.\n");
            return -1;
        }
        json_object *action = member(root, "action");
        if (action != nullptr)
            r = run_action(json_object_get_string(action), root, text, len, stamp, &records);
        json_object_put(root);
    }
    // The command thread takes jason_mutex as well; waiting for room in the
    // queue while holding it could stop both threads for good.
    queue_cms_records(records);
    return r;
}

void TcpSessionHandle(const char *text, int len, bufferevent *bev)
{
    // Zeroed, so every code except 31 sends an empty stamp.
    std::array<char, 32> stamp{};
    const int r = AnalyseTCPRequest(text, len, stamp.data());
    // 0 and -1 both answer {"success":false}, 55 answers {"success":true}, and every other code
    // has SendCMSCmd1 build the configuration document for that code.
    if (r <= 0)
        bufferevent_write(bev, kSuccessFalse.data(), kSuccessFalse.size());
    else if (r == 55)
        bufferevent_write(bev, kSuccessTrue.data(), kSuccessTrue.size());
    else
        SendCMSCmd1(0, bev, nullptr, r, stamp.data());
}

bufferevent *cmscmd_serve_connection(ev_conn_t *conn)
{
    return ev_conn_buffer<cmscmd_buffered_on_read, cmscmd_buffered_on_write, cmscmd_buffered_on_error>(conn);
}

// arg holds the port index given when the handler was registered: 0 for 53504 and 1 for 54544. The
// index is kept in conn->index so that the read handler can pick the protocol.
void cmscmd_on_accept(int fd, short, void *arg)
{
    std::array<char, 16> peer{};
    ev_conn_t *conn = ev_conn_accept(fd, peer.data());
    if (conn == nullptr)
        return;
    conn->index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // Without a buffered event the connection could never be read, so it is released at once.
    if (cmscmd_serve_connection(conn) == nullptr) {
        ev_conn_release(conn);
        return;
    }
    if (conn->index == 1)
        printf("IOTM Accepted connection from %s\n", peer.data());
    else
        printf("Accepted connection from %s\n", peer.data());
}

void cmscmd_buffered_on_read(bufferevent *bev, ev_conn_t *conn)
{
    // Connections on 54544 get the IoT manager's frame reader instead of the JSON command path.
    if (conn->index == 1) {
        iotm_cmd_read(bev);
        return;
    }
    std::array<char, kCmsReadMax + 1> buf{};
    const int n = static_cast<int>(bufferevent_read(bev, buf.data(), kCmsReadMax));
    // A request is one read of at most 1535 bytes; whatever follows in the
    // same burst belongs to it and is cut off, not taken as a new request.
    evbuffer_drain(bufferevent_get_input(bev), evbuffer_get_length(bufferevent_get_input(bev)));
    if (n <= 0)
        return;
    // n is at most kCmsReadMax, so the terminator always lands inside buf.
    buf[static_cast<std::size_t>(n)] = '\0';
    printf("\n[%d]\n%s\n\n", n, buf.data());
    TcpSessionHandle(buf.data(), n, bev);
}

void cmscmd_buffered_on_write(bufferevent *, ev_conn_t *) {}

// Both end of file and a socket error release the connection; only the message differs.
void cmscmd_buffered_on_error(bufferevent *, short what, ev_conn_t *conn)
{
    if ((what & BEV_EVENT_EOF) != 0)
        printf("CMS Client disconnected.\n");
    else
        fprintf(stderr, "CMS Client socket error, disconnecting.\n");
    ev_conn_release(conn);
}
