// Static routes of the "Routing" rows, added through the community network.
// Run by the update thread after start-up and when the CMS changes the rows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/child_process.h"
#include "core/config.h"
#include "core/net_config.h"
#include "core/net_config_internal.h"

namespace {

void print_rule()
{
    for (int i = 0; i < 3; ++i)
        printf("%s\n", std::string(72, '=').c_str());
}

} // namespace

int set_router()
{
    printf("[ Set Route Table ]\n");
    print_rule();
    int ran = 0;
    for (int row = 0; row < ROUTER_ROWS; ++row) {
        std::string_view text(router[row], strnlen(router[row], sizeof(router[row])));
        if (text.empty())
            continue;
        std::string cmd = router_command(text);
        if (cmd.empty())
            continue;
        run_shell(cmd.c_str());
        printf("==== [%d]Router Cmd =====\n%s\n", row + 1, cmd.c_str());
        ++ran;
    }
    print_rule();
    return ran > 0 ? 0 : -1;
}
