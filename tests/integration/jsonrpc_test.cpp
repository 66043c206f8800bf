// The JSON-RPC methods against the real service: every reply line byte for byte, and the
// log lines that are the only visible effect of requests without a reply.
#include "support/service_process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

// After the requests of a case, this request's reply proves that every earlier request
// was handled and every earlier reply was sent.
const char* const SENTINEL = R"({"jsonrpc":"2.0","method":"version","id":999})";
// Compared as a whole line, so no case may use the id 999 for a version request of its own, or the
// reading would stop early.
const char* const SENTINEL_REPLY =
    R"({ "jsonrpc": "2.0", "result": [ 3, "5.0.3-19324-release" ], "id": 999})";

// One row is one test with its own service process. The requests go out together; the replies must
// match in number, order and every byte, while the log texts are searched anywhere in the output,
// in no particular order. Members left out of a row stay empty and so demand nothing, except
// replies: an empty list means that no reply may come.
struct rpc_case {
    const char* name;
    std::vector<const char*> requests = {};
    std::vector<const char*> replies = {};    // exact lines, in order
    std::vector<const char*> logged = {};     // texts that must appear in the log
    std::vector<const char*> not_logged = {}; // texts that must not
    // Added behind the standard arguments when the service starts, such as "-T" for the test mode
    // or "-v" for debug lines.
    std::vector<std::string> extra_args = {};
};

// The test's listings name a case by its name, not by the bytes of the record.
void PrintTo(const rpc_case& c, std::ostream* out)
{
    *out << c.name;
}

// Builds the exact line, including the spaces the service writes. The id is inserted as raw JSON,
// so "4" gives a number and "null" a null: code 4 with "No such method" ends in "id": null}. The
// message is not escaped and must not contain double quotes or backslashes.
std::string error_line(int code, const char* message, const char* id)
{
    return std::string(R"({ "jsonrpc": "2.0", "error": { "code": )") + std::to_string(code) +
           R"(, "message": ")" + message + R"(" }, "id": )" + id + "}";
}

// CASES keeps pointers into these strings. Objects in one source file are initialised from top to
// bottom, so they have to stay above the table, and they must not change afterwards.
const std::string INVALID = error_line(3, "Invalid request", "null");
const std::string NO_METHOD = error_line(4, "No such method", "null");
const std::string MISSING_ID = error_line(1, "Missing 'id' in request", "null");
const std::string MISSING_SITE_ID = error_line(1, "Missing 'site-id' in request", "null");
const std::string MISSING_MESSAGE = error_line(1, "Missing 'message' in request", "null");
// The JSON-RPC id of the request itself, in contrast to the "id" inside params that the next line
// is about. Without it there is nothing to echo, hence null.
const std::string PING_NO_JSON_ID = error_line(1, "Missing json 'id' in request", "null");
const std::string PING_MISSING_ID = error_line(1, "Missing 'id' in request", "4");
const std::string PING_MISSING_SITE = error_line(1, "Missing 'site-id' in request", "4");
const std::string PING_BAD_IP = error_line(1, "Illegal IP address in request", "4");
const std::string PING_BAD_LENGTH = error_line(1, "Illegal 'length' in request", "4");
const std::string PING_NO_VPN = error_line(2, "No such VPN name found", "4");
// The ids 3 and 4 in these constants echo the ids of the requests in the table; a case with
// another id needs its own line.
const std::string ILLEGAL_PARAMETER_ID = error_line(1, "Illegal parameter", "3");
const std::string ILLEGAL_PARAMETER_NULL = error_line(1, "Illegal parameter", "null");
const std::string ILLEGAL_LEVEL = error_line(1, "Illegal loglevel", "3");
// The id of a text that could not be parsed is unknown, so the reply carries null.
const std::string PARSE_ERROR = error_line(-32700, "Parse error", "null");

// Its presence in the log is taken as the sign that the crypto library was initialised. A version
// request must not cause it, while even an unknown method does.
const char* const CRYPTO_READY = "This product includes software developed by the OpenSSL Project";
// The part both outcomes have in common, so a case passes whether or not the machine's OpenSSL can
// enable FIPS.
const char* const FIPS_TRIED = "FIPS mode"; // "FIPS mode enabled, ..." or "Failed to enable FIPS mode"

