// RTSP relay: the request classifiers and rewrites on arbitrary request text,
// and the camera-data parser on an arbitrary byte stream cut into arbitrary
// reads. The first input byte picks the relay state and how reads are cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "p2p/rtsp_camera_data.h"
#include "p2p/rtsp_requests.h"
#include "p2p/rtsp_session.h"

namespace {

// Every call below uses this one slot of the per-session tables (ipcam_cmpstr, tutk_rtsp_ch_data,
// rtsp_buf, rtsp_offset).
constexpr int SID = 5;
std::size_t app_bytes = 0;

int frame_sink(int, const char *data, int len, bool)
{
    if (len < 0)
        abort();
    // Touch every byte handed on, so that a read outside the buffer shows.
    volatile char sink = 0;
    for (int i = 0; i < len; ++i)
        sink = static_cast<char>(sink ^ data[i]);
    app_bytes += static_cast<std::size_t>(len);
    // Returns -11 when the length's low three bits are 3 (e.g. len 3 or 11) and 0 otherwise, so
    // the parser also meets a sink that gives a negative result.
    return (len & 7) == 3 ? -11 : 0;
}

void reply_sink(int sid, const char *data, int len)
{
    frame_sink(sid, data, len, true);
}

void requests(std::string_view text)
{
    isOptions(SID, text, 54792);
    // If the arbitrary text left this slot's compare string empty, a fixed OPTIONS request fills
    // it, so the rewrites below run with one set.
    if (ipcam_cmpstr[SID][0] == '\0')
        isOptions(SID, "OPTIONS rtsp://127.0.0.1:54792/10.1.1.1:554/live RTSP/1.0\r\n\r\n", 54792);
    isDescribe(SID, text);
    isSetup_Video(SID, text);
    isSetup_Audio(SID, text);
    isPlay(SID, text);
    isPause(SID, text);
    isTeardown(SID, text);
    isGetParameter(SID, text);
    rtsp_method(text);
    rtsp_has_authorization(text);
    static char out[RTSP_REQUEST_MAX + 512];
    for (const RtspRewrite how : {RtspRewrite{}, RtspRewrite{true, 0, 0}, RtspRewrite{false, 5000, 4210}}) {
        const int n = rtsp_rewrite_request(text, ipcam_cmpstr[SID], how, out, sizeof out);
        // A result n ≥ 0 must fit the buffer with its terminator exactly at out[n]; a negative
        // result is accepted without looking at out.
        if (n >= static_cast<int>(sizeof out) || (n >= 0 && out[n] != '\0'))
            abort();
    }
    const tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[SID];
    if (strnlen(r.play_url, sizeof r.play_url) == sizeof r.play_url ||
        strnlen(r.session_id, sizeof r.session_id) == sizeof r.session_id ||
        strnlen(r.cam_ip, sizeof r.cam_ip) == sizeof r.cam_ip)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    requests(text);

    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[SID];
    // Control bits 0–2 give the state, bit 3 interleaved, bit 4 setup_audio, and bits 5–7 taken
    // modulo 3 give vrecover; e.g. 229 (11100101) gives state 5, both flags 0, and 7 % 3 = 1, so
    // vrecover -1.
    r.state = control & 7;
    r.interleaved = (control >> 3) & 1;
    r.setup_audio = (control >> 4) & 1;
    r.vrecover = static_cast<int16_t>(-((control >> 5) % 3));
    rtsp_camera_reset(SID);
    const RtspAppOut out{frame_sink, reply_sink};
    // Reads are 1 to 6112 bytes (control >> 2 runs 0–63), and they share bits with the state, so
    // control 0 means state 0 and one-byte reads.
    const std::size_t chunk = 1 + (control >> 2) * 97u;
    for (std::size_t at = 0; at < text.size();) {
        int &off = rtsp_offset[SID];
        // Because off < RTSP_BUF_USE holds here, n below is at least 1 and the loop always
        // advances.
        if (off < 0 || off >= RTSP_BUF_USE)
            abort();
        const std::size_t n = std::min({chunk, static_cast<std::size_t>(RTSP_BUF_USE - off), text.size() - at});
        memcpy(rtsp_buf[SID] + off, text.data() + at, n);
        off += static_cast<int>(n);
        at += n;
        rtsp_camera_bytes(SID, out);
    }
    if (r.state < 0 || r.state > 7)
        abort();
    return 0;
}
