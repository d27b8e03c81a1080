// The app's SSH tunnel on standard input and output, for use as an ssh
// ProxyCommand: p2papp --ssh NAME carries its standard input to the gateway's
// SSH server on channel 7 and writes what the server says to its standard
// output.
#pragma once

#include <string>

#include "p2psvc/app_client.h"

/// Installs the packet handler of the SSH pipe; call before connecting.
void ssh_pipe_prepare(p2psvc::AppClient &app);

/// Runs the pipe on a connected session: opens the tunnel with "NAME-SSHOPEN"
/// heartbeats (repeated until the server's first bytes arrive, then plain
/// "NAME" heartbeats), then copies standard input to channel 7 until it ends
/// ("NAME-SSHCLOSE" closes the tunnel) or the gateway reports the tunnel
/// closed ("-SSHCLOSE" on channel 3). Returns the exit status: 0 after the
/// end of input or a close by the server, 1 when the session ended, 2 when
/// the tunnel did not open in time.
int ssh_pipe_run(p2psvc::AppClient &app, const std::string &name);
