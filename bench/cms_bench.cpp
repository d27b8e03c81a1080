// CMS datagrams parsed and dispatched per second on the event-loop thread's
// path (AnalyseUDPRequest): fresh broadcasts, repeated copies dropped by the
// duplicate filter, queries that queue a record, and garbage. Diagnostics go
// to /dev/null so that the figure is the parser's, not the terminal's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "cms/cmd_queue.h"
#include "cms/cms_protocol.h"
#include "core/config.h"

namespace {

void quiet()
{
    static const bool once = [] {
        // The results still reach the terminal through a copy of the old stdout.
        static std::ofstream results("/proc/self/fd/" + std::to_string(dup(STDOUT_FILENO)));
        std::cout.rdbuf(results.rdbuf());
        (void)freopen("/dev/null", "w", stdout);
        snprintf(g_uConfig.GroupID, sizeof g_uConfig.GroupID, "A1001001");
        return true;
    }();
    (void)once;
}

void drain()
{
    std::array<unsigned char, CMD_RECORD_MAX> rec{};
    while (pop_CmdQ(rec.data()) == 1) {
    }
}

std::string datagram(const char *action, int serial, const char *data)
{
    return std::string("{\"action\":\"") + action + "\",\"serial\":" + std::to_string(serial) + ",\"data\":" + data +
           "}";
}

void run(benchmark::State &state, const char *action, const char *data, bool repeat)
{
    quiet();
    int serial = 1;
    std::string text;
    for (auto _ : state) {
        text = datagram(action, repeat ? 42 : ++serial, data);
        AnalyseUDPRequest("10.10.0.1", text.c_str(), static_cast<int>(text.size()));
        if ((serial & 63) == 0)
            drain();
    }
    drain();
    state.SetItemsProcessed(state.iterations());
}

void BM_UdpFreshAnnouncement(benchmark::State &state)
{
    run(state, "userMailInfo", R"({"targetID":"B2002002","OL":1,"RL":2,"PK":3})", false);
}
void BM_UdpRepeatedCopy(benchmark::State &state)
{
    run(state, "userMailInfo", R"({"targetID":"B2002002","OL":1,"RL":2,"PK":3})", true);
}
void BM_UdpQueryQueued(benchmark::State &state)
{
    run(state, "onlineCheck", "3", false);
}
void BM_UdpGarbage(benchmark::State &state)
{
    quiet();
    const std::string text = R"({"action":"onlineCheck","serial":1,"data":{"x":[1,2,3)";
    for (auto _ : state)
        AnalyseUDPRequest("10.10.0.1", text.c_str(), static_cast<int>(text.size()));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_UdpFreshAnnouncement);
BENCHMARK(BM_UdpRepeatedCopy);
BENCHMARK(BM_UdpQueryQueued);
BENCHMARK(BM_UdpGarbage);
