// SendDeviceCmd and the device command thread. One request per TCP connection;
// an answer that should reach an app is rewritten to name its action and
// framed to the app's session on channel 6. Runs on the CMS command thread
// and on the device command thread, each with its own socket.
#include "cms/device_cmd.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "core/config.h"
#include "core/tcp_client.h"
#include "p2p/session_manager.h"

// Stays -1 until device_queue_init; recover_queue may replace it while both threads run.
int devmsgid = -1;
// Set to 0 only when a getDevices or getPhones answer has been forwarded to an app. Atomic because
// either thread can get that far.
std::atomic<int> devicedb{-1};
std::atomic<int> phonedb{-1};

namespace {

constexpr int kRezozozChannel = 6;
// The answer buffer is one byte larger so a NUL can follow the text read.
constexpr int kAnswerMax = 16384;
// Counts reads in all. Each failed read before the last closes the connection, reconnects and
// sends the request again.
constexpr int kAttempts = 4;

// The msgsnd/msgrcv layout: the long type first, then text, whose first byte is the session digit
// and the rest the JSON.
struct DeviceRecord {
    long type;
    char text[DEVICE_MSG_TEXT_SIZE];
};

// How the answer is read: the firmware-update step gives its peer 1.5 s for
// the first byte, the RezoZOZ queries 800 ms.
enum class Answer { None, Reads, Readn };

struct KindInfo {
    Answer answer;
    const char *suffix; // forwarded to the app when not null
};

// Kinds without a case here are sent without reading any answer. Only a kind with a suffix has its
// answer forwarded to an app.
KindInfo kind_info(int kind)
{
    switch (kind) {
    case 30:
        return {Answer::Reads, nullptr};
    case 40:
        return {Answer::Readn, ",\"action\":\"getDevices\"}"};
    case 41:
        return {Answer::Readn, ",\"action\":\"getPhones\"}"};
    case 44:
        return {Answer::Readn, ",\"action\":\"execSQL\"}"};
    case 45:
        return {Answer::Readn, ",\"action\":\"DevicesCmd\"}"};
    default:
        return {Answer::None, nullptr};
    }
}

// Two passes of snprintf: the first measures, the second writes. Passing size + 1 lets the NUL
// land in the string's own terminator slot. Example: "{%s}" with "ab" measures 4 and gives "{ab}".
// A negative length gives an empty string.
std::string format(const char *fmt, const char *arg)
{
    const int n = snprintf(nullptr, 0, fmt, arg);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    snprintf(out.data(), out.size() + 1, fmt, arg);
    return out;
}

// The request text of a kind; empty for kinds that send nothing.
std::string request_text(int kind, const char *text)
{
    // A null text is sent as an empty one.
    const char *t = text != nullptr ? text : "";
    switch (kind) {
    case 30:
        return format("{\"action\":\"FwUpdateStep\",\"data\":{%s}}", t);
    case 40:
        return "{ \"action\": \"getDevices\" }";
    case 41:
        return "{ \"action\": \"getPhones\" }";
    case 42:
        return format("{ \"action\": \"regPhone\", \"data\": %s }", t);
    case 43:
        return format("{ \"action\": \"unRegPhone\", \"data\": %s }", t);
    case 44:
    // Kind 51 sends the same request as 44, but kind_info gives it no answer, so nothing is read
    // or forwarded.
    case 51:
        // The statement is a JSON string value: a quote in it must not end it.
        return format("{\"action\":\"execSQL\",\"data\":\"%s\"}", cms_json_escape(t).c_str());
    case 45:
        // The text is sent as it stands, so an empty text makes an empty request and SendDeviceCmd
        // returns -1 without connecting.
        return t;
    case 49:
        return format("{ \"action\": \"regIOTDevice\", \"data\": %s }", t);
    case 50:
        return format("{ \"action\": \"unregIOTDevice\", \"data\": %s }", t);
    default:
        return {};
    }
}

void frame_to_app(int sid, const std::string &text)
{
    // The packet count returned is only printed.
    const int packets = encode_frament(sid, kRezozozChannel, static_cast<int>(text.size()), text.c_str());
    printf("send rezozoz data to ch[%d] len:%d, %d packet\n", sid, static_cast<int>(text.size()), packets);
}

bool connect_device(int *sock, const char *host, int port)
{
    // On failure *sock is set to -1 so callers see there is no connection.
    if (ConnectTcpServer(host, port, sock) < 0) {
        *sock = -1;
        printf("[CONNECT] Failed to connect(Deviceserver) with Device...\n");
        return false;
    }
    printf("Connect Device Server(TCP) : %s : %d\n", host, *sock);
    return true;
}

void disconnect(int *sock)
{
    printf("Disconnect Device Server(TCP) : %d\n", *sock);
    // Setting -1 afterwards keeps the final check in SendDeviceCmd from closing the descriptor
    // twice.
    close(*sock);
    *sock = -1;
}

void send_request(int sock, const std::string &req)
{
    printf("Send Device Cmd : %s\n", req.c_str());
    // A write failure is only printed; the caller still goes on to read an answer.
    if (writes(sock, req.data(), static_cast<int>(req.size())) < 0)
        printf("write error\n");
}

// Handles a parsed answer: the update serial for kind 30, the app's copy for the others.
void use_answer(int kind, int sub, const KindInfo &info, std::string answer)
{
    // Parsing and the SN copy happen under JasonLock because fwupdate_serial reads fwupdat_sn from
    // other threads. An answer that does not parse is neither used nor forwarded. Kind 30 has no
    // suffix, so after the SN it returns.
    json_object *root = nullptr;
    {
        JasonLock lock;
        root = json_tokener_parse(answer.c_str());
        if (root == nullptr) {
            printf("parse failed.\n");
            return;
        }
        if (kind == 30 && sub == 1) {
            json_object *data = nullptr;
            json_object *sn = nullptr;
            if (json_object_object_get_ex(root, "data", &data) && json_object_object_get_ex(data, "SN", &sn)) {
                printf("data=%s\n\n", json_object_to_json_string(data));
                // snprintf cuts an over-long SN to the buffer and always ends it with a NUL.
                snprintf(fwupdat_sn, sizeof fwupdat_sn, "%s", json_object_get_string(sn));
                printf("F.W Update SN:%s\n", fwupdat_sn);
            }
        }
        json_object_put(root);
    }
    if (info.suffix == nullptr)
        return;
    // The answer's closing brace makes way for the action's name.
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' '))
        answer.pop_back();
    // Example: "{\"success\":true}\n" is trimmed to end in "}", which is replaced, giving
    // "{\"success\":true,\"action\":\"getDevices\"}". An answer not ending in "}" is dropped.
    if (answer.empty() || answer.back() != '}')
        return;
    answer.pop_back();
    answer += info.suffix;
    if (kind == 40)
        devicedb = 0;
    else if (kind == 41)
        phonedb = 0;
    // Here sub is the app's session id.
    frame_to_app(sub, answer);
}

