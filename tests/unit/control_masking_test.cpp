// Secrets never reach the log: the masked copies of requests and of outgoing messages.
#include "control/control_conn.h"
#include "control/jsonrpc.h"
#include "log/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct mask_case {
    const char* method;
    const char* text;
    const char* masked;
};

const mask_case REQUEST_CASES[] = {
    // Every occurrence, including the second site's SPA key.
    {"deploy",
     R"({"params":{"cacert":"Q0E=","clientp12":"UDEy","sites":[{"spa":{"mode":"tcp","name":"n","key":"k1"}},)"
     R"({"spa":{"key" : "k2"}}],"x":{"cacert":"again"}}})",
     R"({"params":{"cacert":"*","clientp12":"*","sites":[{"spa":{"mode":"tcp","name":"n","key":"*"}},)"
     R"({"spa":{"key" : "*"}}],"x":{"cacert":"*"}}})"},
    // A "key" before any "spa" is not an SPA key; empty and non-string values stay.
    {"deploy", R"({"key":"visible","cacert":"","clientp12":5,"spa":{"key":""}})",
     R"({"key":"visible","cacert":"","clientp12":5,"spa":{"key":""}})"},
    // A "," between the ":" and the next quote means the value is not a string.
    {"deploy", R"({"cacert":null,"clientp12":"UDEy"})", R"({"cacert":null,"clientp12":"*"})"},
    // An escaped quote inside a value does not end it.
    {"deploy", R"({"clientp12":"ab\"cd","id":"d"})", R"({"clientp12":"*","id":"d"})"},
    {"send-to",
     R"({"params":{"message":{"entitlementToken":"e1","claimsToken":"c1","untrustedClaimsToken":"u1",)"
     R"("more":{"claimsToken":"c2"}}}})",
     R"({"params":{"message":{"entitlementToken":"*","claimsToken":"*","untrustedClaimsToken":"*",)"
     R"("more":{"claimsToken":"*"}}}})"},
    // Keys are masked only for the method that carries them.
    {"send-to", R"({"cacert":"Q0E="})", R"({"cacert":"Q0E="})"},
    {"version", R"({"claimsToken":"c1"})", R"({"claimsToken":"c1"})"},
};

TEST(RequestMasking, MasksEverySecretValueOfTheMethod)
{
    for (const mask_case& c : REQUEST_CASES)
        EXPECT_EQ(mask_request(c.text, c.method), c.masked) << c.text;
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
