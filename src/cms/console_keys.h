// The console's test commands: single keys that queue CMS command records or
// query the RezoZOZ, for trying a gateway out by hand.
#pragma once

#include <span>

#include "core/console.h"

/// The keys, for console_set_keys at start-up.
std::span<const ConsoleKey> cms_console_keys();
