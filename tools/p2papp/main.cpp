// p2papp: a phone app on the command line. Connects to a gateway through the
// relay server by UID or straight to its LAN port, authenticates with the
// tunnel credentials built into this program, and then takes commands as
// lines on standard input (from a script or a person).
//
// The relay's certificate is checked against --ca FILE and the host dialled;
// the gateway's key against the pin store --pins FILE (default
// $HOME/.p2papp-pins): a gateway met for the first time is pinned there,
// unless --require-pin; a gateway whose key changed is refused. --plain
// speaks to a development platform without TLS. Commands:
//
//   on CH | off CH            keep or drop packets the gateway sends on CH
//   send CH TEXT              reliable packet     sendu CH TEXT     unreliable
//   sendhex CH HEX            reliable, hex bytes senduhex CH HEX  unreliable
//   live TEXT [MS]            repeat TEXT on channel 3 every MS (default 5000)
//   tunnel LOCAL REMOTE       map 127.0.0.1:LOCAL to the gateway's loopback REMOTE
//   wait MS                   pause the script
//   count CH                  count packets on CH instead of printing them
//   counts                    print "count CH N SECONDS" per counted channel
//                             (first to last packet) and "dropped N"
//   burst CH N SIZE [PPS]     send N unreliable RTP-shaped packets of SIZE bytes
//                             on CH, paced to PPS; prints "burst CH N FAILED SECONDS"
//   help                      list the commands
//   quit                      end the session (so does the end of input)
//
// Every packet received prints one line "recv CH TEXT" (printable text) or
// "recvhex CH HEX". Other lines: "connected sid N", "refused CODE",
// "failed REASON: TEXT" (REASON also certificate or key-changed, whose TEXT
// goes to standard error too), "tunnel LOCAL -> REMOTE", "closed remote|timeout",
// "error ...". Exit status: 0 after quit, 1 when the gateway ended the
// session, 2 when it could not connect, 3 when refused.
//
// With --ssh NAME it is instead a pipe to the gateway's SSH server, for ssh's
// ProxyCommand (ssh_pipe.h): standard input and output carry the tunnel, the
// lines above go to standard error.
#include "p2psvc/app_client.h"
#include "ssh_pipe.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

std::mutex out_mutex;
// Standard output belongs to the SSH tunnel in --ssh mode.
std::FILE *say_to = stdout;

// Per-channel counters for load runs, where printing every packet would be the
// bottleneck. Written by the client's receive thread, read by the command loop.
struct ChannelCount {
    std::atomic<bool> on{false};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::int64_t> first_ns{0};
    std::atomic<std::int64_t> last_ns{0};
};
std::array<ChannelCount, 32> counted;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void say(const std::string &line)
{
    std::lock_guard lk(out_mutex);
    std::fwrite(line.data(), 1, line.size(), say_to);
    std::fputc('\n', say_to);
    std::fflush(say_to);
}

