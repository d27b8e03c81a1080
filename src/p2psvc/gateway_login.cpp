// Relay login of the gateway service. P2PTunnelServer_Start logs in once on
// the caller's thread (a blocking connect and LOGIN/LOGIN_OK exchange); the
// logged-in connection is then handed to the event thread, which takes the
// relay's invitations on it. Once a login has succeeded, a keeper thread logs
// in again whenever that connection is lost: the session manager never calls
// start again.
#include "p2psvc/gateway_service.h"

#include "core/tcp_client.h"
#include "p2psvc/gateway_service_internal.h"
#include "p2psvc/net_util.h"
#include "p2psvc/result_codes.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace p2psvc {

using namespace gateway;

namespace {

constexpr int kRelayConnectMs = 3000;
constexpr int kLoginReplyMs = 5000;

// Blocking, on any thread but the event thread.
int try_login(GatewayState &svc)
{
    std::string uid;
    {
        std::lock_guard lk(svc.login_mutex);
        uid = svc.uid;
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
    if (reply.header.type != FrameType::LoginOk) {
        return kBadUid;
    }
    sockaddr_in relay{};
    socklen_t len = sizeof relay;
    getpeername(fd.get(), reinterpret_cast<sockaddr *>(&relay), &len);
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    svc.logged_in = true;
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
