// The IoT manager's connections on TCP 54544, on the event-loop thread: its
// block-size and session queries are answered on the connection, its sends go
// to the robot push server, to one app or every app on P2P channel 4 and to
// the MQTT proxy, and its lock and scene logs go to the RezoZOZ as SQL.
//
// What arrives is read as a stream: bytes stay in the connection's input
// buffer until a whole frame is there (iotm_frames.h says where one ends), so
// a frame split over two reads is handled once, whole, and two frames in one
// read are handled one after the other.
#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "cms/cmd_queue.h"
#include "cms/cms_internal.h"
#include "cms/iotm_frames.h"
#include "cms/iotm_link.h"
#include "cms/iotm_statements.h"
#include "core/config.h"
#include "core/mqtt_proxy.h"
#include "p2p/session_channels.h"
#include "p2p/session_lookup.h"
#include "p2p/session_table.h"
#include "p2psvc/p2p_service.h"
#include "push/push.h"

namespace {

constexpr int kRobotPort = 9009;
constexpr int kMqttProxyPort = 54560;
constexpr int kSendAttempts = 3;

void put_int32(unsigned char *at, std::int32_t v)
{
    const auto u = static_cast<std::uint32_t>(v);
    at[0] = static_cast<unsigned char>(u);
    at[1] = static_cast<unsigned char>(u >> 8);
    at[2] = static_cast<unsigned char>(u >> 16);
    at[3] = static_cast<unsigned char>(u >> 24);
}

// The app's device ID in a "300" name: characters 6..15.
std::string app_device_id(const char *name)
{
    const std::size_t n = strlen(name);
    return n > 6 ? std::string(name + 6, std::min<std::size_t>(n - 6, 10)) : std::string();
}

bool addresses_app(const char *name)
{
    return strncmp(name, "300", 3) == 0;
}

void answer_block_size(bufferevent *bev, const unsigned char *frame)
{
    printf("Read REQ_BLOCK_SIZE cmd\n");
    std::array<unsigned char, IOTM_HEADER_SIZE + 4> out{};
    put_int32(out.data(), RESP_OK);
    std::memcpy(out.data() + 4, frame + 4, IOTM_NAME_SIZE);
    put_int32(out.data() + IOTM_HEADER_SIZE, g_uConfig.P2PPacketSize);
    bufferevent_write(bev, out.data(), out.size());
}

void answer_query(bufferevent *bev, const unsigned char *frame, const char *name)
{
    if (!addresses_app(name))
        return;
    const std::string id = app_device_id(name);
    const int code = tutk_search_channel(id.c_str()) >= 0 ? RESP_OK : RESP_NO_SESSION;
    std::array<unsigned char, IOTM_HEADER_SIZE> out{};
    put_int32(out.data(), code);
    std::memcpy(out.data() + 4, frame + 4, IOTM_NAME_SIZE);
    bufferevent_write(bev, out.data(), out.size());
    printf("Read REQ_QUERY cmd [%s]:resp:%d\n", id.c_str(), code);
}

void send_to_app(int sid, const char *payload, int len)
{
    std::lock_guard lock(tutk_iot_mutex[sid]);
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        const int rc = IOTC_Session_Write_Reliable_NB(sid, payload, len, TUTK_CH_IOTM);
        printf("(%d)Send IOTM Cmd to ch:[%d] len:%d\n", attempt, sid, rc);
        if (rc >= 0)
            break;
    }
}

void send_to_every_app(const char *payload, int len)
{
    for (int sid = 0; sid < P2P_SESSIONS; ++sid) {
        if (!tutk_ch_data[sid].active)
            continue;
        std::lock_guard lock(tutk_iot_mutex[sid]);
        const int rc = IOTC_Session_Write_Reliable_NB(sid, payload, len, TUTK_CH_IOTM);
        printf("Send IOTM Cmd to ch:[%d] len:%d\n", sid, rc);
    }
}

void handle_send(const char *name, const char *payload, int len)
{
    char robot[IOTM_NAME_SIZE + 1];
    snprintf(robot, sizeof robot, "270_1_%s_0", g_uConfig.GroupID);
    if (strncmp(name, robot, 16) == 0) {
        printf("REQ_SEND: %s\n", name);
        char robot_ip[sizeof g_uConfig.RobotIP];
        snprintf(robot_ip, sizeof robot_ip, "%s", g_uConfig.RobotIP);
        iotm2robot(robot_ip, kRobotPort, payload, len);
        return;
    }
    if (addresses_app(name)) {
        const int sid = tutk_search_channel(app_device_id(name).c_str());
        if (sid >= 0)
            send_to_app(sid, payload, len);
    } else if (name[0] == '\0') {
        send_to_every_app(payload, len);
    } else {
        return;
    }
    if (g_uConfig.MqttProxy != 0)
        iotm2mqttproxy("127.0.0.1", kMqttProxyPort, payload, len);
}

void handle_log(const char *name, const char *payload, int len)
{
    if (name[0] != '0' || (name[1] != '0' && name[1] != '1'))
        return;
    const std::string statement =
        iotm_log_statement(std::string_view(name, 2), std::string_view(payload, static_cast<std::size_t>(len)));
    if (statement.empty())
        return;
    if (queue_cms_text(51, 0, statement) == 0)
        printf("Log of %d bytes does not fit a command record, not queued\n", static_cast<int>(statement.size()));
}

void handle_frame(bufferevent *bev, const unsigned char *frame, std::size_t len)
{
    const std::int32_t command = iotm_frame_command(frame);
    char name[IOTM_NAME_SIZE + 1];
    iotm_frame_name(frame, name);
    printf("IOTM Read proc [command:%i]\n", command);
    const auto *payload = reinterpret_cast<const char *>(frame) + IOTM_HEADER_SIZE;
    const int payload_len = static_cast<int>(len) - IOTM_HEADER_SIZE;
    switch (command) {
    case REQ_BLOCK_SIZE:
        answer_block_size(bev, frame);
        break;
    case REQ_QUERY:
        answer_query(bev, frame, name);
        break;
    case REQ_SEND:
        handle_send(name, payload, payload_len);
        break;
    case REQ_LOG:
        handle_log(name, payload, payload_len);
        break;
    default:
        break;
    }
}

} // namespace

void iotm_cmd_read(bufferevent *bev)
{
    evbuffer *in = bufferevent_get_input(bev);
    std::array<unsigned char, IOTM_FRAME_MAX + 1> frame{};
    for (;;) {
        const std::size_t have = evbuffer_get_length(in);
        if (have == 0)
            return;
        const std::size_t look = std::min(have, IOTM_FRAME_MAX);
        const unsigned char *data = evbuffer_pullup(in, static_cast<ev_ssize_t>(look));
        if (data == nullptr)
            return;
        const long len = iotm_frame_length(data, look);
        if (len == IOTM_FRAME_PARTIAL)
            return;
        if (len == IOTM_FRAME_OVERSIZED) {
            // Nothing in it can be trusted to start a frame: all of it goes.
            printf("IOTM frame longer than %d bytes dropped\n", static_cast<int>(IOTM_FRAME_MAX));
            evbuffer_drain(in, have);
            return;
        }
        std::memcpy(frame.data(), data, static_cast<std::size_t>(len));
        frame[static_cast<std::size_t>(len)] = 0;
        evbuffer_drain(in, static_cast<std::size_t>(len));
        handle_frame(bev, frame.data(), static_cast<std::size_t>(len));
    }
}
