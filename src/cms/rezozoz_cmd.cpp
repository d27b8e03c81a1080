// An app's RezoZOZ requests (channel 6, on the session's reader thread): each
// becomes a CMS command record for the CMS command thread, which makes the
// request and frames the answer back to the same session. The JSON lock is
// released before anything is queued, so a full queue never holds it.
#include "cms/rezozoz_cmd.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cms/cmd_queue.h"
#include "cms/cms_internal.h"
#include "cms/device_cmd.h"
#include "core/config.h"

namespace {

enum class Then { Nothing, Queue, Device };

struct Decoded {
    Then then = Then::Nothing;
    std::uint8_t code = 0;
    bool with_text = false;
    std::string text;
};

Decoded decode(json_object *root)
{
    Decoded d;
    json_object *action = nullptr;
    if (!json_object_object_get_ex(root, "action", &action))
        return d;
    const char *name = json_object_get_string(action);
    json_object *data = nullptr;
    const bool has_data = json_object_object_get_ex(root, "data", &data) && data != nullptr;
    const auto queue = [&d](std::uint8_t code) {
        d.then = Then::Queue;
        d.code = code;
    };
    if (strcmp(name, "getDevices") == 0) {
        queue(40);
    } else if (strcmp(name, "getPhones") == 0) {
        queue(41);
    } else if (strcmp(name, "getCallNumber") == 0) {
        queue(52);
    } else if (strcmp(name, "setCallNumber") == 0) {
        json_object *number = nullptr;
        if (has_data && json_object_object_get_ex(data, "cellPhoneNumber", &number)) {
            const char *value = json_object_get_string(number);
            printf("cellPhoneNumber : %s\n", value);
            snprintf(g_uConfig.CallNumber, sizeof g_uConfig.CallNumber, "%.15s", value);
            write_ini_string("7_VDPSet", "CallNumber", g_uConfig.CallNumber);
        }
    } else if (strcmp(name, "regPhone") == 0 || strcmp(name, "unRegPhone") == 0 || strcmp(name, "execSQL") == 0) {
        if (has_data) {
            queue(name[0] == 'r' ? 42 : name[0] == 'u' ? 43 : 44);
            d.with_text = true;
            // execSQL carries the statement itself, the others their data's JSON text.
            d.text = d.code == 44 ? json_object_get_string(data) : json_object_to_json_string(data);
        }
    } else if (strcmp(name, "DevicesCmd") == 0) {
        if (has_data) {
            d.then = Then::Device;
            d.text = json_object_to_json_string(data);
        }
    }
    return d;
}

} // namespace

int decode_rezozoz_cmd(int sid, char *text)
{
    Decoded d;
    {
        JasonLock lock;
        json_object *root = json_tokener_parse(text);
        if (root == nullptr) {
            printf("parse failed.\n");
            return -1;
        }
        d = decode(root);
        json_object_put(root);
    }
    const auto sub = static_cast<std::uint8_t>(sid);
    if (d.then == Then::Queue) {
        const int queued = d.with_text ? queue_cms_text(d.code, sub, d.text) : queue_cms_cmd(d.code, sub, 1);
        if (queued == 0)
            printf("RezoZOZ request of %zu bytes does not fit a command record, not queued\n", d.text.size());
    } else if (d.then == Then::Device) {
        if (d.text.size() > DEVICE_MSG_TEXT_SIZE - 6)
            printf("DevicesCmd of %zu bytes does not fit a device record, not queued\n", d.text.size());
        else
            device_queue_send(sid, d.text.c_str());
    }
    return 0;
}
