// The device serial number is always "27001" and the first eight UID characters.
#include <gtest/gtest.h>

#include <string>

#include "core/device_identity.h"

TEST(DeviceIdentity, SerialNumberFromLoginUid)
{
    const struct {
        const char *uid;
        std::string sn;
    } cases[] = {
        {"ABCDEFGH1234567890XY", "27001ABCDEFGH"},
        {"SHORT", "27001SHORT"},
        {"", "27001"},
        {nullptr, "27001"},
    };
    for (const auto &c : cases) {
        derive_device_sn(c.uid);
        EXPECT_EQ(std::string(device_sn), c.sn);
    }
}
