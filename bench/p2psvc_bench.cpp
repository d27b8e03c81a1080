// Throughput and footprint of the P2P service on loopback: reliable packets
// between app and gateway in LAN and relay mode, unreliable datagrams through
// the relay, hand-shake time, the gateway's CPU per relayed media packet and
// the relay's memory per idle session (measured on a p2prelay child process).
// Each runs on the secured platform (tls:1, transport and end-to-end TLS) and
// in plain mode (tls:0) side by side.
#include "p2psvc/app_client.h"
#include "p2psvc/device_key.h"
#include "p2psvc/device_registry.h"
#include "p2psvc/event_loop.h"
#include "p2psvc/gateway_service.h"
#include "p2psvc/net_util.h"
#include "p2psvc/relay_certificates.h"
#include "p2psvc/relay_server.h"
#include "p2psvc/result_codes.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace p2psvc;

namespace {

// The UID the main gateway of each Bench logs in with; BenchIdentity registers it together with
// the idle UIDs, all under one public key.
constexpr char kUid[] = "BENCHGATEWAY00000001";

// Binds a loopback TCP socket to port 0 so the kernel picks an unused port, then reads that choice
// back with getsockname and returns it in host byte order.
std::uint16_t free_port()
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// One device key for every gateway of the benchmarks, registered under the
// UIDs they log in with; the relay's certificates, and the apps' pins (the
// registry lines).
struct BenchIdentity {
    // Temporary directory from mkdtemp; every other path below lives inside it, and the destructor
    // removes it with everything in it.
    std::string dir;
    std::string key;
    std::string registry;
    // Same content as the registry, written once the registry is complete; apps read it as their
    // pin file.
    std::string pins;
    std::string relay_ca;
    std::string relay_cert;
    std::string relay_key;

    BenchIdentity()
    {
        char tmpl[] = "/tmp/p2psvc-bench-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, so dir takes the name that was actually
        // created.
        dir = mkdtemp(tmpl);
        key = dir + "/p2psvc.key";
        registry = dir + "/devices";
        pins = dir + "/pins";
        relay_ca = dir + "/" + kRelayCaFile;
        relay_cert = dir + "/" + kRelayCertFile;
        relay_key = dir + "/" + kRelayKeyFile;
        std::string error;
        if (!make_relay_certificates(dir, {"127.0.0.1"}, error)) {
            std::fprintf(stderr, "cannot make relay certificates: %s\n", error.c_str());
        }
        auto k = DeviceKey::generate();
        if (!k || !k->save(key, error)) {
            std::fprintf(stderr, "cannot provision a key: %s\n", error.c_str());
            return;
        }
        std::ofstream out(registry);
        out << registry_line(kUid, k->public_key()) << "\n";
        // Gateway g of BM_RelayIdleSessions logs in as idle_uid(g), so the registry accepts up to
        // 1000 such gateways.
        for (int g = 0; g < 1000; ++g) {
            out << registry_line(idle_uid(g), k->public_key()) << "\n";
        }
        out.close();
        // The pins file is a byte copy of the finished registry, so apps pin exactly the keys the
        // relay checks logins against.
        std::filesystem::copy_file(registry, pins);
    }
    // The error_code overload of remove_all keeps a failed cleanup from throwing out of the
    // destructor.
    ~BenchIdentity()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Builds "IDLEGATEWAY" (11 characters) plus a zero-padded 9-digit number, 20 characters in
    // all, the same length as kUid; g = 7 gives IDLEGATEWAY000000007.
    static std::string idle_uid(int g)
    {
        char uid[21];
        std::snprintf(uid, sizeof uid, "IDLEGATEWAY%09d", g);
        return uid;
    }
};

// A function-local static, built on the first call only, so all benchmarks share one key, registry
// and certificate set; it is destroyed at process exit, which removes the directory.
const BenchIdentity &identity()
{
    static const BenchIdentity id;
    return id;
}

// Info callback for each session; arg is the GatewayService pointer given to set_info_callback. It
// sets a 5,120,000-byte buffer on the new session and returns 0 for every session.
int accept_all(P2PTunnelSessionInfo *info, void *arg)
{
    static_cast<GatewayService *>(arg)->set_buf_size(info->sid, 5120000);
    return 0;
}

// Plain mode drops the certificate and key. Port 0 lets the relay choose, and callers read the
// result back through relay->port().
RelayServer::Options relay_options(bool tls)
{
    RelayServer::Options o;
    o.plain = !tls;
    if (tls) {
        o.cert_file = identity().relay_cert;
        o.key_file = identity().relay_key;
    }
    o.bind_address = "127.0.0.1";
    o.port = 0;
    o.registry_path = identity().registry;
    return o;
}

// relay_port must be the port the relay actually bound. lan_port is a fresh free port, so gateways
// built in a row get separate LAN listeners.
ServiceSettings gateway_settings(bool tls, std::uint16_t relay_port)
{
    ServiceSettings s;
    s.plain = !tls;
    s.relay_ca = identity().relay_ca;
    s.relay_port = relay_port;
    s.lan_port = free_port();
    s.key_file = identity().key;
    return s;
}

// The same CA file the gateway uses for the relay, and the pin copy of the registry.
AppOptions app_options(bool tls)
{
    AppOptions o;
    o.plain = !tls;
    o.ca_file = identity().relay_ca;
    o.pin_file = identity().pins;
    return o;
}

// Relay, gateway and one app session, in LAN or relay mode, secured or plain.
struct Bench {
    // The relay must listen and its loop must run before the gateway settings are made, because
    // those need relay->port(). The gateway is started as kUid before the app connects; sid stays
    // -1 when the connection fails.
    explicit Bench(bool relayed, bool tls, GatewayService::Timing timing = {}) : tls(tls)
    {
        relay = std::make_unique<RelayServer>(relay_loop.base(), relay_options(tls));
        relay->listen();
        relay_loop.start();
        settings = gateway_settings(tls, relay->port());
        gw = std::make_unique<GatewayService>();
        gw->set_timing(timing);
        gw->set_info_callback(&accept_all, gw.get());
        gw->initialize(20, settings);
        gw->start(kUid);
        sid = connect(app, relayed);
    }

