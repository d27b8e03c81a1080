// Software update as the daemon sees it: the update thread with its periodic
// housekeeping, the cloud auto-update query, the check of the APNs certificate
// files and the report that follows a reboot after an update.
#pragma once

/// Starts the update thread (thread_fwupdate) detached. Returns 0, or -1 when
/// the thread cannot be started. The thread waits for fwupdate_go before its
/// first round.
int fwupdate_init();

/// Tells the update thread that start-up is complete: the serial number and
/// the certificate digests it sends are in place from here on.
void fwupdate_go();

/// The update thread: hourly time broadcast and certificate check, the
/// CMS-driven update passes, the 30-second watchdog feed and the cloud
/// auto-update countdown. Never returns.
void thread_fwupdate();

/// Starts one query of the maker's firmware list for names beginning with
/// prefix ("auto_update_"); a newer package is downloaded, unpacked and handed
/// to the boot-time installer, and the gateway reboots. Returns 0 when the
/// query job started, else -1.
int check_fwupdate(const char *prefix);

/// Starts the pair of APNs certificate checksum queries (VoIP, then
/// notification half a second later). Changed files are downloaded and
/// installed by their jobs.
void pem_checksum_query();

/// Reports step 5 for the components installed before the last reboot ("HubC",
/// then "IotM") and forgets their serial numbers. Run once at start-up when a
/// CMS address is known.
void report_finished_updates();
