// The camera's byte stream and the reply state machine (see
// rtsp_camera_data.h). Every scan stays within the bytes that arrived; the
// session's buffer is never read or written past RTSP_BUF_USE.
#include "p2p/rtsp_camera_data.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "p2p/rtsp_requests.h"
#include "p2p/rtsp_session.h"
#include "p2p/video_relay.h"

char rtsp_buf[P2P_SESSIONS][RTSP_BUF_SIZE];
int rtsp_offset[P2P_SESSIONS];

namespace {

constexpr std::string_view kReplyStart = "RTSP/";
constexpr int kFrameHeader = 4;
// Bytes of a frame needed to classify its video: RTP header and two NAL bytes.
constexpr int kClassifyBytes = kFrameHeader + 14;
constexpr int kVideoChannel = 0;
constexpr int kAudioRtcpChannel = 3;
constexpr int kVideoRtcpChannel = 1;
constexpr int kMaxChannel = 4;
constexpr int kClassIdrFragment = 28;
constexpr int kClassSps = 7;

// A frame longer than the buffer, passed on (or dropped) as it arrives.
struct PassThrough {
    int left = 0;
    bool send = false;
};
PassThrough pass[P2P_SESSIONS];

int frame_length(const char *p)
{
    return (static_cast<uint8_t>(p[2]) << 8) | static_cast<uint8_t>(p[3]);
}

// Decides whether a video frame goes to the app, following the recovery
// after a lost frame: nothing until the start of an IDR picture, then nothing
// until an SPS, which starts the picture over.
bool video_passes(tutk_rtsp_ch_t &r, const char *frame, int len)
{
    uint8_t frag = 0;
    const int cls = video_streaming_pars(reinterpret_cast<const uint8_t *>(frame + kFrameHeader),
                                         len - kFrameHeader, &frag);
    if (r.vrecover == -1) {
        if (cls == kClassIdrFragment && frag == 1)
            r.vrecover = -2;
        return false;
    }
    if (r.vrecover == -2) {
        if (cls != kClassSps)
            return false;
        printf("Video Streaming lost 2 I Farme\n");
        r.vrecover = 0;
    }
    return true;
}

void send_frame(int sid, const RtspAppOut &out, const char *frame, int avail, int total)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    const int channel = static_cast<uint8_t>(frame[1]);
    const int len = avail < total ? avail : total;
    bool send = true;
    if (channel == kVideoChannel)
        send = video_passes(r, frame, len);
    if (send) {
        const int rc = out.frame(sid, frame, len, true);
        if (rc < 0) {
            if (rc == -EAGAIN || rc == -EINTR)
                printf("[rtsp tunnel %d]write Error : %d \n", sid, -rc);
            else
                printf("[rtsp tunnel %d]write other Error : %d \n", sid, -rc);
            r.vrecover = -1;
            send = false;
        }
    }
    if ((channel == kVideoRtcpChannel || channel == kAudioRtcpChannel) && len > kFrameHeader + 1)
        printf("Fm:IPCAM RTCP channel:%d, len:%d, type:%d\n", channel, total,
               static_cast<uint8_t>(frame[kFrameHeader + 1]));
    if (total > len)
        pass[sid] = {total - len, send};
}

// Length of the reply at the start of text (headers and body), 0 while it is
// incomplete, -1 when it can never fit the buffer (its bytes are then taken
// as out of step).
int reply_length(std::string_view text)
{
    const auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return text.size() >= static_cast<std::size_t>(RTSP_BUF_USE) ? -1 : 0;
    const std::string_view head = text.substr(0, end + 2);
    long body = 0;
    for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
        const std::string_view line = head.substr(at + 1);
        if (line.size() > 15 && strncasecmp(line.data(), "Content-Length:", 15) == 0) {
            body = strtol(std::string(line.substr(15, line.find('\r') - 15)).c_str(), nullptr, 10);
            break;
        }
    }
    // A body the buffer cannot hold (whatever number the camera wrote).
    if (body > RTSP_BUF_USE)
        return -1;
    const long total = static_cast<long>(end) + 4 + (body > 0 ? body : 0);
    if (total > RTSP_BUF_USE)
        return -1;
    return total <= static_cast<long>(text.size()) ? static_cast<int>(total) : 0;
}

// Where the stream may be back in step after bytes that are neither a frame
// nor a reply: the next "$" with a channel byte, or the next reply.
std::size_t resync(std::string_view text)
{
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '$' && (i + 1 == text.size() || static_cast<uint8_t>(text[i + 1]) <= kMaxChannel))
            return i;
        if (text[i] == 'R' && kReplyStart.substr(0, text.size() - i) == text.substr(i, kReplyStart.size()))
            return i;
    }
    return text.size();
}

