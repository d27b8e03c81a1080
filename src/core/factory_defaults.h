// Product data that a new configuration file is given: the push providers' application
// credentials and the log collector's address. These are placeholders of the right shape; the
// product build replaces this one file.
#pragma once

/// Push application key (Android), 24 lower-case hexadecimal characters.
inline constexpr char FACTORY_PUSH_API_KEY[] = "00000000000000000000a001";
/// Push secret (Android), 24 lower-case hexadecimal characters.
inline constexpr char FACTORY_PUSH_SECRET_KEY[] = "00000000000000000000a002";
/// FCM server key: "AIza" and 35 letters, digits, '-' or '_'.
inline constexpr char FACTORY_PUSH_AUTH_KEY[] = "AIzaPLACEHOLDER_server_key-000000000000";
/// Push application key (iOS), 24 lower-case hexadecimal characters.
inline constexpr char FACTORY_PUSH_IOS_API_KEY[] = "00000000000000000000a004";
/// Push secret (iOS), 24 lower-case hexadecimal characters.
inline constexpr char FACTORY_PUSH_IOS_SECRET_KEY[] = "00000000000000000000a005";
/// The maker's log collector (remote log), dotted IPv4.
inline constexpr char FACTORY_LOG_HOST[] = "192.0.2.10";