const char *ipc_error_name(int e)
{
    switch (e) {
    case EINTR:
        return "EINTR";
    case EAGAIN:
        return "EAGAIN";
    case EFAULT:
        return "EFAULT";
    case EINVAL:
        return "EINVAL";
    case EIDRM:
        return "EIDRM";
    default:
        return "";
    }
}

// A queue that vanished (EINVAL) is made again so the relay keeps working.
void recover_queue(const char *what, int e)
{
    printf("%s%s\n", what, ipc_error_name(e));
    // Only EINVAL recreates the queue; other errors are just printed. Failing to recreate it exits
    // the process.
    if (e != EINVAL)
        return;
    devmsgid = msgget(DEVICE_MSG_KEY, IPC_CREAT | 0600);
    if (devmsgid < 0) {
        fprintf(stderr, "Creat Message Error：%s\a\n", strerror(errno));
        exit(1);
    }
}

} // namespace

// Kinds 46 and 52 are answered to the app at once, without any connection. For the other kinds the
// request is built, sent on *sock (connecting first if it is -1), its answer read when the kind
// has one, and the socket closed at the end. Returns -1 when the kind has no request or a
// connection fails, else 0, even when every read failed.
int SendDeviceCmd(int *sock, const char *host, int port, int kind, int sub, const char *text)
{
    if (kind == 46) {
        frame_to_app(sub, text != nullptr ? text : "");
        return 0;
    }
    if (kind == 52) {
        frame_to_app(sub, format("{\"success\":true,\"data\":{\"cellPhoneNumber\":\"%s\"},\"action\":\"getCallNumber\"}",
                                 cms_json_escape(g_uConfig.CallNumber).c_str()));
        return 0;
    }
    const std::string req = request_text(kind, text);
    if (req.empty())
        return -1;
    const KindInfo info = kind_info(kind);
    // A socket the caller passes in already connected is used for the first send.
    if (*sock < 0 && !connect_device(sock, host, port))
        return -1;
    send_request(*sock, req);
    if (info.answer != Answer::None) {
        std::vector<char> buf(kAnswerMax + 1);
        int n = 0;
        for (int attempt = 1;; ++attempt) {
            n = info.answer == Answer::Reads ? reads(*sock, buf.data(), kAnswerMax + 1)
                                             : readn(*sock, buf.data(), kAnswerMax);
            if (n > 0)
                break;
            printf("Get result \33[1;31m [Failed]\33[0m \n");
            // After the last failed read the loop ends with n <= 0 and nothing is used; the socket
            // is closed below.
            if (attempt >= kAttempts)
                break;
            disconnect(sock);
            // A failed reconnect returns -1 with *sock already -1, so nothing is left open.
            if (!connect_device(sock, host, port))
                return -1;
            send_request(*sock, req);
        }
        if (n > 0) {
            buf[static_cast<std::size_t>(n)] = '\0';
            printf("read size[%d]:%s\n", n, buf.data());
            use_answer(kind, sub, info, std::string(buf.data(), static_cast<std::size_t>(n)));
        }
    }
    // Every path that gets here closes the connection, so the next call connects anew.
    if (*sock >= 0)
        disconnect(sock);
    return 0;
}

