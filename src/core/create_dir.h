// Creating directory trees for downloads and unpacked packages.
#pragma once

/// Creates path and every missing level above it with mode 0755 ("/" is appended when
/// missing). Existing levels are fine. Returns 0, or -1 when a level cannot be created.
int CreateDir(const char *path);
