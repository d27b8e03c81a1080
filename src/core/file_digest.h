// MD5 digests of files, used to notice changed APNs certificate files.
#pragma once

/// Computes the MD5 of the file at path into hexout (33 bytes: 32 lower-case hexadecimal
/// characters and terminator) and prints it. When stored and key are given and the digest
/// differs from stored (34 bytes), it is copied there and written to section "7_VDPSet" of
/// the configuration file under key. A file that cannot be opened gives hexout = "" and an
/// empty stored (in memory only). Returns 0, or -1 when the file cannot be read.
int calculate_md5(const char *path, char *hexout, char *stored, const char *key);
