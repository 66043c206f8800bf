// "deploy" and "undeploy" against the real service: the status notification as the only
// answer to success, exact error lines, replacement, escaping, and no secret in the log.
#include "support/deploy_request.h"
#include "support/service_process.h"
#include "support/test_pki.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

namespace {

// Sent right behind the requests under test. It gets a reply even where they get none, so
// exchange() can tell "no answer" without waiting for a timeout. The other requests here use
// different ids, which keeps its reply unmistakable.
const char* const SENTINEL = R"({"jsonrpc":"2.0","method":"version","id":999})";
const char* const SENTINEL_REPLY =
    R"({ "jsonrpc": "2.0", "result": [ 3, "5.0.3-19324-release" ], "id": 999})";
// The status of a site for which no gateway has been chosen yet. It has no "gw-id", so the filter
// in exchange() lets it through.
const char* const STATUS_DEP1 =
    R"({ "jsonrpc": "2.0", "method": "status", "params": { "id": "dep1", "sites": { "site1": { "status": "down"}} }})";

// Each test starts its own service through start(), because some need extra arguments, and then
// talks to it over one control connection. exchange() returns the reply lines; effects that show
// only in the log are checked through the service's output.
class Deploy : public ::testing::Test {
  protected:
    void start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"-d", "-n", "-p", service.socket_path()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(service.start(args));
        ASSERT_TRUE(client.connect_unix(service.socket_path()));
    }

    // Every line the requests caused, up to the sentinel's reply. The site really tries its
    // gateway, which is not there; the status lines of those attempts (they name the
    // gateway) come at their own pace and are left out.
    std::vector<std::string> exchange(const std::string& requests)
    {
        // No separator is needed before the sentinel, since the control channel finds the end of a
        // JSON text by itself. The lines that name a gateway are dropped but still count towards
        // the limit of 20.
        std::vector<std::string> lines;
        if (!client.send(requests + SENTINEL))
            return lines;
        for (int i = 0; i < 20; ++i) {
            auto line = client.read_line(10000);
            if (!line || *line == SENTINEL_REPLY)
                break;
            if (line->find("\"gw-id\"") == std::string::npos)
                lines.push_back(*line);
        }
        return lines;
    }

    service_process service;
    control_client client;
};

// Owns the parameter tree and frees it when the test ends, also after a failed ASSERT. Pointers
// such as a site taken out of the tree are borrowed and end with it. It must not be copied, as
// both copies would free the same tree.
struct params_owner {
    cJSON* params = make_deploy_params();
    ~params_owner() { cJSON_Delete(params); }
    void set(const char* key, const std::string& value)
    {
        // cJSON frees the old value and takes over the new one. Only a key that is already there
        // can be replaced, so a new key has to be added with the cJSON_Add functions instead.
        cJSON_ReplaceItemInObject(params, key, cJSON_CreateString(value.c_str()));
    }
};

// The deploy carries an id and still gets no result line, only the status. The last undeploy finds
// nothing to withdraw and is silent, which other tests use to tell whether a deployment is
// running.
TEST_F(Deploy, ValidDeployAnswersWithStatusOnly)
{
    start();
    params_owner p;
    EXPECT_EQ(exchange(deploy_request_text(p.params, 5)), std::vector<std::string>{STATUS_DEP1});
    // Undeploy: the short final status.
    EXPECT_EQ(
        exchange(R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":"dep1"}})"),
        std::vector<std::string>{
            R"({ "jsonrpc": "2.0", "method": "status", "params": { "id": "dep1", "error": "Undeployed", "sites": {} }})"});
    EXPECT_TRUE(exchange(R"({"jsonrpc":"2.0","method":"undeploy"})").empty());
}