int device_port_value(const char *text)
{
    // Checking text[0] first means an empty text never has text[1] read. Example: "0x1F90" gives
    // 8080, as does "8080". Text that is not a number gives 0.
    if (text[0] != '\0' && (text[1] == 'x' || text[1] == 'X'))
        return static_cast<int>(strtol(text + 2, nullptr, 16));
    return atoi(text);
}

void device_queue_init()
{
    // A queue left by an earlier run is removed so its stale records are dropped. When none
    // existed, msgget fails and the error message is printed, though this is the usual first
    // start.
    const int old = msgget(DEVICE_MSG_KEY, 0600);
    if (old >= 0) {
        if (msgctl(old, IPC_RMID, nullptr) == 0)
            printf("ipcs delect OK!\n");
        else
            printf("rm msqid %d error\n", old);
    } else {
        printf("Creat Message Error：%s\a\n", strerror(errno));
    }
    devmsgid = msgget(DEVICE_MSG_KEY, IPC_CREAT | 0600);
    if (devmsgid < 0) {
        fprintf(stderr, "Creat Message Error：%s\a\n", strerror(errno));
        exit(1);
    }
}

int device_queue_send(int sid, const char *json)
{
    // Zeroed so the text after the JSON is NUL padding.
    DeviceRecord rec{};
    rec.type = 1;
    // One character carries the session: sid 3 gives '3', and the receiver subtracts '0'. The JSON
    // is cut to fit the rest of the text.
    rec.text[0] = static_cast<char>('0' + sid);
    snprintf(rec.text + 1, sizeof rec.text - 1, "%s", json);
    // With IPC_NOWAIT a full queue fails at once with EAGAIN; the record is then lost and -1
    // returned.
    if (msgsnd(devmsgid, &rec, DEVICE_MSG_TEXT_SIZE, IPC_NOWAIT) == 0)
        return 0;
    recover_queue("send DeviceCmd MQ error code: ", errno);
    return -1;
}

void thread_DevicecmdProc()
{
    printf("Start Thread DevicecmdProc\n");
    auto rec = std::make_unique<DeviceRecord>();
    for (;;) {
        // Blocks until a type-1 record arrives.
        const ssize_t n = msgrcv(devmsgid, rec.get(), DEVICE_MSG_TEXT_SIZE, 1, 0);
        if (n < 0) {
            const int e = errno;
            recover_queue("recevice DeviceCmd MQ error code: ", e);
            // EINTR retries at once; other errors pause 100 ms so a broken queue does not spin.
            if (e != EINTR)
                usleep(100 * 1000);
            continue;
        }
        // Forces a NUL so the JSON parse cannot run past the record.
        rec->text[DEVICE_MSG_TEXT_SIZE - 1] = '\0';
        printf("Get CMD_HUBC cmd3 [%d]\n", 45);
        std::string ip;
        int port = 0;
        std::string data;
        bool ok = false;
        {
            // The fields are copied out under the lock and the lock is released before connecting,
            // so waiting on a LAN device never holds jason_mutex.
            JasonLock lock;
            json_object *root = json_tokener_parse(rec->text + 1);
            if (root == nullptr) {
                printf("parse failed.\n");
            } else {
                json_object *vip = nullptr;
                json_object *vport = nullptr;
                json_object *vdata = nullptr;
                if (json_object_object_get_ex(root, "IP", &vip) && json_object_object_get_ex(root, "PORT", &vport) &&
                    json_object_object_get_ex(root, "data", &vdata)) {
                    ip = json_object_get_string(vip);
                    port = device_port_value(json_object_get_string(vport));
                    data = json_object_get_string(vdata);
                    if (data.size() > 511)
                        data.resize(511);
                    ok = true;
                }
                json_object_put(root);
            }
        }
        // A record that does not parse or lacks IP, PORT or data is dropped.
        if (!ok)
            continue;
        const int sid = rec->text[0] - '0';
        printf("ch:%c, ip:%s, port:%d => %s\n", rec->text[0], ip.c_str(), port, data.c_str());
        // A fresh socket per record; SendDeviceCmd closes it before returning.
        int sock = -1;
        SendDeviceCmd(&sock, ip.c_str(), port, 45, sid, data.c_str());
    }
}

std::string fwupdate_serial()
{
    JasonLock lock;
    // strnlen bounds the copy in case the buffer holds no NUL.
    return std::string(fwupdat_sn, strnlen(fwupdat_sn, sizeof fwupdat_sn));
}

void fwupdate_serial_clear()
{
    JasonLock lock;
    memset(fwupdat_sn, 0, sizeof fwupdat_sn);
}
