// The app-to-LAN audio path of an answered call.
#pragma once

/// Reads the app's audio on channel 2 of session sid and sends it to the LAN
/// device of the call, until the session's audio_on flag is cleared.
void thread_tutkrxaudiostream(int sid);