TEST_F(Deploy, SameIdAgainMergesOrReplacesTheDeployment)
{
    start();
    params_owner p;
    ASSERT_EQ(exchange(deploy_request_text(p.params)), std::vector<std::string>{STATUS_DEP1});
    // The same request again is merged into the running deployment: nothing is withdrawn
    // (its status names the gateway chosen meanwhile and is passed over here).
    for (const std::string& line : exchange(deploy_request_text(p.params)))
        EXPECT_EQ(line.find("Undeployed"), std::string::npos) << line;
    EXPECT_TRUE(service.wait_for_output("Info : Deployment update successful"));

    // Other tunnel addresses cannot be merged: the deployment is replaced.
    cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(p.params, "sites"), 0);
    // The new address replaces the old one in the same tree, so the next request differs from the
    // running deployment in nothing but "ip4".
    cJSON_ReplaceItemInObject(site, "ip4", cJSON_CreateString("100.64.0.3"));
    // The order matters: the old deployment is reported as withdrawn before the first status of
    // its replacement.
    EXPECT_EQ(
        exchange(deploy_request_text(p.params)),
        (std::vector<std::string>{
            R"({ "jsonrpc": "2.0", "method": "status", "params": { "id": "dep1", "error": "Undeployed", "sites": {} }})",
            STATUS_DEP1}));
    EXPECT_TRUE(service.wait_for_output("Info : deployment_update: new ip"));
    EXPECT_TRUE(service.wait_for_output("Info : Deployment update, replacing old"));

    // A failed deploy with the same id leaves the running one in place.
    p.set("clientp12", test_pki::shared().clientp12_base64(pkcs12_kind::aes, "wrong phrase"));
    EXPECT_EQ(
        exchange(deploy_request_text(p.params)),
        std::vector<std::string>{
            R"({ "jsonrpc": "2.0", "error": { "code": 7, "message": "Failed to decrypt PKCS12" }, "id": null})"});
    // One line proves that a deployment was still running after the failed request; with none
    // left, undeploy would answer nothing.
    EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","method":"undeploy"})").size(), 1u);
}

// Each failure gives exactly one error line and no status. The number the log adds to a
// certificate failure is hexadecimal: (14) is OpenSSL's error 20, a missing local issuer.
TEST_F(Deploy, BadRequestsGetTheirErrorLine)
{
    start();
    const test_pki& pki = test_pki::shared();
    // Each row spoils one key and leaves the rest as make_deploy_params built it. An empty id
    // counts as missing. The PKCS12 of the foreign client can be opened, so its row gets as far as
    // the check against the CA; the CA certificate is cut to 90 bytes to break its decoding.
    struct {
        const char* key;
        std::string value;
        const char* reply;
    } cases[] = {
        {"id", "",
         R"({ "jsonrpc": "2.0", "error": { "code": 1, "message": "Missing 'id' in request" }, "id": null})"},
        {"clientp12", pki.clientp12_base64(pkcs12_kind::legacy, "wrong phrase"),
         R"({ "jsonrpc": "2.0", "error": { "code": 7, "message": "Failed to decrypt PKCS12" }, "id": null})"},
        {"clientp12",
         base64_encode(make_pkcs12(pki.foreign_client, TEST_PKCS12_PASSPHRASE, pkcs12_kind::aes)),
         R"({ "jsonrpc": "2.0", "error": { "code": 7, "message": "Certificate validation failure - unable to get local issuer certificate" }, "id": null})"},
        {"cacert", base64_encode(cert_der(pki.ca.cert.get()).substr(0, 90)),
         R"({ "jsonrpc": "2.0", "error": { "code": 8, "message": "Failed to decode CA certificate" }, "id": null})"},
    };
    // The service is shared by all rows, but the parameters are built anew, so that one row's bad
    // value can't cause the error of the next.
    for (auto& c : cases) {
        params_owner p;
        p.set(c.key, c.value);
        auto lines = exchange(deploy_request_text(p.params));
        ASSERT_EQ(lines.size(), 1u) << c.key;
        EXPECT_EQ(lines[0], c.reply) << c.key;
    }
    // The verification's own text and its error number (20).
    EXPECT_TRUE(service.wait_for_output("Warn : Certificate validation failure - unable to get local issuer "
                                        "certificate (14)\n"));
    EXPECT_TRUE(service.wait_for_output("Warn : Command failed <{\"jsonrpc\":\"2.0\",\"method\":\"deploy\""));
}

TEST_F(Deploy, IdsWithQuotesAndBackslashesGiveValidJson)
{
    start();
    params_owner p;
    // Without the C++ escapes the ids are d"e\p and, for the site, s\"1. Each needs escaping both
    // for the quote and for the backslash.
    p.set("id", "d\"e\\p");
    cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(p.params, "sites"), 0);
    cJSON_ReplaceItemInObject(site, "id", cJSON_CreateString("s\\\"1"));
    auto lines = exchange(deploy_request_text(p.params));
    ASSERT_EQ(lines.size(), 1u);
    // Parsing the reply and looking the ids up by their plain text shows that they survive the
    // round trip. A missing escape would make the text unparsable or change the key.
    cJSON* status = cJSON_Parse(lines[0].c_str());
    ASSERT_TRUE(status) << lines[0];
    cJSON* params = cJSON_GetObjectItem(status, "params");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(params, "id")), "d\"e\\p");
    EXPECT_TRUE(cJSON_GetObjectItem(cJSON_GetObjectItem(params, "sites"), "s\\\"1"));
    cJSON_Delete(status);
}

