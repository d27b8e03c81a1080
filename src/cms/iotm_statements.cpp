// SQL statements for the IoT manager's device, scene and lock logs; the CMS
// command thread sends them to the RezoZOZ as code-51 records.
#include "cms/iotm_statements.h"

#include <array>

std::string sql_quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

std::string iotm_device_log_statement(const IotmDeviceLog &rec)
{
    return "insert into iot_device_log (CellPhoneID,Type,Attr,Action,Name,SN) values('" + sql_quote(rec.CellPhoneID) +
           "','" + sql_quote(rec.Type) + "','" + sql_quote(rec.Attr) + "','" + sql_quote(rec.Action) + "','" +
           sql_quote(rec.Name) + "','" + sql_quote(rec.SN) + "')";
}

int iotm_log_lines(std::string_view kind)
{
    if (kind == "00")
        return 2;
    if (kind == "01")
        return 4;
    return 0;
}

std::string iotm_log_statement(std::string_view kind, std::string_view payload)
{
    const int need = iotm_log_lines(kind);
    if (need == 0)
        return {};
    std::array<std::string_view, 4> line{};
    std::size_t pos = 0;
    for (int i = 0; i < need; ++i) {
        const std::size_t lf = payload.find('\n', pos);
        if (lf == std::string_view::npos)
            return {};
        line[static_cast<std::size_t>(i)] = payload.substr(pos, lf - pos);
        pos = lf + 1;
    }
    if (need == 2)
        return "insert into system_device_ehome_log(CellPhoneID,SceneName) values('" + sql_quote(line[0]) + "','" +
               sql_quote(line[1]) + "')";
    // Stored in the table's column order: the action before the name.
    return "insert into system_device_lock_log(CellPhoneID,LockType,LockAction,LockName) values('" +
           sql_quote(line[0]) + "', '" + sql_quote(line[1]) + "', '" + sql_quote(line[3]) + "', '" +
           sql_quote(line[2]) + "')";
}
