// Commands that apps send to the RezoZOZ server through the gateway.
#pragma once

/// Handles one command text (terminated) that the app on session sid sent on
/// channel 6: queues the RezoZOZ request for the CMS command thread, or the
/// DevicesCmd for the device command thread. Returns 0, or -1 when the text
/// is not JSON.
int decode_rezozoz_cmd(int sid, char *text);