// A site id and a search domain come from the client: a line break in them is logged as
// an escape and never starts a line that looks like the service's own.
TEST_F(Deploy, ValuesCannotForgeLogLines)
{
    start();
    // A line break followed by a timestamp in the form of the service's own log lines. The text
    // placed after it in both values shows that they are logged to their end.
    const std::string forged = "\n[2026-01-01T00:00:00.000Z] Error : FORGED";
    params_owner p;
    cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(p.params, "sites"), 0);
    cJSON_ReplaceItemInObject(site, "id", cJSON_CreateString(("site1" + forged + " site").c_str()));
    cJSON* domains = cJSON_AddArrayToObject(p.params, "dns-search-domains");
    // The "dns.server." start makes this a special domain that the service skips with a log
    // message quoting the value, which brings the client's text into the log.
    cJSON_AddItemToArray(domains,
                         cJSON_CreateString(("dns.server.10.1.0.53" + forged + " domain.default").c_str()));
    ASSERT_EQ(exchange(deploy_request_text(p.params)).size(), 1u);

    const std::string escaped = "\\n[2026-01-01T00:00:00.000Z] Error : FORGED";
    EXPECT_TRUE(service.wait_for_output("Skipping special DNS search domain 'dns.server.10.1.0.53" + escaped +
                                        " domain.default'\n"))
        << service.output();
    EXPECT_TRUE(service.wait_for_output("[site1" + escaped + " site]")) << service.output();
    // rfind with position 0 matches only at the start of the line. The forged timestamp may appear
    // inside a line, but no line may begin with it.
    for (const std::string& line : lines_of(service.output()))
        EXPECT_NE(line.rfind("[2026-01-01T00:00:00.000Z]", 0), 0u) << line;
}

TEST_F(Deploy, NoSecretReachesTheLogAtDump)
{
    // Four times "-v" brings the log to the Dump level, where even the raw bytes read from the
    // client are logged.
    start({"-v", "-v", "-v", "-v"});
    // The two keys differ from their first character, so that a leak of either, even of its first
    // 20 characters, can be told apart.
    const std::string key1 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddee01";
    const std::string key2 = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221102";
    params_owner p;
    cJSON* sites = cJSON_GetObjectItem(p.params, "sites");
    // A deep copy, made before any "spa" is added, so that each site ends up with just its own
    // key. The array then owns the copy, and the pointer stays usable for the changes below.
    cJSON* second = cJSON_Duplicate(cJSON_GetArrayItem(sites, 0), true);
    cJSON_ReplaceItemInObject(second, "id", cJSON_CreateString("site2"));
    cJSON_AddItemToArray(sites, second);
    cJSON_AddItemToObject(cJSON_GetArrayItem(sites, 0), "spa",
                          cJSON_Parse((R"({"mode":"tcp","name":"psk1","key":")" + key1 + "\"}").c_str()));
    cJSON_AddItemToObject(second, "spa",
                          cJSON_Parse((R"({"mode":"udp-tcp","name":"psk2","key":")" + key2 + "\"}").c_str()));
    auto lines = exchange(deploy_request_text(p.params));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"site2\""), std::string::npos);
    // The reply doesn't matter here; the message is sent for its three tokens, which must be
    // masked when the request is logged.
    exchange(
        R"({"jsonrpc":"2.0","method":"send-to","params":{"id":"dep1","site-id":"site1","message":)"
        R"({"entitlementToken":"ENT-SECRET","claimsToken":"CLAIMS-SECRET","untrustedClaimsToken":"UNTRUSTED-SECRET"}}})");
    // A last request whose log line comes after everything the others caused.
    const std::string last = R"({"jsonrpc":"2.0","method":"version","id":998})";
    ASSERT_TRUE(client.send(last));
    ASSERT_TRUE(client.read_line());
    ASSERT_TRUE(service.wait_for_output("Got request from client <" + last + ">"));

    std::string log = service.output();
    // These positive checks give the negative ones below their weight: the dump lines are there,
    // and the secrets were replaced by "*" rather than the requests left out of the log.
    EXPECT_NE(log.find("Dump : control_read:"), std::string::npos);
    EXPECT_NE(log.find(R"("cacert":"*","clientp12":"*")"), std::string::npos);
    EXPECT_NE(log.find(R"("name":"psk1","key":"*")"), std::string::npos);
    EXPECT_NE(log.find(R"("name":"psk2","key":"*")"), std::string::npos);
    EXPECT_NE(log.find(R"("entitlementToken":"*","claimsToken":"*","untrustedClaimsToken":"*")"),
              std::string::npos);
    // The beginnings are searched for as well, because a log line that cuts a long value short
    // would not contain the whole of it.
    for (const std::string& secret :
         {std::string(cJSON_GetStringValue(cJSON_GetObjectItem(p.params, "clientp12"))).substr(0, 40),
          std::string(cJSON_GetStringValue(cJSON_GetObjectItem(p.params, "cacert"))).substr(0, 40), key1,
          key2, key1.substr(0, 20), key2.substr(0, 20), std::string("ENT-SECRET"),
          std::string("CLAIMS-SECRET"), std::string("UNTRUSTED-SECRET"), std::string(TEST_PKCS12_PASSPHRASE)})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The parser decodes escapes in key names and the method name is matched exactly, so
