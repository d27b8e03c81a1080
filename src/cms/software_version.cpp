// "SWVersion" reports (code 55 of the CMS command thread): the CMS tells the
// version of a companion program; the versions of the watchdog and the robot
// are kept in the configuration file, in a section named after the program.
#include <cstdio>
#include <cstring>
#include <string>

#include "cms/cms_internal.h"
#include "cms/config_commands.h"
#include "cms/config_commands_internal.h"
#include "core/config.h"

namespace {

constexpr std::size_t kVersionMax = 63;

json_object *member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (obj == nullptr || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v))
        return nullptr;
    return v;
}

bool text_member(json_object *obj, const char *key, std::string *out)
{
    json_object *v = member(obj, key);
    if (v == nullptr || !json_object_is_type(v, json_type_string))
        return false;
    *out = std::string(json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v)));
    return true;
}

// SoftName and Version from the request's data: an object, or a text holding one.
bool read_request(const char *request, std::string *name, std::string *version)
{
    JasonLock lock;
    json_object *root = json_tokener_parse(request);
    json_object *data = member(root, "data");
    json_object *inner = nullptr;
    if (data != nullptr && json_object_is_type(data, json_type_string)) {
        inner = json_tokener_parse(json_object_get_string(data));
        data = inner;
    }
    const bool ok = text_member(data, "SoftName", name) && text_member(data, "Version", version);
    json_object_put(inner);
    json_object_put(root);
    return ok;
}

} // namespace

bool software_version_update(const char *request)
{
    std::string name;
    std::string version;
    if (request == nullptr || !read_request(request, &name, &version))
        return false;
    version = config_text(version, kVersionMax);
    printf("Soft Name:%s, Version:%s\n", config_text(name, kVersionMax).c_str(), version.c_str());
    if (name != "WATCH_DOG" && name != "Robot")
        return false;
    char stored[kVersionMax + 1] = {};
    read_ini_string(name.c_str(), "version", stored, "");
    if (version == stored)
        return false;
    write_ini_string(name.c_str(), "version", version.c_str());
    return true;
}

void cms_software_version(const char *request)
{
    software_version_update(request);
}
