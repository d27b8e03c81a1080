// Internal to the media relay: what the LAN handlers and the app audio reader
// decide and change for one packet, apart from the sockets and P2P writes that
// carry it, so that each rule can be checked on its own.
#pragma once

#include <cstdint>

/// RTP payload type of telephone events; such app packets pass unchanged.
inline constexpr int RTP_PT_TELEPHONE_EVENT = 101;
/// Largest audio datagram relayed (the largest unreliable P2P packet).
inline constexpr int AUDIO_PACKET_MAX = 1388;
/// P2P channel of the call audio.
inline constexpr int AUDIO_P2P_CHANNEL = 2;
/// LAN audio packets between two refreshes of the call's channel-table node.
inline constexpr int AUDIO_REFRESH_PACKETS = 167;

/// True while session sid relays a camera stream set up by the RTSP relay.
bool camera_mode(int sid);

/// The source address (network order) the camera's media must come from.
uint32_t camera_addr(int sid);

/// Decides whether one LAN audio datagram of session sid goes to the app and
/// prepares it in place. In camera mode only the camera's packets pass, as
/// they are; during a call the payload (bytes 12..) gets the LAN -> app gain of
/// the app's platform, and every 167th packet refreshes the call's node.
/// src_addr is the sender's address, network order.
bool lan_audio_to_app(int sid, uint8_t *pkt, int len, uint32_t src_addr);

/// Applies the app -> LAN gain to one app audio packet in place; telephone
/// events (payload type 101) and packets without payload are left as they are.
void app_audio_to_lan(uint8_t *pkt, int len, int gain);

/// Payload type to queue one LAN video packet of session sid with: 0 keeps
/// the packet's own (camera mode), otherwise the type the app negotiated;
/// -1 drops the packet.
int lan_video_payload_type(int sid, uint32_t src_addr);
