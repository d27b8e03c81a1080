// Relay login of the gateway service. P2PTunnelServer_Start logs in once on
// the caller's thread (a blocking connect, the transport TLS hand-shake that
// checks the relay's certificate, and the LOGIN/LOGIN_OK exchange); the
// logged-in connection is then handed to the event thread, which takes the
// relay's invitations on it. Once a login has succeeded, a keeper thread logs
// in again whenever that connection is lost: the session manager never calls
// start again.
#include "p2psvc/gateway_service.h"

#include "core/tcp_client.h"
#include "p2psvc/device_key.h"
#include "p2psvc/gateway_service_internal.h"
#include "p2psvc/net_util.h"
#include "p2psvc/result_codes.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>

namespace p2psvc {

using namespace gateway;

namespace {

constexpr int kRelayConnectMs = 3000;
constexpr int kLoginReplyMs = 5000;

// The device key, read at each login so that a key provisioned (or changed)
// while the gateway runs is taken up. A problem is told once until it changes.
std::optional<DeviceKey> load_key(GatewayState &svc)
{
    std::string error;
    auto key = DeviceKey::load(svc.settings.key_file, error);
    struct stat st {};
    if (key && ::stat(svc.settings.key_file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        error = svc.settings.key_file + " is readable by others than its owner; the key is not used";
        key.reset();
    }
    std::lock_guard lk(svc.login_mutex);
    if (!key && error != svc.key_problem) {
        std::fprintf(stderr, "p2psvc: no device key: %s\n", error.c_str());
    }
    svc.key_problem = key ? std::string() : error;
    return key;
}

// Blocking, on any thread but the event thread.
int try_login(GatewayState &svc)
{
    std::string uid;
    {
        std::lock_guard lk(svc.login_mutex);
        uid = svc.uid;
    }
    const auto key = load_key(svc);
    if (!key) {
        return kBadUid; // the relay would refuse the login anyway
    }
    std::shared_ptr<SSL_CTX> relay_ctx;
    if (!svc.settings.plain) {
        set_device_tls(svc, *key, uid);
        relay_ctx = relay_tls(svc);
        if (!relay_ctx) {
            return kNoInternet; // no way to tell the relay from anyone else
        }
    }
    UniqueFd fd = connect_tcp(svc.settings.relay_host.c_str(), svc.settings.relay_port, kRelayConnectMs);
    if (!fd.valid()) {
        return kNoInternet;
    }
    set_nodelay(fd.get());
    sockaddr_in relay{};
    socklen_t len = sizeof relay;
    getpeername(fd.get(), reinterpret_cast<sockaddr *>(&relay), &len);
    auto link = std::make_shared<RelayLink>(std::move(fd));
    if (relay_ctx) {
        std::string why;
        switch (link->start_tls(relay_ctx.get(), svc.settings.relay_host, kLoginReplyMs, why)) {
        case RelayLink::Start::Ok:
            break;
        case RelayLink::Start::Refused:
            tell_once(svc, svc.relay_refused_told, "relay certificate refused", why);
            return kNoInternet;
        case RelayLink::Start::Failed:
            tell_once(svc, svc.relay_refused_told, "TLS with the relay failed", why);
            return kNoInternet;
        }
    }
    const std::string login = encode_frame(FrameType::Login, 0, uid);
    Frame reply;
    if (!link->send(login, kLoginReplyMs) || link->read_frame(reply, kLoginReplyMs) != ReadStatus::Ok) {
        return kNoInternet;
    }
    if (reply.header.type == FrameType::LoginChallenge) {
        const std::string proof =
            encode_frame(FrameType::LoginProof, 0, key->sign(login_proof_message(uid, reply.payload)));
        if (!link->send(proof, kLoginReplyMs) || link->read_frame(reply, kLoginReplyMs) != ReadStatus::Ok) {
            return kNoInternet;
        }
    }
    if (reply.header.type != FrameType::LoginOk) {
        if (reply.header.type == FrameType::LoginRefused) {
            std::string why;
            for (const char ch : reply.payload) {
                why += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
            }
            std::lock_guard lk(svc.login_mutex);
            if (why != svc.refusal_told) {
                std::fprintf(stderr, "p2psvc: relay refused the login: %s\n", why.c_str());
                svc.refusal_told = why;
            }
        }
        return kBadUid;
    }
    svc.logged_in = true;
    {
        std::lock_guard lk(svc.login_mutex);
        svc.refusal_told.clear();
    }
    {
        std::lock_guard lk(svc.tls_mutex);
        svc.relay_refused_told.clear();
    }
    svc.loop.post([&svc, link, relay] {
        bufferevent *bev = link->hand_over(svc);
        if (bev == nullptr) {
            svc.logged_in = false;
            return;
        }
        Conn *c = new_conn(svc, bev, ConnKind::RelayLogin, P2P_MODE_RELAY, {}, 0);
        c->relay_addr = relay;
        if (evbuffer_get_length(bufferevent_get_input(bev)) != 0) {
            on_read(bev, c);
        }
    });
    return kOk;
}

} // namespace

int GatewayService::start(const char *uid)
{
    GatewayState &svc = *state_;
    if (!svc.initialised) {
        return kServerNotRunning;
    }
    if (uid == nullptr || !valid_uid(uid)) {
        return kBadUid;
    }
    if (!svc.settings.plain) {
        // LAN apps need the end-to-end certificate before the first login.
        if (auto key = load_key(svc)) {
            set_device_tls(svc, *key, uid);
        }
    }
    std::unique_lock lk(svc.login_mutex);
    svc.uid = uid;
    open_lan_listener(svc);
    if (svc.logged_in) {
        return kOk;
    }
    lk.unlock();
    const int rc = try_login(svc);
    if (rc == kOk) {
        lk.lock();
        svc.keep_login = true;
        if (!svc.keeper.joinable()) {
            svc.keeper = std::thread([&svc] {
                std::unique_lock klk(svc.login_mutex);
                while (!svc.stopping) {
                    svc.keeper_cv.wait_for(klk, svc.timing.relay_retry);
                    if (svc.stopping || svc.logged_in || !svc.keep_login) {
                        continue;
                    }
                    klk.unlock();
                    try_login(svc);
                    klk.lock();
                }
            });
        }
    }
    return rc;
}

} // namespace p2psvc