bool printable(const std::string &s)
{
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

std::string to_hex(const std::string &s)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool from_hex(const std::string &hex, std::string &out)
{
    if (hex.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        const std::string byte = hex.substr(i, 2);
        const long v = std::strtol(byte.c_str(), &end, 16);
        if (end != byte.c_str() + 2) {
            return false;
        }
        out.push_back(static_cast<char>(v));
    }
    return true;
}

bool split_host_port(const std::string &arg, std::string &host, std::uint16_t &port, std::uint16_t fallback)
{
    const auto colon = arg.rfind(':');
    host = arg.substr(0, colon);
    port = fallback;
    if (colon != std::string::npos) {
        const long p = std::strtol(arg.c_str() + colon + 1, nullptr, 10);
        if (p <= 0 || p > 65535) {
            return false;
        }
        port = static_cast<std::uint16_t>(p);
    }
    return !host.empty();
}

int usage()
{
    std::fprintf(stderr, "usage: p2papp (--relay HOST[:PORT] --uid UID | --lan HOST[:PORT] [--uid UID])\n"
                         "              [--ca FILE] [--pins FILE] [--require-pin] [--plain] [--user NAME]\n"
                         "              [--password TEXT] [--on CH,...] [--live TEXT] [--live-every MS]\n"
                         "              [--ssh NAME]\n");
    return 2;
}

// Runs one command line; false to end the session.
bool run_command(p2psvc::AppClient &app, const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty() || cmd[0] == '#') {
        return true;
    }
    if (cmd == "quit" || cmd == "bye") {
        return false;
    }
    if (cmd == "help") {
        say("commands: on CH | off CH | send CH TEXT | sendu CH TEXT | sendhex CH HEX | senduhex CH HEX |\n"
            "          live TEXT [MS] | tunnel LOCAL REMOTE | wait MS | quit");
        return true;
    }
    if (cmd == "wait") {
        int ms = 0;
        in >> ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    }
    if (cmd == "tunnel") {
        int local = -1;
        int remote = -1;
        in >> local >> remote;
        if (local < 0 || local > 65535 || remote <= 0 || remote > 65535) {
            say("error usage: tunnel LOCAL REMOTE");
            return true;
        }
        const auto port =
            app.open_tunnel(static_cast<std::uint16_t>(local), static_cast<std::uint16_t>(remote));
        say(port != 0 ? "tunnel " + std::to_string(port) + " -> " + std::to_string(remote)
                      : "error tunnel " + std::to_string(local));
        return true;
    }
    if (cmd == "counts") {
        for (std::size_t c = 0; c < counted.size(); ++c) {
            if (counted[c].on) {
                const double secs = static_cast<double>(counted[c].last_ns - counted[c].first_ns) / 1e9;
                say("count " + std::to_string(c) + " " + std::to_string(counted[c].packets.load()) + " " +
                    std::to_string(secs));
            }
        }
        say("dropped " + std::to_string(app.dropped()));
        return true;
    }
    if (cmd == "live") {
        std::string text;
        int every = 5000;
        in >> text >> every;
        app.channel_on(3);
        app.start_live_check(text, every > 0 ? every : 5000);
        return true;
    }
    int ch = -1;
    in >> ch;
    if (ch < 0 || ch > 31) {
        say("error channel must be 0..31");
        return true;
    }
    if (cmd == "count") {
        counted[ch].on = true;
        app.channel_on(ch);
        return true;
    }
    if (cmd == "burst") {
        long n = 0;
        int size = 0;
        long pps = 0;
        in >> n >> size >> pps;
        if (n <= 0 || size < 12 || size > 1388) {
            say("error usage: burst CH N SIZE [PPS]");
            return true;
        }
        // Sent 32 at a time, as a phone's audio stack hands over what has
        // queued, with one system call each.
        constexpr int kGroup = 32;
        std::array<std::string, kGroup> pkts;
        std::array<std::string_view, kGroup> views;
        for (int k = 0; k < kGroup; ++k) {
            pkts[k].assign(static_cast<std::size_t>(size), '\xff');
            pkts[k][0] = '\x80';
            std::fill(pkts[k].begin() + 1, pkts[k].begin() + 12, '\0');
            views[k] = pkts[k];
        }
        long failed = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < n; i += kGroup) {
            const int group = static_cast<int>(std::min<long>(kGroup, n - i));
            for (int k = 0; k < group; ++k) {
                pkts[k][2] = static_cast<char>(((i + k) >> 8) & 0xFF);
                pkts[k][3] = static_cast<char>((i + k) & 0xFF);
            }
            failed += group - app.send_batch(ch, views.data(), group);
            if (pps > 0) {
                std::this_thread::sleep_until(t0 + std::chrono::nanoseconds((i + group) * 1'000'000'000LL / pps));
            }
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        say("burst " + std::to_string(ch) + " " + std::to_string(n) + " " + std::to_string(failed) + " " +
            std::to_string(secs));
        return true;
    }
    if (cmd == "on" || cmd == "off") {
        cmd == "on" ? app.channel_on(ch) : app.channel_off(ch);
        return true;
    }
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') {
        rest.erase(0, 1);
    }
    std::string data = rest;
    const bool hex = cmd == "sendhex" || cmd == "senduhex";
    const bool reliable = cmd == "send" || cmd == "sendhex";
    if (!reliable && cmd != "sendu" && cmd != "senduhex") {
        say("error unknown command " + cmd);
        return true;
    }
    if (hex && !from_hex(rest, data)) {
        say("error bad hex");
        return true;
    }
    if (!app.send(ch, data, reliable)) {
        say("error send " + std::to_string(ch));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::string relay;
    std::string lan;
    std::string uid;
    std::string live;
    std::string channels;
    std::string ssh_name;
    int live_every = 5000;
    p2psvc::AppOptions opts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--relay" && has_value) {
            relay = argv[++i];
        } else if (a == "--lan" && has_value) {
            lan = argv[++i];
        } else if (a == "--uid" && has_value) {
            uid = argv[++i];
        } else if (a == "--user" && has_value) {
            opts.user = argv[++i];
        } else if (a == "--password" && has_value) {
            opts.password = argv[++i];
        } else if (a == "--on" && has_value) {
            channels = argv[++i];
        } else if (a == "--live" && has_value) {
            live = argv[++i];
        } else if (a == "--live-every" && has_value) {
            live_every = std::atoi(argv[++i]);
        } else if (a == "--ca" && has_value) {
            opts.ca_file = argv[++i];
        } else if (a == "--pins" && has_value) {
            opts.pin_file = argv[++i];
        } else if (a == "--require-pin") {
            opts.require_pin = true;
        } else if (a == "--plain") {
#ifdef HUB_PRODUCT_BUILD
            std::fprintf(stderr, "p2papp: --plain is not available in a product build\n");
            return 2;
#else
            opts.plain = true;
#endif
        } else if (a == "--ssh" && has_value) {
            ssh_name = argv[++i];
            say_to = stderr;
        } else {
            return usage();
        }
    }
    if (relay.empty() == lan.empty() || (!relay.empty() && uid.empty())) {
        return usage();
    }
    if (opts.pin_file.empty()) {
        const char *home = std::getenv("HOME");
        opts.pin_file = std::string(home != nullptr && *home != '\0' ? home : ".") + "/.p2papp-pins";
    }

    p2psvc::AppClient app;
    app.set_packet_handler([](p2psvc::AppClient::Packet &&p) {
        if (p.channel >= 0 && p.channel < static_cast<int>(counted.size()) && counted[p.channel].on) {
            ChannelCount &c = counted[p.channel];
            const auto t = now_ns();
            if (c.packets.fetch_add(1) == 0) {
                c.first_ns = t;
            }
            c.last_ns = t;
            return;
        }
        const std::string ch = std::to_string(p.channel);
        say(printable(p.data) ? "recv " + ch + " " + p.data : "recvhex " + ch + " " + to_hex(p.data));
    });
    if (!ssh_name.empty()) {
        ssh_pipe_prepare(app);
    }
    std::istringstream chs(channels);
    for (std::string c; std::getline(chs, c, ',');) {
        app.channel_on(std::atoi(c.c_str()));
    }

    std::string host;
    std::uint16_t port = 0;
    p2psvc::AppClient::ConnectResult r;
    if (!relay.empty()) {
        if (!split_host_port(relay, host, port, 42801)) {
            return usage();
        }
        r = app.connect_relay(host, port, uid, opts);
    } else {
        if (!split_host_port(lan, host, port, 42800)) {
            return usage();
        }
        r = app.connect_lan(host, port, opts, uid);
    }
    using Status = p2psvc::AppClient::Status;
    switch (r.status) {
    case Status::Connected:
        say("connected sid " + std::to_string(r.sid));
        break;
    case Status::Refused:
        say("refused " + std::to_string(r.code));
        return 3;
    case Status::Unreachable:
        say("failed unreachable: " + r.text);
        return 2;
    case Status::NotLoggedIn:
        say("failed not-logged-in: " + r.text);
        return 2;
    case Status::NoAnswer:
        say("failed no-answer: " + r.text);
        return 2;
    case Status::Protocol:
        say("failed protocol: " + r.text);
        return 2;
    case Status::CertificateRefused:
    case Status::KeyChanged:
        say((r.status == Status::KeyChanged ? "failed key-changed: " : "failed certificate: ") + r.text);
        if (say_to != stderr) {
            std::fprintf(stderr, "p2papp: %s\n", r.text.c_str());
        }
        return 2;
    }
    if (!ssh_name.empty()) {
        const int status = ssh_pipe_run(app, ssh_name);
        app.close();
        return status;
    }
    if (!live.empty()) {
        app.channel_on(3);
        app.start_live_check(live, live_every > 0 ? live_every : 5000);
    }

    // The gateway may end the session while we wait for input. The watcher
    // uses app, which lives in this frame: it is joined before main returns
    // (close() ends its wait), never left running into the exit.
    std::thread watcher([&app] {
        const auto why = app.wait_end(24 * 3600 * 1000);
        if (why == p2psvc::AppClient::End::Closed || why == p2psvc::AppClient::End::TimedOut) {
            say(why == p2psvc::AppClient::End::Closed ? "closed remote" : "closed timeout");
            _exit(1);
        }
    });

    if (isatty(STDIN_FILENO)) {
        say("type help for the commands");
    }
    for (std::string line; std::getline(std::cin, line);) {
        if (!run_command(app, line)) {
            break;
        }
    }
    app.close();
    watcher.join();
    return 0;
}
