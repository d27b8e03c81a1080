// Wall clock of the call tables; see sip_clock.h. The daemon never touches the
// test hooks, so sip_now() is plain time() there.
#include "sip/sip_clock.h"

#include <atomic>

namespace {
std::atomic<bool> frozen{false};
std::atomic<time_t> frozen_at{0};
std::atomic<long> offset{0};
} // namespace

time_t sip_now()
{
    const time_t base = frozen.load() ? frozen_at.load() : time(nullptr);
    return base + offset.load();
}

void sip_clock_freeze()
{
    frozen_at.store(time(nullptr));
    frozen.store(true);
}

void sip_clock_advance(long seconds)
{
    offset.fetch_add(seconds);
}
