// The SSH command ring: tunnel bytes from the apps' channel 7 and the
// "SSHOPEN" / "SSHCLOSE" requests of their heartbeats, taken by the SSH worker
// (thread_lantxSshcmd), which relays the bytes to the gateway's own SSH server.
#pragma once

/// Size of the ring in bytes. A record is a 4-byte little-endian length n,
/// the SID byte and n bytes.
inline constexpr int SSH_CMD_Q_SIZE = 8192;

/// How long a producer waits for room, in 100 ms steps, before it gives the
/// record up: a reader must not hang on a tunnel whose server stopped reading.
inline constexpr int SSH_CMD_Q_MAX_WAITS = 100;

/// Queues len bytes for the SSH tunnel of session sid. Waits in 100 ms steps
/// while the ring has no room, SSH_CMD_Q_MAX_WAITS at most. Returns 0, or -1
/// when the record was not queued (bad SID or length, or the ring stayed full).
int push_SshCmdQ(int sid, int len, const char *data);

/// Takes the oldest record: its SID into *sid and its bytes, followed by a
/// zero, into buf (room for SSH_CMD_Q_SIZE bytes). Returns the length, or 0
/// when the ring is empty or holds only part of a record. Worker only.
int pop_SshCmdQ(int *sid, char *buf);

/// Makes every session's tunnel closed and starts the SSH worker. Called once
/// at start-up. Returns 0, or -1 ("Init SSHCmd Sem error!" on standard error)
/// when the worker cannot be started.
int SshCmd_init();

/// The session on sid has ended: its tunnel, if open, is closed by the worker
/// soon after. Never blocks (the watchdog calls it).
void ssh_session_ended(int sid);

/// The SSH worker waits here for a record or a wake-up.
void ssh_cmd_wait();

/// Wakes the SSH worker without a record (it then looks at its sessions'
/// close requests). Never blocks.
void ssh_cmd_wake();
