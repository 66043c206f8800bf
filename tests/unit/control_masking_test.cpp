// Secrets never reach the log: the masked copies of requests and of outgoing messages.
#include "control/control_conn.h"
#include "control/jsonrpc.h"
#include "log/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct mask_case {
    const char* text;
    const char* masked;
};

const mask_case REQUEST_CASES[] = {
    // Every occurrence, including the second site's SPA key.
    {R"({"method":"deploy","params":{"cacert":"Q0E=","clientp12":"UDEy","sites":[{"spa":{"mode":"tcp","name":"n","key":"k1"}},)"
     R"({"spa":{"key" : "k2"}}],"x":{"cacert":"again"}}})",
     R"({"method":"deploy","params":{"cacert":"*","clientp12":"*","sites":[{"spa":{"mode":"tcp","name":"n","key":"*"}},)"
     R"({"spa":{"key" : "*"}}],"x":{"cacert":"*"}}})"},
    // A "key" before any "spa" is not an SPA key; empty and non-string values stay.
    {R"({"key":"visible","cacert":"","clientp12":5,"spa":{"key":""}})",
     R"({"key":"visible","cacert":"","clientp12":5,"spa":{"key":""}})"},
    {R"({"cacert":null,"clientp12":"UDEy"})", R"({"cacert":null,"clientp12":"*"})"},
    {R"({"cacert":["Q0E="],"clientp12":{"a":"b"}})", R"({"cacert":["Q0E="],"clientp12":{"a":"b"}})"},
    // An escaped quote inside a value does not end it.
    {R"({"clientp12":"ab\"cd","id":"d"})", R"({"clientp12":"*","id":"d"})"},
    {R"({"params":{"message":{"entitlementToken":"e1","claimsToken":"c1","untrustedClaimsToken":"u1",)"
     R"("more":{"claimsToken":"c2"}}}})",
     R"({"params":{"message":{"entitlementToken":"*","claimsToken":"*","untrustedClaimsToken":"*",)"
     R"("more":{"claimsToken":"*"}}}})"},
    // Whatever the method, even one that does not exist: every secret key is masked.
    {R"({"method":"Deploy","params":{"cacert":"Q0E="}})", R"({"method":"Deploy","params":{"cacert":"*"}})"},
    {R"({"method":"version","claimsToken":"c1"})", R"({"method":"version","claimsToken":"*"})"},
    // Key names as the parser reads them: escapes decoded, cut at a decoded zero byte.
    {R"({"client\u007012":"UDEy","\u0063acert\u0000x":"Q0E=","\u0073pa":{"\u006bey":"k1"}})",
     R"({"client\u007012":"*","\u0063acert\u0000x":"*","\u0073pa":{"\u006bey":"*"}})"},
    {R"({"claims\u0054oken":"c1","entitlement\u0054oken" : "e1"})",
     R"({"claims\u0054oken":"*","entitlement\u0054oken" : "*"})"},
    // Values and keys are told apart by position, not by their text.
    {R"({"name":"clientp12","other":["cacert","x"],"x":"key"})",
     R"({"name":"clientp12","other":["cacert","x"],"x":"key"})"},
    {R"({"mode":"spa","key":"visible"})", R"({"mode":"spa","key":"visible"})"},
    // A text cut short still masks what it holds.
    {R"({"clientp12":"UDEy)", R"({"clientp12":"*)"},
};

TEST(RequestMasking, MasksEverySecretValue)
{
    for (const mask_case& c : REQUEST_CASES)
        EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;
}

TEST(RequestMasking, OutgoingMessagesMaskEveryKnownSecret)
{
    EXPECT_EQ(
        mask_secrets(
            R"({ "method": "send-to", "params": { "message": {"claimsToken":"c1","entitlementToken":"e"} }})"),
        R"({ "method": "send-to", "params": { "message": {"claimsToken":"*","entitlementToken":"*"} }})");
}

TEST(RequestMasking, ControlSendLogsTheMaskedCopyAndQueuesTheOriginal)
{
    temp_dir dir;
    std::string log_path = dir.file("service.log");
    log_open(LOG_LEVEL_DUMP, log_path, 0);
    std::vector<char> send_buffer(65536);
    control_conn conn{};
    conn.send_buffer = send_buffer.data();

    control_send(
        &conn, "\"method\": \"send-to\", \"params\": { \"id\": \"d\", \"site-id\": \"s\", \"message\": %s }",
        R"({"untrustedClaimsToken":"SECRET-TOKEN"})");
    log_close();

    std::string queued(send_buffer.data(), conn.send_length);
    EXPECT_EQ(
        queued,
        "{ \"jsonrpc\": \"2.0\", \"method\": \"send-to\", \"params\": { \"id\": \"d\", \"site-id\": \"s\", "
        "\"message\": {\"untrustedClaimsToken\":\"SECRET-TOKEN\"} }}\n");
    std::string log = read_file(log_path);
    EXPECT_NE(log.find(R"(Sending reply to client <{ "jsonrpc": "2.0", "method": "send-to", )"),
              std::string::npos);
    EXPECT_NE(log.find(R"({"untrustedClaimsToken":"*"})"), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET-TOKEN"), std::string::npos) << log;
}

} // namespace
