// The test gateway on 127.0.0.1 with the test certificates, as the integration suites start
// it. Only for test programs that link testgw_lib.
#pragma once

#include "support/test_pki.h"
#include "testgw.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

// A TLS-only gateway that sends READY by itself, with the shared test certificates.
inline testgw::config test_gateway_config()
{
    const test_pki& pki = test_pki::shared();
    testgw::config cfg;
    cfg.cert_pem = cert_pem(pki.gateway.cert.get());
    cfg.key_pem = key_pem(pki.gateway.key.get());
    cfg.ca_pem = cert_pem(pki.ca.cert.get());
    cfg.dtls = false;
    cfg.auto_ready = true;
    return cfg;
}

// Creates and starts the gateway; a failure is a test failure and gives nullptr.
inline std::unique_ptr<testgw::gateway> start_test_gateway(const testgw::config& cfg)
{
    std::string error;
    auto gw = testgw::gateway::create(cfg, error);
    EXPECT_TRUE(gw) << error;
    if (gw)
        gw->start();
    return gw;
}
