// Turning a device number (ID_SubID_Code_SubCode) into the LAN address of that
// door station or monitor, as the management server's device tree records it.
#pragma once

/// Writes the dotted address (at most 15 characters and a terminator, so `ip`
/// holds 16 bytes) of the device and returns 0; returns -1 when it is unknown.
int find_vdp_device_ip(const char *device_number, char *ip);