void handle_reply(int sid, const RtspAppOut &out, std::string_view reply)
{
    static thread_local std::array<char, 2 * RTSP_BUF_SIZE> rewritten;
    const int n = rtsp_camera_reply(sid, reply, rewritten.data(), static_cast<int>(rewritten.size()));
    if (n > 0)
        out.reply(sid, rewritten.data(), n);
}

// Replaces every from by to; -1 when the result would not fit cap - 1 bytes.
int replace_all(std::string_view in, std::string_view from, std::string_view to, char *out, int cap)
{
    int len = 0;
    auto put = [&](std::string_view s) {
        if (static_cast<std::size_t>(cap - 1 - len) < s.size())
            return false;
        std::memcpy(out + len, s.data(), s.size());
        len += static_cast<int>(s.size());
        return true;
    };
    for (auto at = in.find(from); !from.empty() && at != std::string_view::npos; at = in.find(from)) {
        if (!put(in.substr(0, at)) || !put(to))
            return -1;
        in.remove_prefix(at + from.size());
    }
    if (!put(in))
        return -1;
    out[len] = '\0';
    return len;
}

// In-place variant through a scratch buffer; false when it would not fit.
bool replace_in(char *msg, int &len, int cap, std::string_view from, std::string_view to)
{
    static thread_local std::array<char, 2 * RTSP_BUF_SIZE> scratch;
    const int n = replace_all(std::string_view(msg, static_cast<std::size_t>(len)), from, to, scratch.data(),
                              std::min(cap, static_cast<int>(scratch.size())));
    if (n < 0)
        return false;
    std::memcpy(msg, scratch.data(), static_cast<std::size_t>(n) + 1);
    len = n;
    return true;
}

int number_after(std::string_view text, std::string_view key, bool *found)
{
    const auto at = text.find(key);
    *found = at != std::string_view::npos;
    if (!*found)
        return 0;
    long v = 0;
    for (std::size_t i = at + key.size(); i < text.size() && i < at + key.size() + 10; ++i) {
        if (text[i] < '0' || text[i] > '9')
            break;
        v = v * 10 + (text[i] - '0');
    }
    return static_cast<int>(v & 0x7fffffff);
}

bool copy_out(std::string_view reply, char *out, int cap)
{
    if (reply.size() + 1 > static_cast<std::size_t>(cap))
        return false;
    std::memcpy(out, reply.data(), reply.size());
    out[reply.size()] = '\0';
    return true;
}

} // namespace

void rtsp_camera_reset(int sid)
{
    rtsp_offset[sid] = 0;
    pass[sid] = {};
}

int rtsp_fix_content_length(char *msg, int len, int cap)
{
    const std::string_view text(msg, static_cast<std::size_t>(len));
    const auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return len;
    std::size_t line = std::string_view::npos;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos && at < end; at = text.find('\n', at + 1)) {
        if (len - static_cast<int>(at) > 16 && strncasecmp(msg + at + 1, "Content-Length:", 15) == 0) {
            line = at + 1;
            break;
        }
    }
    if (line == std::string_view::npos)
        return len;
    const std::size_t value_end = text.find('\r', line);
    const int body = len - static_cast<int>(end + 4);
    char value[24];
    const int vlen = snprintf(value, sizeof value, "Content-Length: %d", body);
    const int old_len = static_cast<int>(value_end - line);
    if (len - old_len + vlen > cap - 1)
        return -1;
    std::memmove(msg + line + vlen, msg + value_end, static_cast<std::size_t>(len) - value_end);
    std::memcpy(msg + line, value, static_cast<std::size_t>(vlen));
    len += vlen - old_len;
    msg[len] = '\0';
    return len;
}

