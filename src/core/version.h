// Compiled-in version of the daemon, as the banner and the configuration file show it.
#pragma once

inline constexpr char HUBC_VERSION[] = "1.2.00";
inline constexpr char HUBC_BUILD_TIME[] = "20200728-170602";
inline constexpr char HUBC_FULL_VERSION[] = "1.2.00-20200728-170602";
