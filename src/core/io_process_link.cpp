// Indicator commands to the I/O process. The queue belongs to the I/O process:
// the gateway only opens it, so that an indicator change before the I/O
// process runs fails quietly instead of leaving a queue nobody reads.
#include "core/io_process_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/msg.h>

namespace {

struct RizivIoRecord {
    long type;
    char text[RIZIV_IO_TEXT_SIZE];
};

int send_led(const char *name, int n)
{
    const int id = msgget(RIZIV_IO_MSG_KEY, 0600);
    if (id < 0) {
        fprintf(stderr, "Can not open riziv_io Message Error：%s\a\n", strerror(errno));
        return -1;
    }
    RizivIoRecord rec{};
    rec.type = 1;
    riziv_io_led_text(rec.text, sizeof rec.text, name, n);
    // A full queue (the I/O process not reading) loses the change: say so.
    return msgsnd(id, &rec, RIZIV_IO_TEXT_SIZE, IPC_NOWAIT) == 0 ? 0 : -1;
}

} // namespace

const char *riziv_io_led_text(char *out, int size, const char *name, int n)
{
    char stat[64];
    if (n == 0)
        snprintf(stat, sizeof stat, "\"stat\":\"off\",\"number\":\"0\"");
    else if (n == 9999)
        snprintf(stat, sizeof stat, "\"stat\":\"on\",\"number\":\"0\"");
    else
        snprintf(stat, sizeof stat, "\"stat\":\"flash\",\"number\":\"%d\"", n);
    snprintf(out, size, "{\"action\":\"write\",\"data\":[{\"name\":\"%s\",%s}]}", name, stat);
    return out;
}

int set_wan_led(int n)
{
    return send_led("cloud", n);
}

int set_option_led(int n)
{
    return send_led("option", n);
}

const char *riziv_io_write_text(char *out, int size, const char *name, const char *stat, const char *number,
                                const char *filename)
{
    snprintf(out, size, "{\"action\":\"write\",\"data\":[{\"name\":\"%s\",\"filename\":\"%s\",\"stat\":\"%s\",\"number\":\"%s\"}]}",
             name, filename, stat, number);
    return out;
}

// Unlike the indicators, general commands create the queue: the watchdog feed
// must reach an I/O process that starts after the daemon. A failure is
// reported and returned; the daemon keeps running without its I/O process.
int semd_riziv_mq(const char *name, const char *stat, const char *number, const char *filename)
{
    const int id = msgget(RIZIV_IO_MSG_KEY, IPC_CREAT | 0666);
    if (id < 0) {
        fprintf(stderr, "Creat RIZIV_IO Message Error：%s\a\n", strerror(errno));
        return -1;
    }
    RizivIoRecord rec{};
    rec.type = 1;
    riziv_io_write_text(rec.text, sizeof rec.text, name, stat, number, filename);
    return msgsnd(id, &rec, RIZIV_IO_TEXT_SIZE, IPC_NOWAIT) == 0 ? 0 : -1;
}