int rtsp_camera_reply(int sid, std::string_view reply, char *out, int cap)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    const int state = r.state;
    const std::string_view prefix(ipcam_cmpstr[sid], strnlen(ipcam_cmpstr[sid], sizeof ipcam_cmpstr[sid]));
    if (reply.find("RTSP/1.0 200 OK") == std::string_view::npos) {
        // Any other answer is passed on without changing the state: a player
        // needs the camera's refusal (or its demand for credentials) to go on
        // or to give up, rather than waiting for an answer that never comes.
        if (state <= 1 && reply.find("RTSP/1.0 401 Unauthorized") != std::string_view::npos)
            rtsp_pw_check[sid] = 1;
        printf("0x%02X, len:%d\n", reply.empty() ? 0 : static_cast<uint8_t>(reply[0]),
               static_cast<int>(reply.size()));
        return copy_out(reply, out, cap) ? static_cast<int>(reply.size()) : -1;
    }
    if (!copy_out(reply, out, cap))
        return -1;
    int len = static_cast<int>(reply.size());
    const bool play_reply = state == 3 || (state == 4 && strcmp(cur_rtsp_cmd[sid], "PLAY") == 0);
    switch (state) {
    case 0:
        r.state = 1;
        break;
    case 1: {
        if (reply.find("m=video") == std::string_view::npos) {
            // Not the description (an answer to some other request): passed on.
            break;
        }
        r.has_audio = reply.find("m=audio") != std::string_view::npos ? 1 : 0;
        char from[32];
        char to[32];
        snprintf(from, sizeof from, "IP4 %s", r.cam_ip);
        snprintf(to, sizeof to, "IP4 %s", ipcam_dstip[sid]);
        if (!replace_in(out, len, cap, "rtsp://", prefix) || !replace_in(out, len, cap, from, to))
            return -1;
        len = rtsp_fix_content_length(out, len, cap);
        if (len < 0)
            return -1;
        r.state = 2;
        break;
    }
    case 2: {
        bool found = false;
        const int port = number_after(reply, "server_port=", &found);
        if (r.setup_audio)
            r.cam_aport = htons(static_cast<uint16_t>(port));
        else
            r.cam_vport = htons(static_cast<uint16_t>(port));
        if (r.setup_audio || !r.has_audio) {
            r.state = 3;
            r.setup_audio = 0;
        } else {
            r.setup_audio = 1;
        }
        break;
    }
    default:
        if (!play_reply)
            break;
        {
            bool found = false;
            r.rtp_seq = number_after(reply, "seq=", &found);
            printf("<<<<< %d >>>>>\n", r.rtp_seq);
            // Over UDP the gateway renumbers the video it relays, so the
            // player must expect the gateway's numbers; interleaved frames
            // keep the camera's own, and so does the reply.
            if (found && !r.interleaved) {
                char from[24];
                char to[24];
                snprintf(from, sizeof from, "seq=%d", r.rtp_seq);
                snprintf(to, sizeof to, "seq=%u", (video_SeqCnt[sid].load() + 1) & 0xffffu);
                if (!replace_in(out, len, cap, from, to))
                    return -1;
            }
            if (!replace_in(out, len, cap, "rtsp://", prefix))
                return -1;
            len = rtsp_fix_content_length(out, len, cap);
            if (len < 0)
                return -1;
            r.state = 4;
        }
        break;
    }
    return len;
}

void rtsp_camera_bytes(int sid, const RtspAppOut &out)
{
    char *buf = rtsp_buf[sid];
    int &off = rtsp_offset[sid];
    off = std::clamp(off, 0, RTSP_BUF_USE);
    int pos = 0;
    while (pos < off) {
        const int avail = off - pos;
        const char *p = buf + pos;
        PassThrough &pt = pass[sid];
        if (pt.left > 0) {
            const int n = std::min(pt.left, avail);
            if (pt.send)
                (void)out.frame(sid, p, n, false);
            pt.left -= n;
            pos += n;
            continue;
        }
        if (p[0] == '$' && (avail < 2 || static_cast<uint8_t>(p[1]) <= kMaxChannel)) {
            if (avail < kFrameHeader)
                break;
            const int total = kFrameHeader + frame_length(p);
            if (total <= avail) {
                send_frame(sid, out, p, total, total);
                pos += total;
                continue;
            }
            // Incomplete: wait for the rest, unless the frame is longer than
            // the buffer; then it is passed on piece by piece once the bytes
            // that decide its fate are here.
            if (total <= RTSP_BUF_USE || avail < kClassifyBytes)
                break;
            send_frame(sid, out, p, avail, total);
            pos = off;
            continue;
        }
        const std::string_view text(p, static_cast<std::size_t>(avail));
        if (text.substr(0, kReplyStart.size()) == kReplyStart.substr(0, std::min<std::size_t>(5, text.size()))) {
            if (text.size() < kReplyStart.size())
                break;
            const int n = reply_length(text);
            if (n == 0)
                break;
            if (n < 0) {
                printf("0x%02X, len:%d\n", static_cast<uint8_t>(p[0]), avail);
                pos += static_cast<int>(resync(text));
                continue;
            }
            handle_reply(sid, out, text.substr(0, static_cast<std::size_t>(n)));
            pos += n;
            continue;
        }
        // Neither a frame nor a reply: the stream is out of step.
        printf("0x%02X, len:%d\n", static_cast<uint8_t>(p[0]), avail);
        pos += static_cast<int>(resync(text));
    }
    if (pos > 0 && pos < off)
        std::memmove(buf, buf + pos, static_cast<std::size_t>(off - pos));
    off -= std::min(pos, off);
}
