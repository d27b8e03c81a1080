// Unpacking gzip files, for downloaded update packages.
#pragma once

/// Decompresses the gzip file gzpath into path (created or truncated) in 16 KiB blocks.
/// Returns 0, or -1 when either file cannot be opened, reading or writing fails, or
/// memory runs out.
int uncompress_gzip_to_file(const char *gzpath, const char *path);
