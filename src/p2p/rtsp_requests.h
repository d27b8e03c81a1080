// Internal to the RTSP relay: how an app's RTSP request is recognised and
// rewritten so that it addresses the camera named in its URL. Pure text work
// on the session's tables; the relay's two request paths (tunnel and channel
// 5) call it under rtsp_mutex[sid].
#pragma once

#include <cstdint>
#include <string_view>

#include "p2p/session_table.h"

/// The app's URL prefix ("rtsp://host:port/") recorded at OPTIONS, its host
/// and port, the method word of the last request, and whether the camera asked
/// for credentials at DESCRIBE.
extern char ipcam_cmpstr[P2P_SESSIONS][32];
extern char ipcam_dstip[P2P_SESSIONS][16];
extern int32_t ipcam_dstport[P2P_SESSIONS];
extern char cur_rtsp_cmd[P2P_SESSIONS][16];
extern uint8_t rtsp_pw_check[P2P_SESSIONS];

/// The prefix every app uses on channel 5, and the one a player reaching the
/// gateway's own RTSP port directly uses.
inline constexpr std::string_view RTSP_LOCAL_PREFIX = "rtsp://127.0.0.1:54784/";
/// Local port of the phone app's tunnel to the RTSP port of its session.
inline constexpr int RTSP_TUNNEL_URL_PORT = 54792;
/// Largest request the relay takes (headers and body).
inline constexpr int RTSP_REQUEST_MAX = 4096;

// Classifiers: each looks only at the first line of the request (after any
// leading line feeds). text need not be terminated.

/// OPTIONS naming a camera: records the prefix (with url_port, or the local
/// prefix), the camera's address and port in the session's record, and
/// clears the app's client ports. Returns 1, or 0 when the request is not
/// an OPTIONS for a camera (no prefix, no dotted IPv4 camera address, a bad
/// port, a host longer than 15 characters).
int isOptions(int sid, std::string_view text, int url_port);
int isDescribe(int sid, std::string_view text);
int isPause(int sid, std::string_view text);
int isTeardown(int sid, std::string_view text);
int isGetParameter(int sid, std::string_view text);
/// SETUP with the prefix; records the first client_port number in app_vport
/// (app_aport), 0 without one, and sets `interleaved` when there is none.
int isSetup_Video(int sid, std::string_view text);
int isSetup_Audio(int sid, std::string_view text);
/// PLAY with the prefix; records play_url (the camera's URL, without the
/// version word's line end) and session_id.
int isPlay(int sid, std::string_view text);

/// The method word of a request: the text before " rtsp://", at most 15
/// characters; empty when there is none.
std::string_view rtsp_method(std::string_view text);

/// What a rewrite changes besides the URL prefix.
struct RtspRewrite {
    bool line_only = false; ///< rewrite the request line only (digest: the signed uri stays)
    int from_port = 0;      ///< app's client port p: "p-(p+1)" becomes "q-(q+1)"
    int to_port = 0;        ///< gateway's media port q
};

/// Rewrites request text so that it names the camera: every prefix (or, with
/// line_only, the prefix right after the method on the first line) becomes
/// "rtsp://", and the client ports are substituted. Writes at most cap - 1
/// bytes and a terminator to out. Returns the length, or -1 when it would not
/// fit.
int rtsp_rewrite_request(std::string_view text, std::string_view prefix, const RtspRewrite &how, char *out,
                         int cap);

/// True when the request carries the app's own Authorization header: its
/// digest was computed over the URI the app sent, so that URI must stay.
bool rtsp_has_authorization(std::string_view text);
