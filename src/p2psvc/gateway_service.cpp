// The gateway service object: set-up, the start and end of its event thread,
// the SID table lookup and the counters. The work itself is in the
// gateway_*.cpp files listed in gateway_service_internal.h.
#include "p2psvc/gateway_service.h"

#include "p2psvc/gateway_service_internal.h"
#include "p2psvc/result_codes.h"

#include <event2/event.h>

#include <algorithm>
#include <future>

namespace p2psvc {

using namespace gateway;

// Copies the slot's shared pointer under table_mutex, so the caller keeps the session alive even
// after disconnect swaps it out of the table; an out-of-range sid gives null.
std::shared_ptr<Session> GatewayState::find(int sid) const
{
    if (sid < 0 || sid >= kMaxSessions) {
        return nullptr;
    }
    std::lock_guard lk(table_mutex);
    return table[static_cast<std::size_t>(sid)];
}

namespace {
constexpr int kRtspRequestPortBase = 54784;
constexpr int kRtspAvPortBase = 54816;
} // namespace

// Allows a tunnel only to one of two ports offset by the sid: sid 3 allows 54787 and 54819, and a
// negative sid allows none.
bool GatewayService::rtsp_ports_of_session(int sid, std::uint16_t port)
{
    return sid >= 0 && (port == kRtspRequestPortBase + sid || port == kRtspAvPortBase + sid);
}

GatewayService::GatewayService() : state_(std::make_unique<GatewayState>())
{
    state_->tunnel_rule = &GatewayService::rtsp_ports_of_session;
}

void GatewayService::set_tunnel_rule(TunnelRule rule)
{
    // An empty rule is ignored, so the sid-based default stays in place.
    if (rule) {
        state_->tunnel_rule = std::move(rule);
    }
}

GatewayService::~GatewayService()
{
    GatewayState &st = *state_;
    {
        // Set under login_mutex, which the keeper holds while it tests stopping, so the keeper
        // cannot miss the wake-up below; it is joined before the event loop is touched.
        std::lock_guard lk(st.login_mutex);
        st.stopping = true;
    }
    st.keeper_cv.notify_all();
    if (st.keeper.joinable()) {
        st.keeper.join();
    }
    if (st.initialised) {
        // Connections are only handled on the event thread, so shutdown runs there; waiting on
        // done keeps st and done alive until it has finished, and only then is the loop stopped.
        std::promise<void> done;
        st.loop.post([&st, &done] {
            shutdown(st);
            done.set_value();
        });
        done.get_future().wait();
        st.loop.stop();
    }
}

void GatewayService::set_max_sessions(int n)
{
    // Values below 1 are ignored; larger ones are capped at kMaxSessions.
    if (n >= 1) {
        state_->max_sessions = std::min(n, kMaxSessions);
    }
}

void GatewayService::set_status_callback(P2PTunnelStatusCallback cb, void *arg)
{
    std::lock_guard lk(state_->cb_mutex);
    state_->status_cb = cb;
    state_->status_arg = arg;
}

void GatewayService::set_info_callback(P2PTunnelSessionInfoCallback cb, void *arg)
{
    std::lock_guard lk(state_->cb_mutex);
    state_->info_cb = cb;
    state_->info_arg = arg;
}

void GatewayService::set_timing(const Timing &t)
{
    state_->timing = t;
}

int GatewayService::initialize(int max_connections, const ServiceSettings &settings)
{
    GatewayState &st = *state_;
    if (st.initialised) {
        return kAlreadyInitialised;
    }
    // Zero or a negative count means 20.
    st.max_connections = max_connections > 0 ? max_connections : 20;
    st.settings = settings;
    st.tick = event_new(st.loop.base(), -1, EV_PERSIST, &on_tick, &st);
    if (st.tick == nullptr || !st.loop.start()) {
        return kServerNotRunning;
    }
    // The tick period is fixed here from ping_every, and a later set_timing does not re-arm it;
    // for example 1500 ms gives {1, 500000}.
    const auto ms = st.timing.ping_every.count();
    const timeval period{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    event_add(st.tick, &period);
    st.initialised = true;
    return kOk;
}

ServiceStats GatewayService::stats() const
{
    ServiceStats s;
    s.unreliable_dropped_tx = state_->unreliable_dropped_tx;
    s.dropped_rx = state_->dropped_rx;
    s.sessions_accepted = state_->sessions_accepted;
    s.sessions_refused = state_->sessions_refused;
    s.bad_frames = state_->bad_frames;
    return s;
}

std::uint16_t GatewayService::lan_port() const
{
    return state_->lan_port_bound.load();
}

bool GatewayService::logged_in() const
{
    return state_->logged_in.load();
}

} // namespace p2psvc
