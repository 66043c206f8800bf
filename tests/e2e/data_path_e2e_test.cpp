// Bulk TCP through a real tunnel both ways, over TLS and over DTLS: the service's TUN
// device hands over whole TCP packets to cut and takes joined segments, and DTLS records
// leave in batches; every byte must arrive as it was sent.
#include "site_bed.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class DataPathE2E : public site_bed, public ::testing::WithParamInterface<const char*> {};

TEST_P(DataPathE2E, BulkStreamsArriveIntactBothWays)
{
    protocol = GetParam();
    start_gateway();
    start_service();
    deploy_and_wait_up();
    EXPECT_EQ(fetch_through_tunnel(16u << 20), "16777216 intact") << service_log();
    EXPECT_EQ(send_through_tunnel(16u << 20), "16777216 intact") << service_log();
}

INSTANTIATE_TEST_SUITE_P(Protocols, DataPathE2E, ::testing::Values("tls", "dtls"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
