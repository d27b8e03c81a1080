// The LAN side of call control: SIP datagrams from door stations and monitors
// arrive on UDP 5061 (the event loop calls read_cb), are classified against
// the call tables, answered where the gateway answers itself, and otherwise
// forwarded to the phone's P2P channel 8.
#pragma once

#include "sip/channel_table.h"

/// Loop handler of the SIP socket: receives one datagram and passes it on
/// (datagrams of 1 to 4 bytes are keep-alives and ignored).
void read_cb(int fd, short events, void *arg);

/// Classifies one message from the LAN device at src_ip and logs it: fills
/// upper (its upper-case copy), the call note, the start line and the called
/// user (each SIP_MSG_SIZE bytes). Returns the result of isINVITE.
int classify_lan_sip(const char *src_ip, const char *msg, char *upper, ListNote *note, char *first,
                     char *user);

/// The relay decision for one message from the LAN device at src_ip.
void lan_sip_cmd_pars(const char *src_ip, const char *msg);

/// Sends SIP text to the phone on P2P session slot (0..7), channel 8: up to
/// four immediate attempts, each under the slot's SIP send lock. Returns 0
/// when one was accepted, -1 when all failed or the slot is out of range.
int send_sip_to_phone(int slot, const char *text);