    /// A session of a; its SID, or -1.
    int connect(AppClient &a, bool relayed)
    {
        // Relay mode reaches the gateway by UID through the relay port; LAN mode connects straight
        // to the gateway's lan_port.
        const auto r = relayed ? a.connect_relay("127.0.0.1", relay->port(), kUid, app_options(tls))
                               : a.connect_lan("127.0.0.1", settings.lan_port, app_options(tls));
        return r.status == AppClient::Status::Connected ? r.sid : -1;
    }
    // App, gateway, then relay: the reverse of construction. The relay loop is stopped before the
    // relay itself is freed.
    ~Bench()
    {
        app.close();
        gw.reset();
        relay_loop.stop();
        relay.reset();
    }

    bool tls;
    // Declared before relay, so as a member it would also outlive relay during implicit
    // destruction.
    EventLoop relay_loop;
    std::unique_ptr<RelayServer> relay;
    ServiceSettings settings;
    std::unique_ptr<GatewayService> gw;
    AppClient app;
    int sid = -1;
};

// Turns a clock reading into seconds as a double; callers take differences of thread or process
// CPU time.
double cpu_seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// getloadavg returns how many samples it filled, so the counter is set only when the one-minute
// value was read.
void load_average(benchmark::State &state)
{
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) {
        state.counters["loadavg"] = load[0];
    }
}

// Packets per timed iteration in the throughput benchmarks.
constexpr int kBatch = 10000;

