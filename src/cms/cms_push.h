// The CMS actions' push requests (community messages, mail counts, alarms).
#pragma once

/// Queues a push of kind 3 (message subject), 4 (mail counts) or 5 (alarm)
/// with text, cut to what a push request holds.
void cms_push(int kind, const char *text);
