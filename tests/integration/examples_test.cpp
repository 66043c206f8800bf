// The deploy examples shipped in examples/ stay deployable: filled with certificates made
// now, each is accepted by the real service and answered with the status of all its sites;
// left unfilled, the service names the placeholder field.
#include "support/example_deploy.h"
#include "support/service_process.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Deletes the tree on every way out of a test. A null tree is fine, so a failed load or parse can
// be put in first and checked afterwards.
struct json_owner {
    cJSON* json;
    ~json_owner() { cJSON_Delete(json); }
};

std::string request_text(const cJSON* params)
{
    // cJSON allocates this text, so it is copied into the request before it is given back with
    // cJSON_free. The tree itself is only read and stays with the caller.
    char* text = cJSON_PrintUnformatted(params);
    std::string out = std::string(R"({"jsonrpc":"2.0","method":"deploy","id":1,"params":)") + text + "}";
    cJSON_free(text);
    return out;
}

// Keeps the order of the array. Each site needs a string "id", because its text is read without a
// check.
std::vector<std::string> site_ids(const cJSON* params)
{
    std::vector<std::string> ids;
    const cJSON* site;
    cJSON_ArrayForEach(site, cJSON_GetObjectItemCaseSensitive(params, "sites"))
    {
        ids.push_back(cJSON_GetObjectItemCaseSensitive(site, "id")->valuestring);
    }
    return ids;
}

class Examples : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
        ASSERT_TRUE(client.connect_unix(service.socket_path()));
    }

    service_process service;
    control_client client;
};

TEST_P(Examples, FilledExampleIsDeployedAndAnsweredWithStatus)
{
    json_owner params{load_example(GetParam())};
    ASSERT_TRUE(params.json) << "cannot read " << examples_dir() << "/" << GetParam();
    // Certificate and bundle always; the full example also has an SPA key.
    EXPECT_GE(fill_example(params.json, free_tcp_port()), 2);
    // A placeholder left behind would make the deploy fail for the reason tested further down, so
    // the test stops here.
    ASSERT_FALSE(has_placeholder(params.json));

    ASSERT_TRUE(client.send(request_text(params.json)));
    auto line = client.read_line(10000);
    ASSERT_TRUE(line);
    json_owner reply{cJSON_Parse(line->c_str())};
    ASSERT_TRUE(reply.json) << *line;
    const cJSON* method = cJSON_GetObjectItemCaseSensitive(reply.json, "method");
    ASSERT_TRUE(cJSON_IsString(method)) << *line;
    EXPECT_STREQ(method->valuestring, "status");
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(reply.json, "params");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(status, "id")->valuestring,
                 cJSON_GetObjectItemCaseSensitive(params.json, "id")->valuestring);
    // A refused or withdrawn deployment would carry an "error" beside its id.
    EXPECT_FALSE(cJSON_HasObjectItem(status, "error")) << *line;
    std::vector<std::string> reported;
    const cJSON* site;
    cJSON_ArrayForEach(site, cJSON_GetObjectItemCaseSensitive(status, "sites"))
    {
        // The reply lists its sites as an object keyed by id, whereas the request has an array;
        // hence the key is read here and the "id" member in site_ids().
        reported.push_back(site->string);
    }
    // Compares the order as well as the names, so the status must list the sites as the request
    // did.
    EXPECT_EQ(reported, site_ids(params.json)) << *line;
    EXPECT_EQ(service.output().find("Error when handling request"), std::string::npos) << service.output();
}

TEST_P(Examples, UnfilledExampleIsRejectedNamingThePlaceholder)
{
    json_owner params{load_example(GetParam())};
    ASSERT_TRUE(params.json);
    ASSERT_TRUE(client.send(request_text(params.json)));
    // The same field is named for both examples, and the id is null although the request had id 1.
    EXPECT_EQ(
        client.read_line(10000),
        R"({ "jsonrpc": "2.0", "error": { "code": 1, "message": "Illegal base64-encoding of 'cacert'" }, "id": null})");
}

// Test names may not contain "-" or ".", so only the middle part is kept: "deploy-" is 7
// characters and the dot of "deploy-minimal.json" is at 14, which leaves the 7 characters
// "minimal".
INSTANTIATE_TEST_SUITE_P(Shipped, Examples, ::testing::Values("deploy-minimal.json", "deploy-full.json"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(7, name.find('.') - 7);
                         });

} // namespace
