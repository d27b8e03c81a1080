// The banner's version text must match the version parts the configuration file records.
#include <gtest/gtest.h>

#include <string>

#include "core/version.h"

TEST(Version, FullVersionJoinsVersionAndBuildTime)
{
    EXPECT_EQ(std::string(HUBC_FULL_VERSION), std::string(HUBC_VERSION) + "-" + HUBC_BUILD_TIME);
}
