// The gateway's configuration: the in-memory record filled from "hubcore.ini" at start-up, its
// companion globals, and the operations that read and change single values of the file.
#pragma once

#include <mutex>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

/// The configuration record. Text fields are NUL-terminated; values are cut to the field.
struct GatewayConfig {
    char Tutk_UID[22];  ///< first P2P UID (20 characters)
    char ETutk_UID[22]; ///< second P2P UID, used when Tutk_Key is 0 or Tutk_UID is empty
    int16_t PushType;   ///< 0 Baidu, 1 Google FCM, 2 JPush
    int16_t MqttProxy;  ///< 1 = forward IoT manager traffic to the MQTT proxy
    char ApiKey[32];
    char SecretKey[64];
    char AuthKey[64];
    char iosApiKey[32];
    char iosSecretKey[64];
    int16_t PushTimeout; ///< push request time-out, seconds
    char GroupID[10];    ///< gateway ID in the CMS, 8 characters
    int32_t SubID;
    int32_t HomeDhcp;      ///< 1 if "eth0" uses DHCP (filled at start-up from the interface records)
    int32_t CommunityDhcp; ///< the same for "eth1"
    in_addr HomeIp;        ///< network order
    in_addr CommunityIp;
    in_addr HomeMask;
    in_addr CommunityMask;
    in_addr HomeGateway;
    in_addr CommunityGateway;
    char CmsIP[32];     ///< at most 15 characters taken
    char RezoZozIP[32]; ///< at most 15 characters taken
    char IotMIP[32];    ///< at most 15 characters taken
    char CallNumber[16];
    char NickName[32];
    char iosProduction[8]; ///< "true" or "false"
    uint16_t P2PPacketSize;
    uint16_t AVRecord;
    int16_t FromDeviceVolume; ///< 512 = 100 %
    int16_t FromPhoneVolume;
    int16_t iosFromDeviceVolume;
    int16_t iosFromPhoneVolume;
    int16_t LanMode;    ///< 0 Internet, 1 Intranet
    int16_t RegisterIP; ///< 0 home network ("eth0"), 1 community network ("eth1")
    int16_t Tutk_Key;   ///< non-zero selects Tutk_UID, 0 ETutk_UID
    char RobotSn[24];
    char RobotIP[16];
    int16_t GCMpush;
    int16_t Brand; ///< 0 or 1, from "/boot/hubcore.ini"
    char KEYPEMMD5[34];
    char SERVICEPEMMD5[34];
    char KEYNTPEMMD5[34];
    char SERVICENTPEMMD5[34];
    int16_t TimeSync;
};

/// The remote log: socket (-1 while off), destination (port 514), level and server address.
struct SyslogTargetInfo {
    int32_t Sock;
    sockaddr_in ServerAddr;
    int32_t DebugLevel;
    char SyslogServer[16];
};

inline constexpr int ROUTER_ROWS = 6;
inline constexpr int ROUTER_ROW_SIZE = 64;

extern GatewayConfig g_uConfig;
extern SyslogTargetInfo SyslogTarget;
/// The "Routing" rows ("network,netmask,gateway"); an empty row ends the table.
extern char router[ROUTER_ROWS][ROUTER_ROW_SIZE];
/// Serial numbers the CMS gave to finished updates, per update index.
extern char hubc_fwupdate_sn[16];
extern char iotm_fwupdate_sn[16];
/// CmsIP as last read from or written to the file.
extern char ini_cms_ip[16];
/// Serialises `ini_init` and the writers of the file. Statically initialised.
extern std::mutex ini_mutex;
/// Where the brand selector lives. Only tests point it elsewhere.
extern const char *hub_boot_ini_path;

/// Loads "hubcore.ini" (working directory) into `g_uConfig` and the companions, creating the file
/// with factory defaults when it is missing or empty and adding keys that an older file lacks.
/// Then reads Brand from the brand selector. Returns 0, or -1 when no document can be built.
int ini_init();

/// Reads an integer from "hubcore.ini" into *out. A missing key gets `def` and is added to the
/// file. If the file cannot be loaded, `ini_init` runs instead and *out is left unchanged. Returns 0.
int read_ini_int(const char *section, const char *key, int32_t *out, int32_t def);

/// The same for text: at most size - 1 characters are stored in dst.
int read_ini_string(const char *section, const char *key, char *dst, std::size_t size, const char *def);

template <std::size_t N>
int read_ini_string(const char *section, const char *key, char (&dst)[N], const char *def)
{
    return read_ini_string(section, key, dst, N, def);
}

/// Replaces one value of "hubcore.ini" through the backup copy "./hubcore.bak". Returns 1 on
/// success, 0 when the value could not be written (the file is left as it was), -1 when the
/// backup copy cannot be made. A value is written on one line: it ends at a line break.
int write_ini_string(const char *section, const char *key, const char *text);

/// The same for an integer, written as "%d".
int write_ini_int(const char *section, const char *key, int value);

/// Reads one value from any INI file, `def` when it is missing. Stores at most size - 1
/// characters; returns the number stored.
int read_file_ini_string(const char *path, const char *section, const char *key, const char *def, char *dst,
                         std::size_t size);

/// The IoT manager's version from "iotm.ini": "version-time", "version" without a time, or empty.
int read_iotm_version(char *dst, std::size_t size);

template <std::size_t N> int read_iotm_version(char (&dst)[N])
{
    return read_iotm_version(dst, N);
}

/// Keeps section "HUBC_CFG" in step with the compiled-in version (run right after `ini_init`).
void check_version();

/// The installed auto-update package's version: "UPDATE_CFG" version, "_" and the first 8
/// characters of its time ("0.0.00_20170101" by default).
void read_auto_update_version(char *dst, std::size_t size);

template <std::size_t N> void read_auto_update_version(char (&dst)[N])
{
    read_auto_update_version(dst, N);
}

/// Records an installed auto-update package: `v` is "vvvvvv_yyyymmdd" (6-character version,
/// "_", 8-digit date). Returns 1 when both values were written, else the failing writer's result.
int write_auto_update_version(const char *v);
