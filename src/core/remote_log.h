// Remote log: one UDP datagram per line to port 514 of the configured server.
#pragma once

/// Stores the level; a level of 0 or below leaves the remote log off.
/// Otherwise opens the UDP socket towards server (dotted IPv4), port 514.
void syslog_init(const char *server, int level);

/// Sends "<pri>[hh:mm:ss]text" (priority severity + 144, local time, text cut
/// to 4095 characters) as one datagram; does nothing while the log is off.
void SendLog(const char *text, int severity);
