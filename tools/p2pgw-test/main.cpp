// p2pgw-test: a stand-in gateway for tests of the P2P service. It drives the
// service through the same operations and in the same order as the daemon's
// session manager, reading "p2psvc.ini" from the working directory, accepts
// app sessions whose authentication data carries the tunnel credentials,
// switches channels 1..8 on and prints what arrives. Commands on standard
// input, one per line, each answered by one line:
//
//   send SID CH TEXT | sendu SID CH TEXT | sendhex SID CH HEX
//   on SID CH | off SID CH | check SID | disconnect SID
//   flood SID CH COUNT SIZE   unreliable packets as fast as possible
//
// Event lines: "start RC", "session SID mode M IP:PORT", "refuse CODE",
// "recv SID CH TEXT" / "recvhex SID CH HEX", "status CODE SID",
// "ended SID CH RC" (a reader saw the session end), "disconnect SID RC"
// (after a dropped tunnel, as the daemon's watchdog does).
//
//   p2pgw-test --uid UID [--echo] [--channels 1,2,...]
//
// --echo sends every packet straight back on its channel.
#include "p2psvc/p2p_service.h"
#include "p2psvc/tunnel_credentials.h"

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex out_mutex;
bool echo = false;
std::vector<int> channels{1, 2, 3, 4, 5, 6, 7, 8};
std::array<std::atomic<unsigned>, 8> generation{};

