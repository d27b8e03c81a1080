// The heartbeat texts of channel 3: what an app's heartbeat asks for and which
// login fields it carries, and the reply the gateway sends back. Pure
// functions; the live-check thread applies them to the session table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/text_utils.h"

/// What one heartbeat text says.
struct LiveText {
    bool rtsp_close = false;     ///< "-...RTSPCLOSE": the app closed its RTSP stream
    bool ssh_open = false;       ///< "-...SSHOPEN"
    bool ssh_close = false;      ///< "-...SSHCLOSE"
    bool logout = false;         ///< "-...LOGOUT": the app is leaving
    std::string_view device_id;  ///< first login field (may be empty)
    bool has_channel_id = false; ///< the text has a "," after the device id
    std::string_view channel_id; ///< second field, up to the next ","
    bool has_nick_name = false;  ///< the text has a second ","
    std::string_view nick_name;  ///< third field: the rest of the text
};

/// Splits a heartbeat. The text ends at its first zero byte. Keywords count
/// only when the text contains a "-"; the login fields are what stands before
/// the first "-".
LiveText parse_live_text(std::string_view text);

/// The RTSP facts a reply depends on.
struct LiveReplyState {
    bool close_req = false; ///< the app must be told to close its stream
    int rtsp_state = 0;     ///< relay state 0..4
    int app_vport = 0;
    int app_aport = 0;
};

/// The reply to a heartbeat on session sid: "[sid]id-RTSPCLOSE" when a close
/// is pending, "[sid]id" while no RTSP stream is set up (state 2 or lower),
/// else "[sid]id-V:vport@A:aport".
std::string format_live_reply(int sid, std::string_view device_id, const LiveReplyState &st);

/// True when the zero-terminated field holds exactly text (cut as core's copy_field cuts).
bool field_equals(const char *field, std::size_t size, std::string_view text);