// Several rows depend on the order of their requests. enable-fips works only before the crypto
// library is initialised: version, setloglevel and hello leave it possible, while a ping spoils it
// even when it fails. In PingChecksInOrder the first request lacks the id and has an illegal
// address too, and the answer names the id. A length of 65535 passes and fails only at the VPN
// lookup, 70000 is refused earlier; 1e3 is accepted because its value is whole, 1.7 is not.
const rpc_case CASES[] = {
    {"VersionReply",
     {R"({"jsonrpc":"2.0","method":"version","id":7})"},
     {R"({ "jsonrpc": "2.0", "result": [ 3, "5.0.3-19324-release" ], "id": 7})"},
     {},
     {CRYPTO_READY}},
    {"VersionWithParamsFails",
     {R"({"jsonrpc":"2.0","method":"version","params":[],"id":7})"},
     {},
     {R"(Warn : Command failed <{"jsonrpc":"2.0","method":"version","params":[],"id":7}>)"}},
    {"VersionNotificationFails", {R"({"jsonrpc":"2.0","method":"version"})"}, {}, {"Command failed"}},
    {"StringIdIsInvalid",
     {R"({"jsonrpc":"2.0","method":"version","id":"7"})"},
     {INVALID.c_str()},
     {R"(Warn : Invalid request <{"jsonrpc":"2.0","method":"version","id":"7"}>)",
      "Warn : Error when handling request: Invalid request (3)"}},
    {"WrongProtocolVersionIsInvalid", {R"({"jsonrpc":"1.0","method":"version","id":7})"}, {INVALID.c_str()}},
    {"MissingMethodIsInvalid", {R"({"jsonrpc":"2.0","id":7})"}, {INVALID.c_str()}},
    {"NonStringMethodIsInvalid", {R"({"jsonrpc":"2.0","method":5,"id":7})"}, {INVALID.c_str()}},
    {"NonObjectIsInvalid", {R"([1,2])"}, {INVALID.c_str()}},
    {"UnknownMethodInitialisesCrypto",
     {R"({"jsonrpc":"2.0","method":"frobnicate","id":5})"},
     {NO_METHOD.c_str()},
     {"Warn : No such method <frobnicate>", "Warn : Error when handling request: No such method (4)",
      CRYPTO_READY}},
    {"EnableFipsFirstThenAgain",
     {R"({"jsonrpc":"2.0","method":"enable-fips","id":1})",
      R"({"jsonrpc":"2.0","method":"enable-fips","id":2})"},
     {},
     {FIPS_TRIED, CRYPTO_READY, "Warn : enable-fips must be first command sent"}},
    {"VersionAndSetloglevelKeepFipsPossible",
     {R"({"jsonrpc":"2.0","method":"version","id":1})",
      R"({"jsonrpc":"2.0","method":"setloglevel","params":["Info"],"id":2})",
      R"({"jsonrpc":"2.0","method":"hello"})", R"({"jsonrpc":"2.0","method":"enable-fips"})"},
     {R"({ "jsonrpc": "2.0", "result": [ 3, "5.0.3-19324-release" ], "id": 1})",
      R"({ "jsonrpc": "2.0", "result": 0, "id": 2})"},
     {FIPS_TRIED},
     {"enable-fips must be first command sent"}},
    {"PingSpoilsFips",
     {R"({"jsonrpc":"2.0","method":"ping","params":{},"id":4})",
      R"({"jsonrpc":"2.0","method":"enable-fips"})"},
     {PING_MISSING_ID.c_str()},
     {CRYPTO_READY, "FIPS enabled: no", "Warn : enable-fips must be first command sent"},
     {FIPS_TRIED}},
    {"SetloglevelIgnoresCase",
     {R"({"jsonrpc":"2.0","method":"setloglevel","params":["debug"],"id":3})"},
     {R"({ "jsonrpc": "2.0", "result": 0, "id": 3})"},
     {"Info : Setting loglevel to DBG0", "Debug : Command took "}},
    {"SetloglevelShortTag",
     {R"({"jsonrpc":"2.0","method":"setloglevel","params":["dbg1"],"id":3})"},
     {R"({ "jsonrpc": "2.0", "result": 0, "id": 3})"},
     {"Info : Setting loglevel to DBG1"}},
    {"SetloglevelUnknownName",
     {R"({"jsonrpc":"2.0","method":"setloglevel","params":["Debug1"],"id":3})"},
     {ILLEGAL_LEVEL.c_str()},
     {},
     {"Command failed"}},
    {"SetloglevelBadParams",
     {R"({"jsonrpc":"2.0","method":"setloglevel","params":["Info","Warn"],"id":3})",
      R"({"jsonrpc":"2.0","method":"setloglevel","params":[2],"id":3})",
      R"({"jsonrpc":"2.0","method":"setloglevel","params":["Info"]})"},
     {ILLEGAL_PARAMETER_ID.c_str(), ILLEGAL_PARAMETER_ID.c_str(), ILLEGAL_PARAMETER_NULL.c_str()},
     {"Command failed"}},
    {"PingChecksInOrder",
     {R"({"jsonrpc":"2.0","method":"ping","params":{"site-id":"s","ip":"x"},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"10.0.0.1","length":1}})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"","ip":"x"},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"10.0.0.300","length":1},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"[2001:db8::1]","length":70000},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"10.0.0.1","length":"8"},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"[2001:db8::1]","length":65535},"id":4})"},
     {PING_MISSING_ID.c_str(), PING_NO_JSON_ID.c_str(), PING_MISSING_SITE.c_str(), PING_BAD_IP.c_str(),
      PING_BAD_LENGTH.c_str(), PING_BAD_LENGTH.c_str(), PING_NO_VPN.c_str()}},
    {"PingTakesOnlyWholeBracketsAndWholeLengths",
     {R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"1.2.3.4]","length":1},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"[2001:db8::1","length":1},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"[[2001:db8::1]]","length":1},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"2001:db8:[:]1","length":1},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"10.0.0.1","length":1.7},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"10.0.0.1","length":-1},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"10.0.0.1","length":65534.5},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"[2001:db8::1]","length":1e3},"id":4})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"s","ip":"10.0.0.1","length":0},"id":4})"},
     {PING_BAD_IP.c_str(), PING_BAD_IP.c_str(), PING_BAD_IP.c_str(), PING_BAD_IP.c_str(),
      PING_BAD_LENGTH.c_str(), PING_BAD_LENGTH.c_str(), PING_BAD_LENGTH.c_str(), PING_NO_VPN.c_str(),
      PING_NO_VPN.c_str()}},
    // A text that cannot be parsed is answered and dropped; when its brackets do not match,
    // with the rest of its line. The requests after it are handled.
    {"MalformedTextsAreAnsweredAndSkipped",
     {R"({"jsonrpc": oops})",
      R"({"jsonrpc":"2.0","method":"version","id":1]} {"jsonrpc":"2.0","method":"version","id":2})", R"(])",
      R"({"jsonrpc":"2.0","method":"version","id":3})"},
     {PARSE_ERROR.c_str(), PARSE_ERROR.c_str(), PARSE_ERROR.c_str(),
      R"({ "jsonrpc": "2.0", "result": [ 3, "5.0.3-19324-release" ], "id": 3})"},
     {"Warn : Error when handling request: Parse error (-32700)"},
     {"oops", R"("id":1])"}},
    {"DisconnectChecks",
     {R"({"jsonrpc":"2.0","method":"disconnect","params":{"site-id":"s"},"id":1})",
      R"({"jsonrpc":"2.0","method":"disconnect","params":{"id":"d","site-id":""},"id":1})",
      R"({"jsonrpc":"2.0","method":"disconnect","params":{"id":"d","site-id":"unknown"},"id":1})"},
     {MISSING_ID.c_str(), MISSING_SITE_ID.c_str()},
     {"Warn : Error when handling request: Missing 'site-id' in request (1)"}},
    {"SendToChecksAndUnknownSite",
     {R"({"jsonrpc":"2.0","method":"send-to","params":{"id":"","site-id":"s","message":{}},"id":1})",
      R"({"jsonrpc":"2.0","method":"send-to","params":{"id":"d","message":{}},"id":1})",
      R"({"jsonrpc":"2.0","method":"send-to","params":{"id":"d","site-id":"s"},"id":1})",
      R"({"jsonrpc":"2.0","method":"send-to","params":{"id":"d\"q","site-id":"s","message":{"a":1}},"id":1})"},
     {MISSING_ID.c_str(), MISSING_SITE_ID.c_str(), MISSING_MESSAGE.c_str(),
      R"({ "jsonrpc": "2.0", "method": "send-to-error", "params": { "id": "d\"q", "site-id": "s" }})"}},
    {"TogglestatsLogsOnlyValidSettings",
     {R"({"jsonrpc":"2.0","method":"togglestats","params":[1,30]})",
      R"({"jsonrpc":"2.0","method":"togglestats","params":[0,5]})",
      R"({"jsonrpc":"2.0","method":"togglestats","params":[2,5]})",
      R"({"jsonrpc":"2.0","method":"togglestats","params":[1,0]})"},
     {},
     {"Info : Enabling periodic stats every 30s", "Info : Disabling periodic stats"},
     {"every 0s", "Command failed"}},
    {"TestModeOutsideTestMode",
     {R"({"jsonrpc":"2.0","method":"test-mode","params":{"multi":"on"}})"},
     {},
     {"Warn : Not running in test mode"},
     {"Multi-user mode enabled"}},
    {"TestModeSwitchesMultiUser",
     {R"({"jsonrpc":"2.0","method":"test-mode","params":{"multi":"on"}})",
      R"({"jsonrpc":"2.0","method":"test-mode","params":{"multi":"off"}})"},
     {},
     {"Info : Multi-user mode enabled", "Info : Multi-user mode disabled"},
     {"Not running in test mode"},
     {"-T"}},
    {"UndeployWithoutDeploymentsDoesNothing",
     {R"({"jsonrpc":"2.0","method":"undeploy"})",
      R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":"x"}})"},
     {},
     {},
     {"Command failed", "\"method\": \"status\""}},
    {"HelloHasNoInfoLine",
     {R"({"jsonrpc":"2.0","method":"hello"})"},
     {},
     {R"(Debug : Got request from client <{"jsonrpc":"2.0","method":"hello"}>)"},
     {R"(Info : Got request from client <{"jsonrpc":"2.0","method":"hello"}>)"},
     {"-v"}},
};

