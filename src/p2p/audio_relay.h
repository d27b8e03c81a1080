// The app-to-LAN audio path of an answered call.
#pragma once

#include <atomic>
#include <cstdint>

#include "p2p/session_table.h"

/// Bumped each time a call's media is switched on for the SID: the reader
/// started for one call ends when the next call on the SID begins, even if it
/// missed the moment audio_on was cleared in between.
extern std::atomic<std::uint32_t> audio_reader_gen[P2P_SESSIONS];

/// Reads the app's audio on channel 2 of session sid and sends it to the LAN
/// device of the call, until the session's audio_on flag is cleared or gen is
/// no longer the SID's reader generation.
void thread_tutkrxaudiostream(int sid, std::uint32_t gen);
