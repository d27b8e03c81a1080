// What the loop does for the SSH tunnel's control datagrams ("SSHOPEN,%d",
// "SSHCLOSE,%d" on UDP 54816): watch or stop watching the session's SSH
// connection. Loop thread.
#pragma once

/// open: put the read event on the session's SSH connection; else delete it
/// and close the connection.
void ssh_ctrl_cmd(int sid, bool open);