// range(0) picks relay mode and range(1) TLS. Each iteration writes kBatch reliable 1384-byte
// packets on channel 6, yielding and retrying while the gateway's queue is full. It then spins
// until the app's handler has counted every packet sent so far, so the timed span includes
// delivery.
void BM_ReliableGatewayToApp(benchmark::State &state)
{
    Bench b(state.range(0) != 0, state.range(1) != 0);
    if (b.sid < 0) {
        state.SkipWithError("no session");
        return;
    }
    std::atomic<long> received{0};
    // The handler may run on another thread than this loop, hence the atomic; only the count
    // matters, so relaxed ordering is enough.
    b.app.set_packet_handler([&](AppClient::Packet &&) { received.fetch_add(1, std::memory_order_relaxed); });
    b.app.channel_on(6);
    b.gw->channel_on(b.sid, 6);
    const std::string pkt(1384, 'r');
    long sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            while (b.gw->write(b.sid, pkt.data(), 1384, 6, true) == kQueueFull) {
                std::this_thread::yield();
            }
        }
        sent += kBatch;
        while (received.load() < sent) {
            std::this_thread::yield();
        }
    }
    state.SetBytesProcessed(sent * 1384);
    // kIsRate divides by elapsed time; one batch is 10,000 × 1384 × 8 = 110.72 Mbit.
    state.counters["Gbit/s"] =
        benchmark::Counter(static_cast<double>(sent) * 1384 * 8 / 1e9, benchmark::Counter::kIsRate);
}
// ArgsProduct yields all four relayed/tls pairs.
BENCHMARK(BM_ReliableGatewayToApp)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"relayed", "tls"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A new sender thread per iteration pushes kBatch packets from the app while this thread reads
// them from the gateway. Each read must return exactly 1384 bytes; the first one that does not
// ends the batch with an error.
void BM_ReliableAppToGateway(benchmark::State &state)
{
    Bench b(state.range(0) != 0, state.range(1) != 0);
    if (b.sid < 0) {
        state.SkipWithError("no session");
        return;
    }
    b.gw->channel_on(b.sid, 6);
    const std::string pkt(1384, 'r');
    long total = 0;
    for (auto _ : state) {
        std::thread sender([&] {
            for (int i = 0; i < kBatch; ++i) {
                b.app.send(6, pkt, true);
            }
        });
        // Larger than a packet, so a longer read result would show up as a mismatch rather than be
        // cut short.
        char buf[1388];
        for (int i = 0; i < kBatch; ++i) {
            if (b.gw->read(b.sid, buf, sizeof buf, 5000, 6) != 1384) {
                state.SkipWithError("read failed");
                break;
            }
        }
        // Joined even after a failed read, so the thread never outlives the lambda's captured
        // references.
        sender.join();
        total += kBatch;
    }
    state.SetBytesProcessed(total * 1384);
    state.counters["Gbit/s"] =
        benchmark::Counter(static_cast<double>(total) * 1384 * 8 / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReliableAppToGateway)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"relayed", "tls"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The app sends unreliable datagrams (straight or through the relay) as fast
// as its socket takes them; the gateway's reader counts what arrives.
void BM_UnreliableAppToGateway(benchmark::State &state)
{
    // The reader thread counts every read that returns data. Each read waits with a limit of 100,
    // so the reader checks stop again soon after the sending ends.
    Bench b(state.range(0) != 0, state.range(1) != 0);
    if (b.sid < 0) {
        state.SkipWithError("no session");
        return;
    }
    b.gw->channel_on(b.sid, 2);
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::thread reader([&] {
        char buf[1388];
        while (!stop) {
            if (b.gw->read(b.sid, buf, sizeof buf, 100, 2) > 0) {
                delivered.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    const std::string pkt(1388, 'u');
    // range(2) is the number of packets per send call; views holds that many views of the same
    // 1388-byte packet.
    const int group = static_cast<int>(state.range(2));
    const std::vector<std::string_view> views(static_cast<std::size_t>(std::max(group, 1)), pkt);
    long offered = 0;
    long taken = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i += std::max(group, 1)) {
            // taken counts what the app's socket accepted: send_batch's result, or 1 for each send
            // that succeeded.
            taken += group > 1 ? b.app.send_batch(2, views.data(), group) : (b.app.send(2, pkt, false) ? 1 : 0);
        }
        offered += kBatch;
    }
    // Let what the socket took arrive before counting.
    for (int i = 0; i < 200 && delivered.load() + static_cast<long>(b.gw->stats().dropped_rx) < taken; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    reader.join();
    state.counters["offered/s"] =
        benchmark::Counter(static_cast<double>(offered), benchmark::Counter::kIsRate);
    state.counters["delivered/s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    // Packets offered that the app's socket refused.
    state.counters["dropped_by_app"] = static_cast<double>(offered - taken);
    state.counters["dropped_at_gateway"] = static_cast<double>(b.gw->stats().dropped_rx);
}
// group: packets per send (1: one send() each, 32: send_batch).
BENCHMARK(BM_UnreliableAppToGateway)
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({1, 0, 32})
    ->Args({1, 1, 32})
    ->ArgNames({"relayed", "tls", "group"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The gateway writes unreliable datagrams (as the video relay does); the calls
// must never block, whatever the app manages to take.
void BM_UnreliableGatewayToAppThroughRelay(benchmark::State &state)
{
    // Always relayed. range(0) is the group size and range(1) TLS. Thread CPU is sampled on this
    // benchmark thread, which makes every write call, while the process clock also covers the
    // relay and the app.
    Bench b(true, state.range(1) != 0);
    if (b.sid < 0) {
        state.SkipWithError("no session");
        return;
    }
    std::atomic<long> received{0};
    b.app.set_packet_handler([&](AppClient::Packet &&) { received.fetch_add(1, std::memory_order_relaxed); });
    b.app.channel_on(1);
    b.gw->channel_on(b.sid, 1);
    const std::string pkt(1388, 'v');
    const int group = static_cast<int>(state.range(0));
    const double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double proc0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    // Each entry points at the same 1388-byte packet, so a write_batch sends group copies of it.
    const std::vector<IOTCPacket> batch(static_cast<std::size_t>(std::max(group, 1)), IOTCPacket{pkt.data(), 1388});
    long calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i += std::max(group, 1)) {
            if (group > 1) {
                b.gw->write_batch(b.sid, batch.data(), group, 1);
            } else {
                b.gw->write(b.sid, pkt.data(), 1388, 1, false);
            }
        }
        calls += kBatch;
    }
    // What the app has not got within a second of the last write is lost.
    for (int i = 0; i < 100 && received.load() + static_cast<long>(b.gw->stats().unreliable_dropped_tx) < calls;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
    // Over the writes and the wait for the last packets.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Divided by t0-to-now wall time, which includes the drain wait, unlike packets/s, whose rate
    // uses the benchmark's timed span.
    state.counters["delivered/s"] = static_cast<double>(received.load()) / secs;
    state.counters["delivered"] = static_cast<double>(received.load());
    state.counters["dropped"] = static_cast<double>(b.gw->stats().unreliable_dropped_tx);
    // The gateway's cost of a media packet: its writing thread frames, seals
    // (TLS) and sends; the whole process (relay and app too) for scale.
    const double n = static_cast<double>(std::max(calls, 1L));
    // For example, 0.5 s of thread CPU over 1,000,000 calls gives 500 ns per packet.
    state.counters["writer_cpu_ns/pkt"] = (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e9 / n;
    state.counters["process_cpu_ns/pkt"] = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - proc0) * 1e9 / n;
    load_average(state);
}
// group: packets per call (1: IOTC_Session_Write each, 32: one write_batch).
BENCHMARK(BM_UnreliableGatewayToAppThroughRelay)
    ->ArgsProduct({{1, 32}, {0, 1}})
    ->ArgNames({"group", "tls"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Finds the "VmRSS:" line of /proc/<pid>/status. stol skips the spaces after the tag and stops
// before " kB", so the value is in kB. Returns -1 when the file or the line is missing.
long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::string relay_program()
{
    char self[4096] = {};
    // readlink does not NUL-terminate, so only the returned n bytes are used; on failure the
    // directory becomes empty.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    dir = dir.substr(0, dir.rfind('/'));
    // p2prelay is looked up relative to the benchmark binary's own directory.
    return dir + "/../tools/p2prelay/p2prelay";
}

// 1000 idle app sessions through one p2prelay process: 125 gateways of 8
// sessions each. Plain: apps on plain sockets that only say HELLO; TLS: app
// clients, each with its transport TLS to the relay and end-to-end TLS
// through it.
void BM_RelayIdleSessions(benchmark::State &state)
{
    // range(0) is the session count and range(1) picks TLS clients or plain HELLO sockets.
    const int sessions = static_cast<int>(state.range(0));
    const bool tls = state.range(1) != 0;
    const std::uint16_t port = free_port();
    const std::string prog = relay_program();
    const std::string port_text = std::to_string(port);
    identity(); // made before the fork, so the child does not make its own
    const pid_t pid = fork();
    if (pid == 0) {
        if (tls) {
            execl(prog.c_str(), "p2prelay", "-b", "127.0.0.1", "-p", port_text.c_str(), "-r",
                  identity().registry.c_str(), "--cert", identity().relay_cert.c_str(), "--key",
                  identity().relay_key.c_str(), static_cast<char *>(nullptr));
        } else {
            execl(prog.c_str(), "p2prelay", "-b", "127.0.0.1", "-p", port_text.c_str(), "-r",
                  identity().registry.c_str(), "--plain", static_cast<char *>(nullptr));
        }
        // Reached only if execl fails. _exit skips static destructors, so the child does not run
        // BenchIdentity's destructor and delete the directory the parent still uses.
        _exit(127);
    }
    // Polls up to 100 times, 20 ms apart, until the relay accepts a connection; it goes on even if
    // none ever succeeds.
    for (int i = 0; i < 100 && !connect_tcp("127.0.0.1", port, 100).valid(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    GatewayService::Timing quiet;
    quiet.dead_after = std::chrono::minutes(5); // the apps here never answer pings
    std::vector<std::unique_ptr<GatewayService>> gateways;
    std::vector<UniqueFd> apps;
    std::vector<std::unique_ptr<AppClient>> clients;
    long before = 0;
    long after = 0;
    int established = 0;
    for (auto _ : state) {
        before = rss_kb(pid);
        // Gateway g takes at most kMaxSessions sessions, and the last one takes whatever remains
        // of sessions.
        for (int g = 0; g * kMaxSessions < sessions; ++g) {
            const std::string uid = BenchIdentity::idle_uid(g);
            auto gw = std::make_unique<GatewayService>();
            gw->set_timing(quiet);
            gw->set_info_callback(&accept_all, gw.get());
            ServiceSettings s = gateway_settings(tls, port);
            // Port 0, so the idle gateways do not each claim a LAN port from free_port.
            s.lan_port = 0;
            gw->initialize(20, s);
            if (gw->start(uid.c_str()) != kOk) {
                state.SkipWithError("gateway login failed");
                break;
            }
            for (int i = 0; i < kMaxSessions && g * kMaxSessions + i < sessions; ++i) {
                // TLS sessions use full AppClients, kept in clients so that each session stays
                // open until teardown.
                if (tls) {
                    auto app = std::make_unique<AppClient>();
                    const auto r = app->connect_relay("127.0.0.1", port, uid, app_options(true));
                    established += r.status == AppClient::Status::Connected ? 1 : 0;
                    clients.push_back(std::move(app));
                    continue;
                }
                UniqueFd fd = connect_tcp("127.0.0.1", port, 2000);
                // CONNECT names the gateway's UID and is followed by HELLO with the tunnel
                // version; both go out in one send.
                const std::string req = encode_frame(FrameType::Connect, 0, uid) +
                                        encode_frame(FrameType::Hello, 0, encode_hello({kTunnelVersion, ""}));
                send_all(fd.get(), req.data(), req.size());
                Frame f;
                // Skips frames until WELCOME or until a read fails or times out; only a final
                // WELCOME counts as established.
                while (read_frame(fd.get(), f, 5000) == ReadStatus::Ok &&
                       f.header.type != FrameType::Welcome) {
                }
                established += f.header.type == FrameType::Welcome ? 1 : 0;
                apps.push_back(std::move(fd));
            }
            gateways.push_back(std::move(gw));
        }
        // Gives the relay 500 ms to finish setting up the sessions before the second RSS sample.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        after = rss_kb(pid);
    }
    state.counters["sessions"] = established;
    state.counters["relay_rss_before_kB"] = static_cast<double>(before);
    state.counters["relay_rss_after_kB"] = static_cast<double>(after);
    state.counters["bytes_per_session"] =
        static_cast<double>(after - before) * 1024 / std::max(established, 1);
    // The sessions and gateways are closed before the relay gets SIGTERM; waitpid then reaps the
    // child.
    apps.clear();
    clients.clear();
    gateways.clear();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}
// One iteration: the sessions are set up once and measured once.
BENCHMARK(BM_RelayIdleSessions)
    ->ArgsProduct({{1000}, {0, 1}})
    ->ArgNames({"sessions", "tls"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// An app's way into a session, timed from its first connect to WELCOME: the
// TCP connection, on the secured platform the transport and end-to-end TLS
// hand-shakes, CONNECT/INVITE/ATTACH/PAIRED through the relay, HELLO/WELCOME.
void BM_SessionHandshake(benchmark::State &state)
{
    const bool relayed = state.range(0) != 0;
    // range(0) is relay mode and range(1) TLS.
    Bench b(relayed, state.range(1) != 0);
    if (b.sid < 0) {
        state.SkipWithError("no session");
        return;
    }
    // Drops the Bench's own session, so each round's new session is the only one on the gateway.
    b.gw->disconnect(b.sid);
    int failed = 0;
    for (auto _ : state) {
        AppClient a;
        const int sid = b.connect(a, relayed);
        // The disconnect and close are excluded from the timing; only the connect up to WELCOME is
        // measured.
        state.PauseTiming();
        if (sid < 0) {
            ++failed;
        } else {
            b.gw->disconnect(sid); // frees the SID at once for the next round
        }
        a.close();
        state.ResumeTiming();
    }
    state.counters["failed"] = failed;
    load_average(state);
}
BENCHMARK(BM_SessionHandshake)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"relayed", "tls"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A whole relay login on loopback: connect, LOGIN, the relay's challenge, the
// gateway's signature, the relay's check against the registry, LOGIN_OK.
void BM_RelayLogin(benchmark::State &state)
{
    // A plain relay of its own, so the TCP login exchange is measured without transport TLS. It
    // checks proofs against the shared registry, where kUid is listed.
    EventLoop loop;
    RelayServer::Options o;
    o.plain = true;
    o.bind_address = "127.0.0.1";
    o.port = 0;
    o.registry_path = identity().registry;
    RelayServer relay(loop.base(), o);
    relay.listen();
    loop.start();
    std::string error;
    const auto key = DeviceKey::load(identity().key, error);
    int failed = 0;
    for (auto _ : state) {
        UniqueFd fd = connect_tcp("127.0.0.1", relay.port(), 2000);
        // Turns off Nagle's algorithm, so the small login frames are sent at once instead of
        // waiting behind unacknowledged data.
        set_nodelay(fd.get());
        const std::string login = encode_frame(FrameType::Login, 0, kUid);
        Frame f;
        send_all(fd.get(), login.data(), login.size());
        if (read_frame(fd.get(), f, 5000) != ReadStatus::Ok || f.header.type != FrameType::LoginChallenge) {
            ++failed;
            // Skips the proof step for this connection; it is already counted as failed.
            continue;
        }
        const std::string proof =
            encode_frame(FrameType::LoginProof, 0, key->sign(login_proof_message(kUid, f.payload)));
        send_all(fd.get(), proof.data(), proof.size());
        failed += (read_frame(fd.get(), f, 5000) == ReadStatus::Ok && f.header.type == FrameType::LoginOk) ? 0 : 1;
    }
    state.counters["failed"] = failed;
    loop.stop();
}
BENCHMARK(BM_RelayLogin)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The two halves of the login's cost: the gateway's signature, the relay's check.
void BM_LoginSignature(benchmark::State &state)
{
    // range(0) picks verifying over signing. The challenge is fixed (kChallengeSize bytes of
    // 0x33), so every iteration works on the same message, and the signature to verify is made
    // once, outside the loop.
    auto key = DeviceKey::generate();
    const std::string msg = login_proof_message(kUid, std::string(kChallengeSize, '\x33'));
    const std::string pub = key->public_key();
    const std::string sig = key->sign(msg);
    const bool verify = state.range(0) != 0;
    for (auto _ : state) {
        if (verify) {
            benchmark::DoNotOptimize(verify_signature(pub, msg, sig));
        } else {
            benchmark::DoNotOptimize(key->sign(msg));
        }
    }
}
// Arg 0 times sign, Arg 1 times verify_signature.
BENCHMARK(BM_LoginSignature)->ArgName("verify")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
