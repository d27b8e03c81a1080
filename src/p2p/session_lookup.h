// Finding the P2P session (channel slot) of a phone account. The SIP relay uses
// it to address the phone that an INVITE names; the IoT manager link uses it
// to address an app.
#pragma once

/// The lowest slot 0..7 whose logged-in account ID equals device_id exactly,
/// or -1. Slots without a login never match.
int tutk_search_channel(const char *device_id);
