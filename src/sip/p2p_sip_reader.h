// The SIP reader of an app session: SIP text from the phone on channel 8.
#pragma once

/// Reads SIP messages on channel 8 of session sid until the session's active
/// flag is cleared; sets that flag itself when it starts.
void thread_tutkrxsipcmd(int sid);
