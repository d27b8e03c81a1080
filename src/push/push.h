// Push notifications as the other subsystems see them: the request that the
// CMS actions hand over, the push ring that the snapshot thread feeds
// directly, the 3-second call batch and the immediate VoIP push of the SIP
// relay, and the robot push server link shared with the IoT manager code.
#pragma once

#include <cstdint>

/// One push request: kind 0..5 and its text (see SendPushMessage).
struct PushRequest {
    int32_t type;
    char text[1024];
};

/// Push codes carried in the ring; alarm numbers 0..255 travel as themselves.
inline constexpr uint16_t kPushCodePicture = 0xFFF0;
inline constexpr uint16_t kPushCodeAlarmNote = 0xFFFB;
inline constexpr uint16_t kPushCodeMailInfo = 0xFFFC;
inline constexpr uint16_t kPushCodeNewMessage = 0xFFFD;
inline constexpr uint16_t kPushCodeCallBatch = 0xFFFE;
inline constexpr uint16_t kPushCodeCall = 0xFFFF;

/// Creates the ring's semaphore and starts the detached dispatcher thread, and
/// reads the provider endpoints from "push.ini". Called once at start-up.
/// Returns 0, or -1 when the semaphore cannot be created.
int PushM_init();

/// Queues a request: kind 0 = alarm (its number is the text's first byte and
/// travels as the code, no text), 1 = call (text: phone condition), 2 = call
/// batch (condition), 3 = new community message (subject), 4 = mail counts
/// "OL:%03d,RL:%03d,PK:%03d", 5 = alarm with note ("070..." = alarm 70, the rest
/// is the note). Other kinds are ignored.
void SendPushMessage(const PushRequest *request);

/// Appends one entry (length, code, text) to the ring and wakes the dispatcher.
/// Waits in 100 ms steps while the ring is full, at most about one second;
/// an entry that still finds no room is dropped and logged. Texts longer than
/// an entry can hold are cut. Returns 0, or -1 when the entry was dropped.
int push_pushMQ(int len, uint16_t code, const char *text);

/// Adds the account to the pending call-push batch and arms the 3-second push
/// timer of the event loop if it is not running. Returns 1 when it started the
/// timer, 0 when the timer was already running.
int set_push_message_timer(const char *account_id);

/// Starts a detached thread that sends a VoIP push for a call to the account's
/// iOS phones; text is the call's {"From", "To", "Call-ID"} object.
/// Returns 0, or -1 when memory is short or no thread can be started.
int ios_call_push(const char *account_id, const char *text);

/// Handler of the push timer (event-loop thread): sends the batched call push.
void clock_handler(int fd, short events, void *arg);

/// Sends one JSON envelope to the robot push server (RobotIP, TCP 9009) over a
/// fresh connection. Returns 0 when it was written, else -1.
int iotm2robot(const char *text);

/// Writes len bytes of data to the robot push server at host:port over a new
/// connection and closes it (the IoT manager's sends to the gateway's robot).
/// Returns the bytes written, or -1.
int iotm2robot(const char *host, int port, const char *data, int len);
