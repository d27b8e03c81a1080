// Commands that apps send to the RezoZOZ server through the gateway.
#pragma once

/// Handles one command text that the app on session sid sent on channel 6.
void decode_rezozoz_cmd(int sid, char *text);