// Has no state of its own: the service and the client are locals of the test body, so they are
// torn down after each case.
class JsonRpc : public ::testing::TestWithParam<rpc_case> {};

TEST_P(JsonRpc, RepliesAndLogLines)
{
    const rpc_case& c = GetParam();
    // A fresh process for each case, because the log level, the crypto library's state and the
    // FIPS choice last as long as the process does.
    service_process service;
    std::vector<std::string> args{"-d", "-n", "-p", service.socket_path()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ASSERT_TRUE(service.start(args));
    control_client client;
    ASSERT_TRUE(client.connect_unix(service.socket_path()));

    std::string bytes;
    // The line end matters for texts with mismatched brackets: the service drops the rest of their
    // line, and without it the following request would be lost as well.
    for (const char* request : c.requests)
        bytes += std::string(request) + "\n";
    ASSERT_TRUE(client.send(bytes + SENTINEL));

    std::vector<std::string> replies;
    // Collects lines until the sentinel's reply. The limit of 20 leaves room for the longest case,
    // which has nine replies; a read that brings nothing fails the test and shows the log.
    for (int i = 0; i < 20; ++i) {
        auto line = client.read_line();
        ASSERT_TRUE(line) << "no reply; output:\n" << service.output();
        if (*line == SENTINEL_REPLY)
            break;
        replies.push_back(*line);
    }
    // Has to be an ASSERT: the loop below uses the same index for both lists and would run past
    // the end of the shorter one.
    ASSERT_EQ(replies.size(), c.replies.size()) << service.output();
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i], c.replies[i]);
        // Equality alone would also accept an expected line that is itself malformed, so each
        // reply is parsed too. cJSON_Delete accepts the null of a failed parse.
        cJSON* parsed = cJSON_Parse(replies[i].c_str());
        EXPECT_TRUE(parsed) << replies[i];
        cJSON_Delete(parsed);
    }

    // The sentinel's own request line is logged after everything the case caused.
    ASSERT_TRUE(service.wait_for_output(std::string("Got request from client <") + SENTINEL + ">"));
    // One snapshot serves both searches. It is taken after the wait above, without which a text
    // that must not appear could simply not have been written yet.
    std::string log = service.output();
    for (const char* text : c.logged)
        EXPECT_NE(log.find(text), std::string::npos) << "missing: " << text << "\n" << log;
    for (const char* text : c.not_logged)
        EXPECT_EQ(log.find(text), std::string::npos) << "unexpected: " << text << "\n" << log;
}

