// How the control channel cuts JSON texts out of the byte stream, and its keep-alive.
#include "support/service_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Keep the space after each colon: the "split across writes" case cuts this text at 17 characters,
// just after the protocol version, `{"jsonrpc": "2.0"`. The first write is then an object that is
// still open.
std::string version_request(int id)
{
    return "{\"jsonrpc\": \"2.0\", \"method\": \"version\", \"id\": " + std::to_string(id) + "}";
}

std::string version_reply(int id)
{
    return "{ \"jsonrpc\": \"2.0\", \"result\": [ 3, \"5.0.3-19324-release\" ], \"id\": " +
           std::to_string(id) + "}";
}

class ControlFraming : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
        ASSERT_TRUE(client.connect_unix(service.socket_path()));
    }
    // Declared before the client so that it is destroyed after it: the connection goes first, then
    // the process.
    service_process service;
    control_client client;
};

TEST_F(ControlFraming, StreamsAreCutIntoTexts)
{
    struct {
        const char* name;
        std::vector<std::string> writes;
        std::vector<int> replies;
    } cases[] = {
        {"two in one write", {version_request(1) + "\n" + version_request(2)}, {1, 2}},
        {"back to back", {version_request(3) + version_request(4)}, {3, 4}},
        {"split across writes", {version_request(5).substr(0, 17), version_request(5).substr(17)}, {5}},
        {"white space around", {" \t\r\n\v\f" + version_request(6) + " \n "}, {6}},
        {"white space only", {" \n\t "}, {}},
    };
    // The cases share one connection, so a surplus reply from one case is read as the first reply
    // of the next and fails there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& w : c.writes) {
            ASSERT_TRUE(client.send(w));
            usleep(50000); // let each write arrive as its own read
        }
        for (int id : c.replies)
            EXPECT_EQ(client.read_line(), version_reply(id));
    }
    // This silence is the only check on "white space only", which expects no reply, and it catches
    // a surplus reply after the last case.
    EXPECT_EQ(client.read_line(300), std::nullopt);
}

// The client learns of a text that cannot be parsed, and the requests after it are handled,
// on the same line or the next.
TEST_F(ControlFraming, InvalidTextIsAnsweredAndWhatFollowsHandled)
{
    const std::string parse_error =
        R"({ "jsonrpc": "2.0", "error": { "code": -32700, "message": "Parse error" }, "id": null})";
    ASSERT_TRUE(client.send("{\"jsonrpc\": oops}" + version_request(9)));
    EXPECT_EQ(client.read_line(), parse_error);
    EXPECT_EQ(client.read_line(), version_reply(9));
    ASSERT_TRUE(client.send("{\"jsonrpc\": [}" + version_request(10) + "\n" + version_request(11)));
    EXPECT_EQ(client.read_line(), parse_error);
    EXPECT_EQ(client.read_line(), version_reply(11));
    EXPECT_FALSE(client.wait_closed(100));
}

TEST_F(ControlFraming, HelloKeepAliveClosesSilentClient)
{
    ASSERT_TRUE(client.send("{\"jsonrpc\": \"2.0\", \"method\": \"hello\"}"));
    // About ten seconds later the service asks, and about ten more it gives up.
    EXPECT_EQ(client.read_line(13000), "{ \"jsonrpc\": \"2.0\", \"method\": \"hello\"}");
    // 13000 ms leaves about three seconds of slack over the expected ten.
    EXPECT_TRUE(client.wait_closed(13000));
    EXPECT_TRUE(service.wait_for_output("Error : Client did not respond, closing control connection\n"));
}

TEST_F(ControlFraming, AnyMessageAnswersTheHello)
{
    ASSERT_TRUE(client.send("{\"jsonrpc\": \"2.0\", \"method\": \"hello\"}"));
    EXPECT_EQ(client.read_line(13000), "{ \"jsonrpc\": \"2.0\", \"method\": \"hello\"}");
    // This gets an error reply, yet it counts as a sign of life just as a valid request would.
    ASSERT_TRUE(client.send("{\"not\": \"a request\"}"));
    EXPECT_EQ(client.read_line(),
              "{ \"jsonrpc\": \"2.0\", \"error\": { \"code\": 3, \"message\": \"Invalid request\" }, "
              "\"id\": null}");
    // The next hello comes instead of a close.
    EXPECT_EQ(client.read_line(13000), "{ \"jsonrpc\": \"2.0\", \"method\": \"hello\"}");
    EXPECT_FALSE(client.wait_closed(100));
}

} // namespace
