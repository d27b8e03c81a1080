// Media set-up of an answered call, shared by both directions of the relay:
// a phone answering a door station, and a device answering a phone.
#pragma once

#include "sip/channel_table.h"

/// Records the call's media facts (peer address and audio port, payload
/// types, platform, call node k) in slot n of the session table, switches the
/// slot's media channels on and prints the platform banner.
void start_call_media(int n, int k, const ListNote &note);
