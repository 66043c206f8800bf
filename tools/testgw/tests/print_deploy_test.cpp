// testgw --print-deploy: the file it prints is a deployment the service's own parser takes,
// made of exactly the certificates it was given; what it cannot use is said, not printed.
#include "deployment/deploy.h"
#include "deployment/deployment.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

#include "platform/run_command.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

namespace {

class PrintDeploy : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const test_pki& pki = test_pki::shared();
        write_file(dir.file("ca.pem"), cert_pem(pki.ca.cert.get()));
        write_file(dir.file("client.pem"), cert_pem(pki.client.cert.get()));
        write_file(dir.file("client.key"), key_pem(pki.client.key.get()));
        // The gateway's key is well formed but does not belong to client.pem, so other.key gives
        // the mismatch case a file that reads correctly and fails only when key and certificate
        // are compared.
        write_file(dir.file("other.key"), key_pem(pki.gateway.key.get()));
    }

    // testgw with `args` in the test's folder; its exit status, and standard output and error.
    int testgw(const std::string& args, std::string& out)
    {
        // A shell runs the line, so `args` follows shell quoting: '"x"' in single quotes reaches
        // testgw with its double quotes intact. Joining standard error to standard output lets one
        // string serve both tests, and && keeps testgw from running in the wrong folder if cd
        // fails.
        return run_command_status(
            {"/bin/sh", "-c", "cd " + dir.path() + " && " TESTGW_PATH " " + args + " 2>&1"}, &out);
    }

    temp_dir dir;
};

TEST_F(PrintDeploy, PrintsADeploymentOfTheGivenCertificates)
{
    // The address must come back exactly as typed, with or without a port and with IPv6 brackets
    // kept; --no-tls is what turns the protocol from tls to dtls.
    struct {
        std::string args;
        std::string address;
        std::string protocol;
    } cases[] = {
        {"--print-deploy 127.0.0.1:4433", "127.0.0.1:4433", "tls"},
        {"--print-deploy gw.test.example --no-tls", "gw.test.example", "dtls"},
        {"--print-deploy [fd00::1]:443", "[fd00::1]:443", "tls"},
    };
    const test_pki& pki = test_pki::shared();
    for (const auto& c : cases) {
        std::string out;
        ASSERT_EQ(testgw(c.args + " --ca ca.pem --client-cert client.pem --client-key client.key", out), 0)
            << out;
        // `out` also holds standard error, so a message printed ahead of the JSON would make this
        // parse fail.
        cJSON* params = cJSON_Parse(out.c_str());
        ASSERT_TRUE(params) << out;
        EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(params, "cacert")), pki.cacert_base64());
        deploy_error error;
        // Parsing with the service's own code catches a file that is valid JSON but not a valid
        // deployment.
        deployment* dep = deploy_parse(params, error);
        ASSERT_TRUE(dep) << error.message << "\n" << out;
        ASSERT_EQ(dep->sites.size(), 1u);
        ASSERT_EQ(dep->sites[0]->gateways.size(), 1u);
        // Address and protocol are read from the raw JSON, at sites[0].gateways[0], so the
        // comparison is with the printed text and not with what the parser made of it.
        cJSON* gateway = cJSON_GetArrayItem(
            cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0), "gateways"), 0);
        EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(gateway, "address")), c.address);
        EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(gateway, "protocol")), c.protocol);
        deployment_free(dep);
        cJSON_Delete(params);
    }
}

TEST_F(PrintDeploy, SaysWhatItCannotUse)
{
    const std::string files = " --ca ca.pem --client-cert client.pem";
    struct {
        std::string args;
        // Status 2 stands for a command line that lacks an option or a value, 1 for a value or
        // file that was given but cannot be used.
        int status;
        std::string err;
    } cases[] = {
        {"--print-deploy 127.0.0.1:4433" + files, 2,
         "--print-deploy needs --ca, --client-cert and --client-key"},
        {"--print-deploy 127.0.0.1:4433" + files + " --client-key missing.key", 1, "cannot read missing.key"},
        {"--print-deploy 127.0.0.1:4433" + files + " --client-key other.key", 1,
         "the client key does not belong to the client certificate"},
        {"--print-deploy 127.0.0.1:4433 --ca client.key --client-cert client.pem --client-key client.key", 1,
         "the CA file holds no PEM certificate"},
        {"--print-deploy '\"x\"'" + files + " --client-key client.key", 1,
         "ADDRESS must be HOST or HOST:PORT"},
        {"--print-deploy", 2, "--print-deploy needs a value"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(testgw(c.args, out), c.status) << c.args << "\n" << out;
        EXPECT_NE(out.find("testgw: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.err), std::string::npos) << c.args << "\n" << out;
        // A refused run must not leave part of a deployment in the output, and the "clientp12" key
        // would show one.
        EXPECT_EQ(out.find("\"clientp12\""), std::string::npos) << out;
    }
}

} // namespace
