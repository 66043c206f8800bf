#include "common/decimal.h"
#include "common/json_escape.h"
#include "common/uv_error.h"
#include "log/log.h"
#include "platform/run_command.h"
#include "service/stop_signals.h"
#include "support/temp_dir.h"

#include <cjson/cJSON.h>
#include <cwchar>
#include <gtest/gtest.h>
#include <locale.h>
#include <pthread.h>
#include <uv.h>

namespace {

// Strict UTF-8 as the client's decoder sees it, checked against the C library's own
// decoder (surrogates and code points above U+10FFFF refused by hand).
bool utf8_valid(const std::string& text)
{
    std::mbstate_t state{};
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!utf8)
        return false;
    locale_t old = uselocale(utf8);
    bool ok = true;
    for (size_t i = 0; i < text.size() && ok;) {
        wchar_t wc = 0;
        size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        ok = n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2) &&
             !(wc >= 0xD800 && wc <= 0xDFFF) && wc <= 0x10FFFF;
        i += n == 0 ? 1 : n;
    }
    uselocale(old);
    freelocale(utf8);
    return ok;
}

TEST(JsonEscape, EveryTextBecomesAValidJsonString)
{
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"site-1", "site-1"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"tab\tnew\nline\r", "tab\\tnew\\nline\\r"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xf0\x9f\x94\x92 \xe2\x82\xac \xf4\x8f\xbf\xbf", "\xf0\x9f\x94\x92 \xe2\x82\xac \xf4\x8f\xbf\xbf"},
        // Bytes that are no UTF-8 become U+FFFD, one for each byte.
        {"caf\xe9", "caf\xef\xbf\xbd"},                                           // Latin-1
        {"\x80x", "\xef\xbf\xbdx"},                                               // stray continuation
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                 // overlong "/"
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                 // surrogate U+D800
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // above U+10FFFF
        {"end\xe2\x82", "end\xef\xbf\xbd\xef\xbf\xbd"},                           // cut short
    };
    for (const auto& c : cases) {
        std::string escaped = json_escape(c.in);
        EXPECT_EQ(escaped, c.out);
        EXPECT_TRUE(utf8_valid(escaped)) << escaped;
        std::string doc = "{\"id\": \"" + escaped + "\"}";
        cJSON* parsed = cJSON_Parse(doc.c_str());
        ASSERT_NE(parsed, nullptr) << doc;
        cJSON_Delete(parsed);
    }
}

TEST(RunCommand, ArgumentsArriveExactlyAndStatusDecides)
{
    log_open(0, "", 0);
    std::string out;
    // printf repeats its format for each argument, so every "|" marks where one argument ended. A
    // shell in between would have split "a b", stripped the quotes and run the substitution.
    EXPECT_TRUE(run_command_output({"printf", "%s|", "a b", "'c'", "$(touch /tmp/x)", ";d"}, out));
    EXPECT_EQ(out, "a b|'c'|$(touch /tmp/x)|;d|");
    EXPECT_TRUE(run_command({"true"}));
    EXPECT_FALSE(run_command({"false"}));
    EXPECT_FALSE(run_command({"/nonexistent/program"}));
    EXPECT_FALSE(run_command({}));
    log_close();
}

TEST(RunCommand, LogsTheCommandBeforeRunning)
{
    temp_dir dir;
    log_open(2, dir.file("log"), 0);
    run_command({"true", "x", "y"});
    // The log is still open here, so its lines must be flushed before the file is read.
    log_flush();
    EXPECT_NE(read_file(dir.file("log")).find("Info : Running 'true x y'\n"), std::string::npos);
    log_close();
}

// The service blocks its stop signals in every thread and ignores SIGPIPE, and a program
// keeps both across exec: a helper script it starts must still end on each of them.
TEST(RunCommand, ProgramsEndOnTheSignalsTheServiceHoldsBack)
{
    log_open(0, "", 0);
    sigset_t old_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &old_mask);
    auto old_pipe = signal(SIGPIPE, SIG_DFL);
    stop_signals_block();
    for (const char* name : {"TERM", "INT", "PIPE"}) {
        SCOPED_TRACE(name);
        std::string out;
        EXPECT_EQ(run_command_status({"sh", "-c", std::string("kill -") + name + " $$; echo survived"}, &out),
                  -1);
        EXPECT_EQ(out, "");
    }
    signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    log_close();
}

int recorded_status = 0;
command_args recorded;

int record(const command_args& argv, std::string& out)
{
    recorded = argv;
    out = "fake output";
    return recorded_status;
}

TEST(RunCommand, TestsCanReplaceTheRunner)
{
    log_open(0, "", 0);
    command_runner_set(record);
    std::string out;
    recorded_status = 0;
    EXPECT_TRUE(run_command_output({"ip", "link"}, out));
    EXPECT_EQ(recorded, (command_args{"ip", "link"}));
    EXPECT_EQ(out, "fake output");
    recorded_status = 2;
    EXPECT_FALSE(run_command({"ip"}));
    // Without this the fake would stay in place for later tests in the process.
    command_runner_set(nullptr);
    log_close();
}

TEST(UvErrorText, FallsBackToTheSystemText)
{
    EXPECT_EQ(uv_error_text(UV_ECONNRESET), "connection reset by peer");
    EXPECT_EQ(uv_error_text(-1), "operation not permitted");
    // An error number the event library has no name for.
    std::string expected = strerror(4000);
    // libuv error codes on Unix are negated system error numbers, so -4000 has to read like
    // strerror(4000).
    EXPECT_EQ(uv_error_text(-4000), expected);
}

} // namespace

namespace {

TEST(Decimal, WholeTextOfDigitsWithinThirtyTwoBits)
{
    struct {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {{"0", true, 0},
                 {"65535", true, 65535},
                 {"4294967295", true, 4294967295u},
                 {"4294967296", false, 0},
                 {"00000000000001", true, 1},
                 {"", false, 0},
                 {"12a", false, 0},
                 {"-1", false, 0},
                 {" 1", false, 0},
                 {"99999999999999999999", false, 0}};
    for (auto c : cases) {
        // No accepted row expects 7, so a parser that reports success without storing a value is
        // caught.
        uint32_t value = 7;
        EXPECT_EQ(parse_decimal_u32(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Decimal, PrefixLengthIsOneToThreeDigitsUpToTheFamilysMaximum)
{
    // The digit count is limited as well as the value: "024" reads as 24, but "0024" is refused
    // although it would also be 24.
    struct {
        const char* text;
        unsigned max;
        bool ok;
        unsigned value;
    } cases[] = {{"0", 32, true, 0},      {"32", 32, true, 32},   {"33", 32, false, 0},
                 {"128", 128, true, 128}, {"129", 128, false, 0}, {"024", 32, true, 24},
                 {"0024", 32, false, 0},  {"", 32, false, 0},     {"2x", 32, false, 0}};
    for (auto c : cases) {
        unsigned value = 7;
        EXPECT_EQ(parse_prefix_length(c.text, c.max, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

} // namespace
