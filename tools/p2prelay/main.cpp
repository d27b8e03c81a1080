// p2prelay: the relay server of the P2P service as a small daemon. Gateways log
// in under their UID, apps connect by UID, the relay pairs and forwards.
//
//   p2prelay [-b ADDRESS] [-p PORT] [-r REGISTRY] --cert CHAIN.pem --key KEY.pem [-v]
//   p2prelay [-b ADDRESS] [-p PORT] [-r REGISTRY] --plain [-v]
//
// REGISTRY is the operator's device registry file (UID, key type, public key
// a line; see device_registry.h); it is read again whenever it changes. A
// relay without one refuses every gateway login.
// CHAIN.pem is the relay's certificate (first) with any intermediate CA
// certificates, KEY.pem its private key (p2pprovision --relay-ca makes both).
// --plain runs without TLS, for development and benchmarks only; a product
// build refuses it.
// Defaults: all addresses, port 42801. Port 0 picks a free port. The first
// line on standard output names the address and port it listens on; -v adds
// one line per login, logout and pairing. SIGINT or SIGTERM ends it.
//
// Built as p2prelay-logging (development builds only), it also takes
// --log FILE and appends every byte it forwards within a pair to FILE: the
// diagnostic view of what a relay can see of a session.
#include "p2psvc/relay_server.h"

#include <event2/event.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>

namespace {

void on_signal(evutil_socket_t, short, void *arg)
{
    event_base_loopbreak(static_cast<event_base *>(arg));
}

int usage()
{
    std::fprintf(stderr, "usage: p2prelay [-b ADDRESS] [-p PORT] [-r REGISTRY] (--cert CHAIN.pem --key KEY.pem | "
                         "--plain) [-v]"
#ifdef HUB_RELAY_LOGGING
                         " [--log FILE]"
#endif
                         "\n");
    return 2;
}

struct FileClose {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

} // namespace

int main(int argc, char **argv)
{
    p2psvc::RelayServer::Options opts;
    std::string log_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-v") {
            opts.verbose = true;
        } else if (a == "-p" && i + 1 < argc) {
            const long p = std::strtol(argv[++i], nullptr, 10);
            if (p < 0 || p > 65535) {
                return usage();
            }
            opts.port = static_cast<std::uint16_t>(p);
        } else if ((a == "-r" || a == "--registry") && i + 1 < argc) {
            opts.registry_path = argv[++i];
        } else if (a == "-b" && i + 1 < argc) {
            opts.bind_address = argv[++i];
        } else if (a == "--cert" && i + 1 < argc) {
            opts.cert_file = argv[++i];
        } else if (a == "--key" && i + 1 < argc) {
            opts.key_file = argv[++i];
        } else if (a == "--plain") {
#ifdef HUB_PRODUCT_BUILD
            std::fprintf(stderr, "p2prelay: --plain is not available in a product build\n");
            return 2;
#else
            opts.plain = true;
#endif
#ifdef HUB_RELAY_LOGGING
        } else if (a == "--log" && i + 1 < argc) {
            log_path = argv[++i];
#endif
        } else {
            return usage();
        }
    }
    if (!opts.plain && (opts.cert_file.empty() || opts.key_file.empty())) {
        std::fprintf(stderr, "p2prelay: the relay needs its certificate and key (--cert FILE --key FILE); "
                             "--plain runs it without TLS for development\n");
        return 2;
    }
    if (opts.plain && (!opts.cert_file.empty() || !opts.key_file.empty())) {
        std::fprintf(stderr, "p2prelay: --plain takes no certificate\n");
        return 2;
    }
    if (opts.registry_path.empty()) {
        std::fprintf(stderr, "p2prelay: no device registry (-r); every gateway login is refused\n");
    }
    std::unique_ptr<std::FILE, FileClose> log;
    if (!log_path.empty()) {
        log.reset(std::fopen(log_path.c_str(), "ab"));
        if (!log) {
            std::fprintf(stderr, "p2prelay: cannot open %s: %s\n", log_path.c_str(), std::strerror(errno));
            return 1;
        }
        opts.forward_hook = [f = log.get()](const std::string &, bool, std::string_view bytes) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fflush(f);
        };
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Two descriptors per session: take all the system allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    event_base *base = event_base_new();
    if (base == nullptr) {
        return 1;
    }
    int rc = 0;
    {
        p2psvc::RelayServer relay(base, opts);
        if (!relay.listen()) {
            std::fprintf(stderr, "p2prelay: %s\n", relay.error().c_str());
            rc = 1;
        } else {
            std::printf("p2prelay listening on %s:%u\n", opts.bind_address.c_str(), relay.port());
            std::fflush(stdout);
            event *sigint = evsignal_new(base, SIGINT, &on_signal, base);
            event *sigterm = evsignal_new(base, SIGTERM, &on_signal, base);
            event_add(sigint, nullptr);
            event_add(sigterm, nullptr);
            event_base_dispatch(base);
            event_free(sigint);
            event_free(sigterm);
        }
    }
    event_base_free(base);
    return rc;
}
