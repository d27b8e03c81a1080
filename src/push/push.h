// Push notifications as the call-control code sees them: the 3-second batch
// that rings up to four accounts together, and the immediate VoIP push to the
// iOS phones of an account whose app is not connected.
#pragma once

/// Adds the account to the pending call-push batch and arms the 3-second push
/// timer of the event loop if it is not running. Returns 1 when it started the
/// timer, 0 when the timer was already running.
int set_push_message_timer(const char *account_id);

/// Starts a detached thread that sends a VoIP push for a call to the account's
/// iOS phones; text is the call's {"From", "To", "Call-ID"} object.
/// Returns 0, or -1 when memory is short.
int ios_call_push(const char *account_id, const char *text);

/// Handler of the push timer (event-loop thread): sends the batched call push.
void clock_handler(int fd, short events, void *arg);
