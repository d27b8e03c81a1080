// The SSH command ring: tunnel bytes from the apps' channel 7 and the
// "SSHOPEN" / "SSHCLOSE" requests of their heartbeats, taken by the SSH worker.
#pragma once

/// Queues len bytes for the SSH tunnel of session sid. Returns 0, or -1 when
/// the record was not queued.
int push_SshCmdQ(int sid, int len, const char *data);
