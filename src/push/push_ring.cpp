// The push ring: a 1024-byte ring of short entries between the producers
// (LAN SIP relay through the batch timer, CMS threads, snapshot thread) and
// the push dispatcher, which is its only reader.
//
// Writers hold Push_mutex for a whole entry. They write into the free part of
// the ring and publish the write index once, after the last byte, so the
// reader sees whole entries or none. One byte is always left free: a full
// ring never looks empty. A writer that finds no room waits in steps, a bounded
// number of them, because the dispatcher may sit in a provider job for many
// seconds and the writer may be the event-loop thread.
#include <pthread.h>
#include <semaphore.h>

#include <cstdio>
#include <cstring>
#include <chrono>
#include <unistd.h>

#include "push/push.h"
#include "push/push_internal.h"

PushRing push_ring;
pthread_mutex_t Push_mutex = PTHREAD_MUTEX_INITIALIZER;
sem_t Push_sem;
std::atomic<bool> push_sem_ready{false};

namespace {

// A producer is held at most this long, waiting for the lock included.
constexpr int kPushWaitMs = 1000;
constexpr int kPushWaitStepMs = 100;

int free_bytes(int write, int read)
{
    return (read - write - 1 + PushRing::kSize) % PushRing::kSize;
}

} // namespace

int PushRing::used() const
{
    const int w = write_.load(std::memory_order_acquire);
    const int r = read_.load(std::memory_order_acquire);
    return (w - r + kSize) % kSize;
}

int PushRing::push(int len, uint16_t code, const char *text, int max_steps, int step_ms)
{
    if (len < 0 || text == nullptr)
        len = 0;
    if (len > kTextMax)
        len = kTextMax;
    const int need = kHeader + len;
    int w = write_.load(std::memory_order_relaxed);
    for (int step = 0; free_bytes(w, read_.load(std::memory_order_acquire)) < need; ++step) {
        if (step >= max_steps)
            return -1;
        usleep(static_cast<useconds_t>(step_ms) * 1000);
    }
    const uint8_t header[kHeader] = {static_cast<uint8_t>(len & 0xFF),
                                     static_cast<uint8_t>((len >> 8) & 0xFF), static_cast<uint8_t>(code >> 8),
                                     static_cast<uint8_t>(code & 0xFF)};
    for (uint8_t b : header) {
        data_[static_cast<std::size_t>(w)] = b;
        w = (w + 1) % kSize;
    }
    for (int i = 0; i < len; ++i) {
        data_[static_cast<std::size_t>(w)] = static_cast<uint8_t>(text[i]);
        w = (w + 1) % kSize;
    }
    write_.store(w, std::memory_order_release);
    return len;
}

int PushRing::pop(uint16_t *code, char *buf, std::size_t buf_size)
{
    const int w = write_.load(std::memory_order_acquire);
    int r = read_.load(std::memory_order_relaxed);
    if (r == w)
        return -1;
    const int avail = (w - r + kSize) % kSize;
    if (avail < kHeader) {
        // Cannot happen with whole entries published; drop what is there.
        read_.store(w, std::memory_order_release);
        return -1;
    }
    uint8_t header[kHeader];
    for (uint8_t &b : header) {
        b = data_[static_cast<std::size_t>(r)];
        r = (r + 1) % kSize;
    }
    const int16_t len = static_cast<int16_t>(header[0] | (header[1] << 8));
    *code = static_cast<uint16_t>(header[2] << 8 | header[3]);
    if (len <= 0) {
        read_.store(r, std::memory_order_release);
        return len;
    }
    if (avail - kHeader < len) {
        read_.store(w, std::memory_order_release);
        return -1;
    }
    for (int i = 0; i < len; ++i) {
        if (buf != nullptr && static_cast<std::size_t>(i) + 1 < buf_size)
            buf[i] = static_cast<char>(data_[static_cast<std::size_t>(r)]);
        r = (r + 1) % kSize;
    }
    if (buf != nullptr && buf_size > 0)
        buf[static_cast<std::size_t>(len) < buf_size ? len : buf_size - 1] = '\0';
    read_.store(r, std::memory_order_release);
    return len;
}

int push_ring_write(PushRing &ring, pthread_mutex_t *lock, int len, uint16_t code, const char *text,
                    int bound_ms, int step_ms)
{
    // One deadline for the lock and the wait for room: a writer queued behind
    // other waiting writers is not held for their waits and its own. The lock
    // is tried in 1 ms steps, which only happens while another writer waits.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    while (pthread_mutex_trylock(lock) != 0) {
        if (Clock::now() >= deadline)
            return -1;
        usleep(1000);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int steps_left = step_ms > 0 && left > 0 ? static_cast<int>(left / step_ms) : 0;
    const int written = ring.push(len, code, text, steps_left, step_ms);
    pthread_mutex_unlock(lock);
    return written;
}

int push_pushMQ(int len, uint16_t code, const char *text)
{
    if (len > PushRing::kTextMax)
        printf("push message of %d bytes cut to %d\n", len, PushRing::kTextMax);
    const int written =
        push_ring_write(push_ring, &Push_mutex, len, code, text, kPushWaitMs, kPushWaitStepMs);
    if (written < 0) {
        printf("push queue full, message 0x%04X dropped\n", code);
        return -1;
    }
    // Before start-up has made the semaphore, entries wait in the ring.
    if (push_sem_ready.load(std::memory_order_acquire))
        sem_post(&Push_sem);
    return 0;
}

int pop_pushMQ(uint16_t *code, char *buf)
{
    return push_ring.pop(code, buf, PushRing::kSize);
}
