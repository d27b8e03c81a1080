// The IoT manager's message queue (0x6388): three threads, one per record
// type it sends (1 device log, 2 gateway discovery, 3 snapshot), and the two
// notices the gateway sends it (type 4 IP table, type 5 alarm). Each thread
// blocks on its own type; the texts are read under jason_mutex and whatever
// follows (the CMS command queue, a broadcast, the snapshot program, the
// picture push) happens after the lock is released.
#include <sys/msg.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "cms/cmd_queue.h"
#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "cms/iotm_link.h"
#include "cms/iotm_statements.h"
#include "cms/queue_text.h"
#include "core/child_process.h"
#include "core/detached_thread.h"
#include "core/text_utils.h"
#include "p2p/event_loop.h"
#include "push/push.h"

namespace {

std::atomic<int> iotm_msgid{-1};

struct IotmRecord {
    long type;
    char text[IOTM_QUEUE_TEXT_SIZE];
    int32_t time;
    char zero[4];
};
constexpr int kRecordSize = IOTM_QUEUE_TEXT_SIZE + 8;

// Blocks until a record of type arrives; failed receives are repeated (after
// a pause, so a queue gone away does not spin the thread).
std::size_t receive(long type, IotmRecord &rec)
{
    for (;;) {
        const ssize_t n = msgrcv(iotm_msgid, &rec, kRecordSize, type, 0);
        if (n >= 0)
            return static_cast<std::size_t>(n < IOTM_QUEUE_TEXT_SIZE ? n : IOTM_QUEUE_TEXT_SIZE);
        if (errno != EINTR)
            usleep(100 * 1000);
    }
}

// The notices may come before start-up has made the queue (the CMS port
// opens first): they make it themselves.
int send_record(long type, std::string_view text)
{
    int id = iotm_msgid.load();
    if (id < 0)
        id = msgget(IOTM_QUEUE_KEY, IPC_CREAT | 0600);
    if (id < 0)
        return -1;
    IotmRecord rec{};
    rec.type = type;
    copy_field(rec.text, text);
    rec.time = static_cast<int32_t>(time(nullptr));
    return msgsnd(id, &rec, kRecordSize, IPC_NOWAIT);
}

void print_member(std::string_view key, std::string_view value)
{
    printf("- %.*s: %.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
           value.data());
}

void unexpected(std::string_view key)
{
    printf("Unexpected key: %.*s\n", static_cast<int>(key.size()), key.data());
}

// --- type 1: device log ------------------------------------------------------

void device_log_member(void *ctx, std::string_view key, std::string_view value)
{
    auto *rec = static_cast<IotmDeviceLog *>(ctx);
    char *field = nullptr;
    if (key == "CellPhoneID")
        field = rec->CellPhoneID;
    else if (key == "Type")
        field = rec->Type;
    else if (key == "Attr")
        field = rec->Attr;
    else if (key == "Action")
        field = rec->Action;
    else if (key == "Name")
        field = rec->Name;
    else if (key == "SN")
        field = rec->SN;
    if (field == nullptr) {
        unexpected(key);
        return;
    }
    print_member(key, value);
    copy_field(field, sizeof rec->SN, value);
}

void thread_iotmlog()
{
    printf("Start Thread thread_iotmlog\n");
    IotmRecord rec{};
    for (;;) {
        const std::size_t n = receive(1, rec);
        std::string statement;
        {
            JasonLock lock;
            IotmDeviceLog log{};
            if (queue_text_walk(rec.text, n, device_log_member, &log) < 0)
                continue;
            statement = iotm_device_log_statement(log);
        }
        if (queue_cms_text(51, 0, statement) == 0)
            printf("Device log of %d bytes does not fit a command record, not queued\n",
                   static_cast<int>(statement.size()));
    }
}

// --- type 2: gateway discovery -----------------------------------------------

struct Discovery {
    char action[64];
};

void discovery_member(void *ctx, std::string_view key, std::string_view value)
{
    auto *d = static_cast<Discovery *>(ctx);
    if (key == "action") {
        print_member(key, value);
        copy_field(d->action, value);
    } else {
        unexpected(key);
    }
}

void thread_findtavor()
{
    printf("Start Thread thread_findtavor\n");
    IotmRecord rec{};
    for (;;) {
        const std::size_t n = receive(2, rec);
        Discovery d{};
        {
            JasonLock lock;
            if (queue_text_walk(rec.text, n, discovery_member, &d) < 0)
                continue;
        }
        if (strcmp(d.action, "findtavor") == 0)
            SendFindTavorGW(cms_udp_fd());
    }
}

// --- type 3: snapshot ----------------------------------------------------------

struct Snapshot {
    char action[64];
    char url[IOTM_QUEUE_TEXT_SIZE];
};

void snapshot_member(void *ctx, std::string_view key, std::string_view value)
{
    auto *s = static_cast<Snapshot *>(ctx);
    if (key == "action") {
        print_member(key, value);
        copy_field(s->action, value);
    } else if (key == "url") {
        print_member(key, value);
        copy_field(s->url, value);
    } else if (key == "name" || key == "file") {
        print_member(key, value);
    } else {
        unexpected(key);
    }
}

int run_snapshot_program(const char *url, const char *file_name)
{
    // The address comes from another process: it is handed to the program as
    // one argument and never reaches a shell.
    const std::string out = std::string("/tmp/") + file_name;
    const char *argv[] = {"avconv", "-y", "-i", url, "-an", "-vframes", "1", out.c_str(), nullptr};
    printf(" run avconv -y -i %s -an -vframes 1 %s program...\n", url, out.c_str());
    const pid_t pid = spawn_program(argv);
    if (pid < 0) {
        printf("avconv could not be started\n");
        return -1;
    }
    (void)wait_program(pid);
    return 0;
}

void thread_getpicture()
{
    printf("Start Thread thread_getpicture\n");
    IotmRecord rec{};
    for (;;) {
        const std::size_t n = receive(3, rec);
        Snapshot s{};
        {
            JasonLock lock;
            if (queue_text_walk(rec.text, n, snapshot_member, &s) < 0)
                continue;
        }
        if (strcmp(s.action, "picture") != 0 || strstr(s.url, "rtsp://") == nullptr)
            continue;
        const time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        std::array<char, 80> name{};
        snprintf(name.data(), name.size(), "pic%04d%02d%02d%02d%02d%02d.jpg", t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        run_snapshot_program(s.url, name.data());
        push_pushMQ(static_cast<int>(strlen(name.data())), kPushCodePicture, name.data());
    }
}

} // namespace

void notice_iotm_downloadiptable()
{
    send_record(4, R"({"action":"downloadIPTable","data":{}})");
}

void notice_iotm_alarmevent(const char *text)
{
    send_record(5, text != nullptr ? text : "");
}

int Iotmlog_init()
{
    iotm_msgid = msgget(IOTM_QUEUE_KEY, IPC_CREAT | 0600);
    if (iotm_msgid.load() < 0) {
        fprintf(stderr, "Creat IOTMLOG Message Error：%s\a\n", strerror(errno));
        exit(1);
    }
    printf("IOTMLOG Message Create OK!\n");
    start_detached_thread("iotmlog", thread_iotmlog);
    start_detached_thread("getpicture", thread_getpicture);
    start_detached_thread("findtavor", thread_findtavor);
    return 0;
}
