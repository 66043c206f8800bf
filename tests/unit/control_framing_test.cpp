// How the control channel cuts the byte stream into JSON texts, fed one read at a time
// without a socket: whatever the reads look like, valid requests are answered in order, and
// a text that cannot be parsed is answered with a parse error and skipped.
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "tun/tun_loop.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Feeds streams of JSON texts to control_receive in reads of one byte, seven bytes and the whole
// stream, and compares the queued answers byte for byte. version and version_reply build a request
// and its answer from the same id, so an answer shows which request it belongs to. The fixture
// sets up one connection on a loop without a device, and replies() empties the send buffer, so
// each check sees just the answers of its own pass.
std::string version(int id)
{
    return R"({"jsonrpc":"2.0","method":"version","id":)" + std::to_string(id) + "}";
}

std::string version_reply(int id)
{
    return R"({ "jsonrpc": "2.0", "result": [ 3, "5.0.3-19324-release" ], "id": )" + std::to_string(id) +
           "}\n";
}

// The id is null because a text that does not parse yields no id to send back.
const std::string PARSE_ERROR =
    R"({ "jsonrpc": "2.0", "error": { "code": -32700, "message": "Parse error" }, "id": null})"
    "\n";
// Expected for a text that parses but is no request, such as the nested arrays below.
const std::string INVALID =
    R"({ "jsonrpc": "2.0", "error": { "code": 3, "message": "Invalid request" }, "id": null})"
    "\n";

class ControlStream : public ::testing::Test {
  protected:
    ControlStream()
    {
        log_open(LOG_LEVEL_ERROR, "", 0);
        loop.flags = FLAG_NO_DEVICE;
        loop.loop = uv_default_loop();
        loop.ops = &null_device_ops;
        conn = control_conn_new(&loop);
        loop.control_conns.push_back(conn);
    }
    ~ControlStream() override
    {
        // The connection leaves the loop's list before it is freed, so the list never holds a
        // dangling pointer.
        loop.control_conns.remove(conn);
        control_conn_free(conn);
        log_close();
    }

    // Everything queued for the client so far.
    std::string replies()
    {
        std::string out(conn->send_buffer, conn->send_length);
        // Setting the length to zero is what empties the buffer; without it the next pass would
        // see these answers again.
        conn->send_length = 0;
        return out;
    }

    tun_loop loop;
    control_conn* conn = nullptr;
};

TEST_F(ControlStream, TextsAreCutOutWhateverTheReads)
{
    // An array 1000 deep parses and fails only as a request, while 1001 levels are already a parse
    // error, so the pair pins the limit from both sides.
    const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
    const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
    struct {
        const char* name;
        std::string stream;
        std::string replies;
    } cases[] = {
        {"back to back and on lines", version(1) + version(2) + "\n " + version(3) + "\r\n",
         version_reply(1) + version_reply(2) + version_reply(3)},
        {"brackets and quotes inside strings",
         R"({"jsonrpc":"2.0","x":"}]\"{[\\","method":"version","id":4})", version_reply(4)},
        {"a complete text that does not parse, then the next at once",
         R"({"jsonrpc": oops})" + version(5) + "\n", PARSE_ERROR + version_reply(5)},
        {"a missing colon", R"({"jsonrpc":"2.0","method":"version","id" 6})" + version(7),
         PARSE_ERROR + version_reply(7)},
        {"a bracket that does not match: the rest of its line goes",
         R"({"jsonrpc":"2.0","method":"version","id":8]})" + version(9) + "\n" + version(10),
         PARSE_ERROR + version_reply(10)},
        {"a text cannot start with a closing bracket", "}\n" + version(11), PARSE_ERROR + version_reply(11)},
        {"a zero byte", std::string("{\"a\":\"x") + '\0' + "\"}\n" + version(12),
         PARSE_ERROR + version_reply(12)},
        {"a word that is not JSON", "oops " + version(13), PARSE_ERROR + version_reply(13)},
        {"a number with garbage", "12abc\n" + version(14), PARSE_ERROR + version_reply(14)},
        {"nesting the parser accepts", deep_ok + version(15), INVALID + version_reply(15)},
        {"nesting beyond it", too_deep + "\n" + version(16), PARSE_ERROR + version_reply(16)},
    };
    for (const auto& c : cases) {
        // One-byte reads split every token, and the last size delivers several texts in a single
        // read.
        for (size_t chunk : {size_t(1), size_t(7), c.stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            for (size_t at = 0; at < c.stream.size(); at += chunk)
                ASSERT_TRUE(
                    control_receive(conn, c.stream.data() + at, std::min(chunk, c.stream.size() - at)));
            EXPECT_EQ(replies(), c.replies);
            // Nothing may stay buffered, not even the line breaks after the last text.
            EXPECT_EQ(conn->receive_length, 0u);
            // Whatever the case left behind does not touch the next one.
            ASSERT_TRUE(control_receive(conn, "\n", 1));
        }
    }
}

} // namespace
