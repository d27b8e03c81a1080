// TEMPORARY: the P2P service's reliable write, until the service lands with
// its own header. Nothing here is meant to stay.
#pragma once

int IOTC_Session_Write_Reliable_NB(int sid, const char *buf, int len, int ch);
