// Routing of connections accepted on the RTSP request ports (54784..54791)
// and the RTSP A/V stream ports (54816..54823).
#pragma once

/// What an accepted connection on an RTSP port is used for.
enum class RtspAcceptRoute {
    AvStream,    ///< A/V stream connection of a session
    CmsCommand,  ///< a management server on the service network, served as CMS commands
    RtspControl, ///< RTSP requests of a session
};

struct RtspAcceptTarget {
    RtspAcceptRoute route;
    int index; ///< SID for the RTSP routes, 0 for CMS commands
};

/// Decides the route from the port index given to the accept handler (0..7
/// request ports, 8..15 A/V ports) and the peer's dotted address.
RtspAcceptTarget rtsp_accept_route(int port_index, const char *peer_ip);
