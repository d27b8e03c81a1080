// The loop's side of the SSH tunnel: the control datagrams "SSHOPEN,%d" and
// "SSHCLOSE,%d" that the SSH worker sends to UDP 54816, and the read handler
// that carries what the SSH server says back to the app on channel 7. Loop
// thread only.
#pragma once

/// A control datagram for session sid arrived ("SSHOPEN" when open, else
/// "SSHCLOSE"): the loop carries out the tunnel changes the worker has handed
/// over for that session, in order — watch a new SSH connection, or stop
/// watching one and close it.
void ssh_ctrl_cmd(int sid, bool open);

/// Loop handler on a session's SSH connection (arg = SID): reads what the
/// server sent and writes it to the app on channel 7.
void on_sshclient_read(int fd, short events, void *arg);
