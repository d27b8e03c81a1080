// The SQL statements the gateway builds from what the IoT manager reports:
// device log records (queue type 1) and the lock and scene logs of its TCP
// REQ_LOG frames. Pure text building; every value is quoted for SQL, so a
// device name holding a quote stays one value.
#pragma once

#include <string>
#include <string_view>

/// Fields of one device log record, each at most 33 characters.
struct IotmDeviceLog {
    char CellPhoneID[34];
    char Type[34];
    char Attr[34];
    char Action[34];
    char Name[34];
    char SN[34];
};

/// text with every single quote doubled, for use inside '...' in SQL.
std::string sql_quote(std::string_view text);

/// "insert into iot_device_log (...) values(...)" for rec.
std::string iotm_device_log_statement(const IotmDeviceLog &rec);

/// The statement of a REQ_LOG payload of kind "00" (CellPhoneID, SceneName)
/// or "01" (CellPhoneID, LockType, LockName, LockAction), one value a line,
/// each ended by a line feed. Empty when the kind is another or the payload
/// has fewer lines than the kind needs.
std::string iotm_log_statement(std::string_view kind, std::string_view payload);

/// Lines a REQ_LOG payload of kind needs (2 or 4), 0 for a kind that is not logged.
int iotm_log_lines(std::string_view kind);
