// The one way the daemon starts a thread of its own: detached, living until
// its function returns, with the failure reported the same way everywhere.
#pragma once

#include <functional>

/// Starts fn on a detached thread. When the system refuses a thread, prints
/// "error in create Thread <name>!!" to standard error and returns -1; else 0.
int start_detached_thread(const char *name, std::function<void()> fn);