// neither an escaped key nor a misspelt method may carry a secret into the log.
TEST_F(Deploy, NoSecretReachesTheLogHoweverTheRequestSpellsIt)
{
    start({"-v", "-v", "-v", "-v"});
    const std::string spa_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd99";
    params_owner p;
    cJSON_AddItemToObject(cJSON_GetArrayItem(cJSON_GetObjectItem(p.params, "sites"), 0), "spa",
                          cJSON_Parse((R"({"mode":"tcp","name":"psk1","key":")" + spa_key + "\"}").c_str()));
    const std::string clientp12 = cJSON_GetStringValue(cJSON_GetObjectItem(p.params, "clientp12"));
    const std::string cacert = cJSON_GetStringValue(cJSON_GetObjectItem(p.params, "cacert"));
    // Replaces every occurrence and continues behind the inserted text, so that a replacement
    // can't be matched again.
    auto respell = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    const std::string escaped =
        respell(respell(respell(deploy_request_text(p.params), R"("clientp12")", R"("client\u007012")"),
                        R"("key")", R"("\u006bey")"),
                R"("cacert")", R"("\u0063acert\u0000x")");
    // The rows lead the same secrets through an accepted request, a failing one, an unknown method
    // and an escaped method name. The last uses "dep2" because the first row's "dep1" is still
    // deployed, and a repeated id would be merged instead of giving a fresh status.
    struct {
        const char* name;
        std::string request;
        const char* answer; // the start of the one line it gets
    } cases[] = {
        {"escaped keys, accepted", escaped, R"({ "jsonrpc": "2.0", "method": "status")"},
        {"escaped keys, failing", respell(escaped, R"("sites")", R"("sitez")"),
         R"({ "jsonrpc": "2.0", "error": { "code": 1, "message": "Missing 'sites' in request" })"},
        {"other letters in the method", respell(escaped, R"("method":"deploy")", R"("method":"Deploy")"),
         R"({ "jsonrpc": "2.0", "error": { "code": 4, "message": "No such method" })"},
        {"method spelt with an escape",
         respell(respell(escaped, R"("method":"deploy")", R"("method":"d\u0065ploy")"), R"("dep1")",
                 R"("dep2")"),
         R"({ "jsonrpc": "2.0", "method": "status")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = exchange(c.request);
        ASSERT_EQ(lines.size(), 1u) << service.output();
        EXPECT_EQ(lines[0].rfind(c.answer, 0), 0u) << lines[0];
    }
    const std::string last = R"({"jsonrpc":"2.0","method":"version","id":998})";
    ASSERT_TRUE(client.send(last));
    ASSERT_TRUE(client.read_line());
    ASSERT_TRUE(service.wait_for_output("Got request from client <" + last + ">"));

    std::string log = service.output();
    // Shows that the failing rows did reach the log as whole requests, so the search for secrets
    // covers that path too.
    EXPECT_NE(log.find(R"(Warn : Command failed <)"), std::string::npos);
    // The key keeps the client's spelling in the log; only its value is masked.
    EXPECT_NE(log.find(R"("client\u007012":"*")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("\u006bey":"*")"), std::string::npos);
    for (const std::string& secret : {clientp12.substr(0, 40), cacert.substr(0, 40), spa_key.substr(0, 20)})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

} // namespace
