// File helpers shared by the configuration file and the update code: copy, delete and rename
// with the progress lines that form the daemon's local log.
#pragma once

/// Copies `src` to `dst` byte for byte (creating or truncating `dst`). Prints
/// "\nContents copied from %s to %s\n", or "\nCannot open file %s \n" with the file that could not
/// be opened. Returns 0, or -1 when a file cannot be opened or the copy is incomplete.
int copy_file(const char *src, const char *dst);

/// Removes `path`. Prints "\nDeleted file %s successfully\n" or "\nUnable to delete the %s file\n".
/// Returns 0 or -1.
int delete_file(const char *path);

/// Renames `from` to `to`. Prints "\nFile renamed from %s to %s successfully\n" or
/// "\nError: unable to rename the file\n". Returns 0, or non-zero on failure.
int rename_file(const char *from, const char *to);