void say(const std::string &line)
{
    std::lock_guard lk(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string show(int sid, int ch, const char *buf, int n)
{
    std::string s(buf, static_cast<std::size_t>(n));
    bool text = true;
    for (unsigned char c : s) {
        text = text && c >= 0x20 && c <= 0x7e;
    }
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about
    // a literal joined to a temporary string with operator+.
    std::string head = " ";
    head += std::to_string(sid);
    head += ' ';
    head += std::to_string(ch);
    head += ' ';
    if (text) {
        return "recv" + head + s;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : s) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return "recvhex" + head + hex;
}

void reader(int sid, int ch, unsigned gen)
{
    std::array<char, 1388> buf{};
    while (generation[static_cast<std::size_t>(sid)] == gen) {
        const int n = IOTC_Session_Read(sid, buf.data(), static_cast<int>(buf.size()), 1000, ch);
        if (n > 0) {
            say(show(sid, ch, buf.data(), n));
            if (echo) {
                n <= 1384 ? IOTC_Session_Write_Reliable_NB(sid, buf.data(), n, ch)
                          : IOTC_Session_Write(sid, buf.data(), n, ch);
            }
        } else if (n == -22 || n == -23 || n == -14) {
            say("ended " + std::to_string(sid) + " " + std::to_string(ch) + " " + std::to_string(n));
            return;
        }
    }
}

// Like the daemon's watchdog, a dropped tunnel ends the session here, which
// frees the SID for the next app.
void status_cb(int code, int sid, void *)
{
    say("status " + std::to_string(code) + " " + std::to_string(sid));
    if (code == -30006 && sid >= 0 && sid < 8) {
        generation[static_cast<std::size_t>(sid)]++;
        say("disconnect " + std::to_string(sid) + " " + std::to_string(P2PTunnelServer_Disconnect(sid)));
    }
}

int info_cb(P2PTunnelSessionInfo *info, void *)
{
    if (info->auth_data_len == 0 || info->auth_data == nullptr) {
        say("refuse -777");
        return -777;
    }
    if (info->auth_data_len < 128 || std::strncmp(info->auth_data, p2psvc::kTunnelUser, 64) != 0 ||
        std::strncmp(info->auth_data + 64, p2psvc::kTunnelPassword, 64) != 0) {
        say("refuse -888");
        return -888;
    }
    if (P2PTunnel_SetBufSize(info->sid, 5120000) < 0) {
        say("setbufsize error " + std::to_string(info->sid));
        return 0;
    }
    const int sid = info->sid;
    const unsigned gen = ++generation[static_cast<std::size_t>(sid)];
    for (int ch : channels) {
        IOTC_Session_Channel_ON(sid, ch);
        std::thread(reader, sid, ch, gen).detach();
    }
    say("session " + std::to_string(sid) + " mode " + std::to_string(info->mode) + " " + info->remote_ip +
        ":" + std::to_string(info->remote_port));
    return 0;
}

std::string unhex(const std::string &hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

void command(const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    int sid = -1;
    int ch = -1;
    in >> cmd >> sid;
    if (cmd == "disconnect") {
        generation[static_cast<std::size_t>(sid & 7)]++;
        say("disconnect " + std::to_string(sid) + " " + std::to_string(P2PTunnelServer_Disconnect(sid)));
        return;
    }
    if (cmd == "check") {
        IOTCSessionCheckInfo c{};
        const int rc = IOTC_Session_Check(sid, &c);
        say("check " + std::to_string(sid) + " " + std::to_string(rc) + " mode " + std::to_string(c.mode) +
            " " + c.remote_ip + ":" + std::to_string(c.remote_port));
        return;
    }
    in >> ch;
    if (cmd == "on" || cmd == "off") {
        const int rc = cmd == "on" ? IOTC_Session_Channel_ON(sid, ch) : IOTC_Session_Channel_OFF(sid, ch);
        say(cmd + " " + std::to_string(sid) + " " + std::to_string(ch) + " " + std::to_string(rc));
        return;
    }
    if (cmd == "flood") {
        int count = 0;
        int size = 0;
        in >> count >> size;
        const std::string pkt(static_cast<std::size_t>(size), 'u');
        int sent = 0;
        int dropped = 0;
        for (int i = 0; i < count; ++i) {
            const int rc = IOTC_Session_Write(sid, pkt.data(), size, ch);
            rc > 0 ? ++sent : ++dropped;
        }
        say("flood " + std::to_string(sid) + " " + std::to_string(ch) + " sent " + std::to_string(sent) +
            " dropped " + std::to_string(dropped));
        return;
    }
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') {
        rest.erase(0, 1);
    }
    if (cmd == "sendhex") {
        rest = unhex(rest);
    }
    const int n = static_cast<int>(rest.size());
    const int rc = cmd == "sendu" ? IOTC_Session_Write(sid, rest.data(), n, ch)
                                  : IOTC_Session_Write_Reliable_NB(sid, rest.data(), n, ch);
    say(cmd + " " + std::to_string(sid) + " " + std::to_string(ch) + " " + std::to_string(rc));
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::string uid;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--uid" && i + 1 < argc) {
            uid = argv[++i];
        } else if (a == "--echo") {
            echo = true;
        } else if (a == "--channels" && i + 1 < argc) {
            channels.clear();
            std::istringstream in(argv[++i]);
            for (std::string c; std::getline(in, c, ',');) {
                channels.push_back(std::stoi(c));
            }
        } else {
            std::fprintf(stderr, "usage: p2pgw-test --uid UID [--echo] [--channels 1,2,...]\n");
            return 2;
        }
    }
    IOTC_Set_Max_Session_Number(8);
    P2PTunnelServer_GetStatus(status_cb, nullptr);
    const int init = P2PTunnelServerInitialize(20);
    say("initialize " + std::to_string(init));
    if (init < 0) {
        return 1;
    }
    // Like the daemon's login thread: retry until the relay takes the login.
    std::thread([uid] {
        for (bool first = true;; first = false) {
            const int rc = P2PTunnelServer_Start(uid.c_str());
            say("start " + std::to_string(rc));
            if (first) {
                P2PTunnelServer_GetSessionInfo(info_cb, nullptr);
            }
            if (rc >= 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }).detach();
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit") {
            break;
        }
        command(line);
    }
    std::fflush(stdout);
    _exit(0);
}
