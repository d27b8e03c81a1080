// The one clock of the call tables: wall-clock seconds. Unit tests freeze it
// and advance it by hand, so that expiry is exercised without sleeping.
#pragma once

#include <ctime>

/// Current wall-clock second as the channel and invite tables see it.
time_t sip_now();

/// Test hook: stops the clock at the current second; only sip_clock_advance moves it on.
void sip_clock_freeze();

/// Test hook: moves sip_now() forward (or back, with a negative value) by the given seconds.
void sip_clock_advance(long seconds);
