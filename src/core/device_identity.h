// What start-up records about this particular board: the digests of its APNs
// certificate files and the device serial number used in REST queries.
#pragma once

#include <cstddef>

/// "27001" followed by the first 8 characters of the P2P login UID.
extern char device_sn[64];

/// Sets device_sn from the login UID (13 characters for a full UID).
void derive_device_sn(const char *login_uid);

/// Brings the four APNs certificate digests of the configuration up to date:
/// a changed file is written back, a missing one clears its digest in memory.
void update_pem_digests();
