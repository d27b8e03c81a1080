// CMS command queue: a 4096-byte ring of CMS command records between the
// producers (any thread) and the single CMS command thread.
//
// A producer writes the whole record before it moves the write index, so the
// consumer can never see half a record. The consumer takes no lock, so it never
// waits behind a producer that holds cmd_mutex while it waits for room.
#include "cms/cmd_queue.h"

#include <mutex>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

std::mutex cmd_mutex;
sem_t cmd_sem;

std::array<unsigned char, CMD_Q_SIZE> Cmd_Q;
// Both indexes are published with release/acquire so that the bytes they
// cover are visible to the other side.
std::atomic<unsigned> Qtp{0};
std::atomic<unsigned> Qbp{0};

namespace {

constexpr unsigned next(unsigned i, std::size_t n = 1)
{
    return static_cast<unsigned>((i + n) % CMD_Q_SIZE);
}

// Bytes that can be written without reaching the read index (one slot stays
// free so that full and empty differ).
std::size_t room(unsigned tp, unsigned bp)
{
    return (bp + CMD_Q_SIZE - tp - 1) % CMD_Q_SIZE;
}

std::size_t record_length(const unsigned char *record)
{
    return ((std::size_t(record[0]) << 8) | record[1]) + 3;
}

} // namespace

int cmd_queue_init()
{
    if (sem_init(&cmd_sem, 0, 0) != 0) {
        printf("Init Cms Sem error!\n");
        return -1;
    }
    return 0;
}

int push_CmdQ(const unsigned char *record)
{
    const std::size_t n = record_length(record);
    if (n > CMD_RECORD_MAX)
        return 0;
    unsigned tp = Qtp.load(std::memory_order_relaxed);
    while (room(tp, Qbp.load(std::memory_order_acquire)) < n) {
        // The consumer needs no lock to make room; other producers are held
        // back by cmd_mutex, which the caller keeps.
        usleep(100 * 1000);
    }
    for (std::size_t i = 0; i < n; ++i)
        Cmd_Q[next(tp, i)] = record[i];
    Qtp.store(next(tp, n), std::memory_order_release);
    return 1;
}

int pop_CmdQ(unsigned char *out)
{
    const unsigned bp = Qbp.load(std::memory_order_relaxed);
    const unsigned tp = Qtp.load(std::memory_order_acquire);
    if (bp == tp)
        return 0;
    unsigned char head[2] = {Cmd_Q[bp], Cmd_Q[next(bp)]};
    const std::size_t n = record_length(head);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = Cmd_Q[next(bp, i)];
    Qbp.store(next(bp, n), std::memory_order_release);
    return 1;
}

int queue_cms_cmd(std::uint8_t code, std::uint8_t sub, std::uint16_t len, std::string_view text)
{
    std::array<unsigned char, CMD_RECORD_MAX> rec{};
    if (std::size_t(len) + 3 > rec.size())
        return 0;
    rec[0] = static_cast<unsigned char>(len >> 8);
    rec[1] = static_cast<unsigned char>(len & 0xff);
    rec[2] = code;
    if (len >= 1)
        rec[3] = sub;
    if (len >= 2) {
        // The text fills the record up to its terminating zero.
        const std::size_t room_for_text = std::size_t(len) - 2;
        std::memcpy(&rec[4], text.data(), std::min(text.size(), room_for_text));
    }
    int ok = 0;
    {
        std::lock_guard lock(cmd_mutex);
        ok = push_CmdQ(rec.data());
    }
    if (ok)
        sem_post(&cmd_sem);
    return ok;
}

int queue_cms_text(std::uint8_t code, std::uint8_t sub, std::string_view text)
{
    if (text.size() + 2 > CMD_RECORD_MAX - 3)
        return 0;
    return queue_cms_cmd(code, sub, static_cast<std::uint16_t>(text.size() + 2), text);
}
