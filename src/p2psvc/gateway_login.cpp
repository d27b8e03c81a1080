// Relay login of the gateway service. P2PTunnelServer_Start logs in once on
// the caller's thread (a blocking connect and LOGIN/LOGIN_OK exchange); the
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

#include <fcntl.h>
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
    UniqueFd fd = connect_tcp(svc.settings.relay_host.c_str(), svc.settings.relay_port, kRelayConnectMs);
    if (!fd.valid()) {
        return kNoInternet;
    }
    set_nodelay(fd.get());
    const std::string login = encode_frame(FrameType::Login, 0, uid);
    Frame reply;
    if (!send_all(fd.get(), login.data(), login.size()) ||
        read_frame(fd.get(), reply, kLoginReplyMs) != ReadStatus::Ok) {
        return kNoInternet;
    }
    if (reply.header.type == FrameType::LoginChallenge) {
        const std::string proof =
            encode_frame(FrameType::LoginProof, 0, key->sign(login_proof_message(uid, reply.payload)));
        if (!send_all(fd.get(), proof.data(), proof.size()) ||
            read_frame(fd.get(), reply, kLoginReplyMs) != ReadStatus::Ok) {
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
    sockaddr_in relay{};
    socklen_t len = sizeof relay;
    getpeername(fd.get(), reinterpret_cast<sockaddr *>(&relay), &len);
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    svc.logged_in = true;
    {
        std::lock_guard lk(svc.login_mutex);
        svc.refusal_told.clear();
    }
    svc.loop.post([&svc, raw = fd.release(), relay] {
        UniqueFd owned(raw);
        bufferevent *bev = make_bev(svc, owned.get());
        if (bev == nullptr) {
            svc.logged_in = false;
            return;
        }
        owned.release();
        Conn *c = new_conn(svc, bev, ConnKind::RelayLogin, P2P_MODE_RELAY, {}, 0);
        c->relay_addr = relay;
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
