// A service started with "-n" leaves the host alone: no helper script and no command runs,
// neither at start nor at stop.
#include "support/service_process.h"

#include <gtest/gtest.h>

namespace {

TEST(NoDevice, RunsNoScriptAtStartOrStop)
{
    service_process service;
    ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
    EXPECT_EQ(service.stop(15), 0);
    const std::string log = service.output();
    // The scripts are beside the executable, so a clean-up that ran would have found them.
    EXPECT_NE(log.find("Info : Dir: " TEST_BINARY_DIR "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("loop_destroy"), std::string::npos) << "the stop path ran\n" << log;
    EXPECT_EQ(log.find("Running '"), std::string::npos) << log;
}

} // namespace