// The case's name becomes part of the test's name, for which GoogleTest accepts only letters,
// digits and underscores, and no name twice.
INSTANTIATE_TEST_SUITE_P(Methods, JsonRpc, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// With several clients (multi-user mode), none may change the verbosity: the request is
// acknowledged and nothing changes.
TEST(JsonRpcConnections, SetloglevelWithSeveralClientsChangesNothing)
{
    service_process service;
    // "-T" is required here, as test-mode is refused with a warning when the service runs without
    // it.
    ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path(), "-T"}));
    control_client first;
    ASSERT_TRUE(first.connect_unix(service.socket_path()));
    // Switching the mode has no reply, so the sentinel's reply is what proves that several clients
    // are allowed before the second one connects.
    ASSERT_TRUE(first.send(std::string(R"({"jsonrpc":"2.0","method":"test-mode","params":{"multi":"on"}})") +
                           SENTINEL));
    ASSERT_EQ(first.read_line(), SENTINEL_REPLY);
    control_client second;
    ASSERT_TRUE(second.connect_unix(service.socket_path()));
    // The result is 0, the same as for a change that takes effect, so the reply can't show the
    // difference; only the log can.
    ASSERT_TRUE(
        second.send(std::string(R"({"jsonrpc":"2.0","method":"setloglevel","params":["Dump"],"id":8})")));
    EXPECT_EQ(second.read_line(), R"({ "jsonrpc": "2.0", "result": 0, "id": 8})");
    // Another round trip, so that the service has finished with the setloglevel request before its
    // output is searched.
    ASSERT_TRUE(second.send(SENTINEL));
    EXPECT_EQ(second.read_line(), SENTINEL_REPLY);
    // A change that takes effect is logged as "Setting loglevel to" and the level, so the absence
    // of that text means that the level stayed as it was.
    EXPECT_EQ(service.output().find("Setting loglevel"), std::string::npos);
}

// "-q": the service ends with status 0 when its client goes, removing its socket file.
TEST(JsonRpcConnections, QuitOnCloseEndsTheService)
{
    service_process service;
    ASSERT_TRUE(service.start({"-d", "-n", "-q", "-p", service.socket_path()}));
    {
        // The inner block sets the moment of the close: the client's destructor runs at its end
        // and drops the connection, while the service object lives on to be examined.
        control_client client;
        ASSERT_TRUE(client.connect_unix(service.socket_path()));
        // A full round trip proves that the service had accepted the connection, so the exit that
        // follows is the answer to a client leaving and not to one it never saw.
        ASSERT_TRUE(client.send(SENTINEL));
        ASSERT_EQ(client.read_line(), SENTINEL_REPLY);
    }
    // Allows up to five seconds for the exit. Waiting comes before the check of the socket file,
    // since that may still be there while the process is shutting down.
    EXPECT_EQ(service.wait_exit(5000), 0);
    // access gives 0 while the file exists, so any other value means that the socket file is gone.
    EXPECT_NE(access(service.socket_path().c_str(), F_OK), 0);
}

} // namespace
