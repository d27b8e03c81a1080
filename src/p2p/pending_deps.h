// TEMPORARY: declarations of helpers that other subsystems are landing right
// now (interface table, TCP connect, configuration record, P2P write). Each
// block goes away as soon as the real header is on main; nothing here is meant
// to stay.
#pragma once

#include <cstdint>

// --- core: interface table and address choice (network utilities) ---------
struct LanInfo {
    unsigned char Mac[6];
    int16_t Dhcp;
    char Ip[16];
    char Mask[16];
    char Broadcast[16];
    char Gateway[16];
    char Dns[16];
};
extern LanInfo mylan[2];
int select_lan_address(char *dst, const char *peer_ip);

// --- core: configuration record --------------------------------------------
#include "core/config.h"

// --- p2psvc: reliable write on a session channel ---------------------------
int IOTC_Session_Write_Reliable_NB(int sid, const char *buf, int len, int ch);

// --- sip: the gateway's own RTP ports per slot ------------------------------
#include <array>
inline constexpr std::array<int, 8> def_audioport = {4100, 4102, 4104, 4106, 4108, 4110, 4112, 4114};
inline constexpr std::array<int, 8> def_videoport = {4200, 4202, 4204, 4206, 4208, 4210, 4212, 4214};
