// Storage of the RTSP relay's per-session records.
#include "p2p/rtsp_session.h"

tutk_rtsp_ch_t tutk_rtsp_ch_data[P2P_SESSIONS];
std::mutex rtsp_mutex[P2P_SESSIONS];
event client_read_ev[P2P_SESSIONS];
