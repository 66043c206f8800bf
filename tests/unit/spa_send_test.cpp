// SPA carriers: the DNS query and DTLS ClientHello layouts as a gateway parses them, the
// ClientHello extension callback, the shared pause schedule, and what start and stop do
// without a running sender.
#include "common/clock.h"
#include "common/ossl.h"
#include "spa/spa.h"
#include "spa/spa_send.h"

#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using byte_vector = std::vector<uint8_t>;

// Global because capture receives no user pointer. SetUp empties it, and tests clear it again
// before a call whose messages they check.
std::vector<std::pair<int, std::string>> logged;

void capture(int level, const char* format, va_list args)
{
    // Longer messages are cut to 1023 characters.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    logged.emplace_back(level, text);
}

const char KEY[] = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The gateway's check: AES-256-GCM with bytes 0-52 as additional data. The plaintext, or
// nothing when the tag does not verify.
std::optional<byte_vector> gateway_open(const uint8_t* message, const uint8_t* key)
{
    evp_cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    byte_vector plain(SPA_PLAINTEXT_SIZE);
    int len = 0;
    uint8_t tag[16];
    // Copied because EVP_CIPHER_CTX_ctrl takes a pointer to non-const data.
    std::memcpy(tag, message + SPA_TAG_OFFSET, sizeof tag);
    // The order is fixed by GCM: key and IV, then the additional data with a null output, then the
    // ciphertext, and the tag before the final call, which is what verifies it. The chain stops at
    // the first failure. The final call adds no bytes in GCM, so plain.data() + len may point at
    // the end of the buffer.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, message + SPA_IV_OFFSET) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, message, SPA_AAD_SIZE) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &len, message + SPA_CIPHERTEXT_OFFSET,
                                SPA_PLAINTEXT_SIZE) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
    if (!ok)
        return std::nullopt;
    return plain;
}

uint8_t hex_digit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Uppercase digits count as failures too. The failure is non-fatal, so decoding goes on with 0
    // and the later comparison is still reported.
    ADD_FAILURE() << "not a lowercase hexadecimal digit: " << c;
    return 0;
}

uint16_t be16(const uint8_t* p)
{
    // Network byte order: 0xFE, 0xFD reads as 0xFEFD.
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be24(const uint8_t* p)
{
    // Three bytes, as in DTLS handshake lengths: 0, 0, 253 reads as 253.
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

class SpaSend : public ::testing::Test {
  protected:
    void SetUp() override
    {
        logged.clear();
        ctx = spa_setup_ctx(capture, "site", SPA_SERVICE_VPND, "udp-tcp", "gw-psk", KEY);
        // A fatal failure here skips the test body, but TearDown still runs, which is why that
        // checks ctx for null.
        ASSERT_TRUE(ctx);
    }
    void TearDown() override
    {
        // Undoes a clock that a test left set, so it cannot leak into the next one.
        clock_use_real();
        if (ctx)
            spa_destroy_ctx(ctx);
    }
    byte_vector message()
    {
        const uint8_t* m = spa_psk_message(ctx, 0);
        EXPECT_TRUE(m);
        // The bytes are copied out, so building another message cannot change one a test still
        // holds. If building fails, the failure is recorded and a zeroed message of the right size
        // lets the callers go on without reading out of bounds.
        return m ? byte_vector(m, m + SPA_MESSAGE_SIZE) : byte_vector(SPA_MESSAGE_SIZE);
    }
    void expect_opens(const uint8_t* carried)
    {
        auto plain = gateway_open(carried, ctx->key);
        // Ends just this helper when the tag does not verify; the calling test goes on, already
        // marked as failed.
        ASSERT_TRUE(plain);
        // Byte 24 of the plaintext carries the service given to spa_setup_ctx. The key name
        // travels unencrypted from byte 1 and ends with a zero byte, which the string constructor
        // relies on.
        EXPECT_EQ((*plain)[24], SPA_SERVICE_VPND);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(carried + 1)), "gw-psk");
    }

    spa_ctx* ctx = nullptr;
};

TEST_F(SpaSend, DnsQueryCarriesTheMessageInFourLabels)
{
    byte_vector sent = message();
    // One byte larger than the query, to hold a marker that must survive.
    uint8_t query[SPA_DNS_QUERY_SIZE + 1];
    query[SPA_DNS_QUERY_SIZE] = 0xEE; // nothing is written past the query
    spa_build_dns_query(sent.data(), query);
    EXPECT_EQ(query[SPA_DNS_QUERY_SIZE], 0xEE);

    // The 12-byte DNS header: ID 0xFAFA, the flags word, one question and no records in the other
    // three sections.
    EXPECT_EQ(byte_vector(query, query + 12), (byte_vector{0xFA, 0xFA, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    std::string digits;
    size_t at = 12;
    std::vector<size_t> lengths;
    while (query[at] != 0 && at < SPA_DNS_QUERY_SIZE) {
        size_t length = query[at];
        lengths.push_back(length);
        // Each label starts with an x that counts towards its length but is no digit, so a label
        // of 63 carries 62 digits.
        EXPECT_EQ(query[at + 1], 'x');
        digits.append(reinterpret_cast<const char*>(query + at + 2), length - 1);
        at += 1 + length;
    }
    // 63 is the longest label DNS allows. The four lengths add up to 192; less four x characters
    // that leaves 188 digits, two for each of the 94 message bytes. With the 12-byte header and
    // four length bytes, the name ends at 12 + 4 + 192 = 208.
    EXPECT_EQ(lengths, (std::vector<size_t>{63, 63, 63, 3}));
    ASSERT_EQ(at, 208u);
    // The zero byte that ends the name, then type 1 and class 1.
    EXPECT_EQ(byte_vector(query + 208, query + SPA_DNS_QUERY_SIZE), (byte_vector{0, 0, 1, 0, 1}));

    // Fatal, because the loop below reads digits in pairs and would run past the end of an odd
    // count.
    ASSERT_EQ(digits.size(), 2 * SPA_MESSAGE_SIZE);
    byte_vector decoded;
    for (size_t i = 0; i < digits.size(); i += 2)
        decoded.push_back(static_cast<uint8_t>(hex_digit(digits[i]) << 4 | hex_digit(digits[i + 1])));
    EXPECT_EQ(decoded, sent);
    expect_opens(decoded.data());
}

TEST_F(SpaSend, DtlsHelloIsAClientHelloEndingWithTheMessage)
{
    byte_vector sent = message();
    uint8_t hello[SPA_DTLS_HELLO_SIZE];
    spa_build_dtls_hello(sent.data(), hello);

    // Record header of 13 bytes: type 22 is handshake and 0xFEFD is DTLS 1.2. The length 265
    // covers the rest of the 278-byte datagram.
    EXPECT_EQ(hello[0], 22);
    EXPECT_EQ(be16(hello + 1), 0xFEFD);
    EXPECT_EQ(byte_vector(hello + 3, hello + 11), byte_vector(8, 0)); // epoch, sequence
    EXPECT_EQ(be16(hello + 11), 265);
    EXPECT_EQ(be16(hello + 11), SPA_DTLS_HELLO_SIZE - 13);
    // Handshake header of 12 bytes: type 1 is ClientHello. The body is 265 - 12 = 253 bytes, and
    // with fragment offset 0 and a fragment length equal to the full length the message is
    // unfragmented.
    EXPECT_EQ(hello[13], 1);
    EXPECT_EQ(be24(hello + 14), 253u);
    EXPECT_EQ(be16(hello + 17), 0);
    EXPECT_EQ(be24(hello + 19), 0u);
    EXPECT_EQ(be24(hello + 22), 253u);
    EXPECT_EQ(be16(hello + 25), 0xFEFD);
    EXPECT_EQ(hello[59], 0); // session id
    EXPECT_EQ(hello[60], 0); // cookie
    // A length of 4 bytes, then two cipher suites.
    EXPECT_EQ(byte_vector(hello + 61, hello + 67), (byte_vector{0, 4, 0xC0, 0x30, 0x00, 0xFF}));
    // One compression method, the null one.
    EXPECT_EQ(byte_vector(hello + 67, hello + 69), (byte_vector{1, 0}));
    // The extensions start at 71, and 71 + 207 = 278 is the end of the datagram.
    ASSERT_EQ(be16(hello + 69), 207);

    // The extensions walk exactly to the end of the datagram, extension 67 last.
    struct extension {
        uint16_t type;
        byte_vector body;
        // Lets the whole list be compared at once, order included.
        bool operator==(const extension&) const = default;
    };
    std::vector<extension> extensions;
    size_t at = 71;
    while (at + 4 <= SPA_DTLS_HELLO_SIZE) {
        size_t length = be16(hello + at + 2);
        // Checked before the body is copied, since a wrong length would make the copy read past
        // the array.
        ASSERT_LE(at + 4 + length, SPA_DTLS_HELLO_SIZE);
        extensions.push_back({be16(hello + at), byte_vector(hello + at + 4, hello + at + 4 + length)});
        at += 4 + length;
    }
    EXPECT_EQ(at, SPA_DTLS_HELLO_SIZE);
    // The list length in bytes: 25 groups of two bytes each. Their order is part of the expected
    // layout.
    byte_vector groups{0, 50};
    for (uint8_t g :
         {14, 13, 25, 11, 12, 24, 9, 10, 22, 23, 8, 6, 7, 20, 21, 4, 5, 18, 19, 1, 2, 3, 15, 16, 17})
        groups.insert(groups.end(), {0, g});
    // 30 bytes are 5 hashes times 3 signatures at two bytes a pair, from {6, 1} down to {2, 3}.
    byte_vector signatures{0, 30};
    for (uint8_t hash = 6; hash >= 2; --hash)
        for (uint8_t signature = 1; signature <= 3; ++signature)
            signatures.insert(signatures.end(), {hash, signature});
    std::vector<extension> expected{
        {0x000B, {3, 0, 1, 2}}, {0x000A, groups}, {0x0023, {}},
        {0x000D, signatures},   {0x000F, {1}},    {67, sent},
    };
    EXPECT_EQ(extensions, expected);
    // Header of the last extension: type 67 and length 94. The message therefore starts at 184 and
    // ends at 184 + 94 = 278.
    EXPECT_EQ(byte_vector(hello + 180, hello + 184), (byte_vector{0x00, 0x43, 0x00, 0x5E}));
    expect_opens(hello + 184);

    // Only the message changes from one datagram to the next.
    byte_vector next = message();
    uint8_t hello2[SPA_DTLS_HELLO_SIZE];
    spa_build_dtls_hello(next.data(), hello2);
    // The compared range includes the 32-byte random at offset 27, so that is the same in both
    // datagrams too.
    EXPECT_EQ(std::memcmp(hello, hello2, 184), 0);
    EXPECT_NE(std::memcmp(hello + 184, hello2 + 184, SPA_MESSAGE_SIZE), 0);
}

TEST_F(SpaSend, ExtensionCallbackAddsOnlyExtension67)
{
    ssl_ctx_ptr tls(SSL_CTX_new(TLS_client_method()));
    ssl_ptr ssl(SSL_new(tls.get()));
    ASSERT_TRUE(ssl);

    // An alert of -7 is the value set before the call, so expecting it means the callback left the
    // alert alone.
    struct callback_case {
        const char* what;
        unsigned int type;
        bool with_ctx;
        bool clock_broken;
        int result;
        int alert;
    };
    const callback_case cases[] = {
        {"without a context", 67, false, false, 0, -7},
        {"another extension", 66, true, false, 0, -7},
        {"extension 67", 67, true, false, 1, -7},
        {"message cannot be built", 67, true, true, -1, 40},
    };
    for (const callback_case& c : cases) {
        // The callback finds its context in ex data slot 1 of the connection; null there means
        // there is nothing to add.
        SSL_set_ex_data(ssl.get(), 1, c.with_ctx ? ctx : nullptr);
        // A wall clock before 1970 makes building the message fail, which must abort the handshake
        // with -1 and alert 40, handshake_failure.
        if (c.clock_broken)
            clock_set_wall_us(-5000000);
        logged.clear();
        const unsigned char* out = nullptr;
        // An arbitrary marker, which shows that the length is written only when the extension is
        // added.
        size_t length = 12345;
        int alert = -7;
        int result = spa_ext_add_cb(ssl.get(), c.type, &out, &length, &alert, nullptr);
        // Restored before the checks, so the next case starts with the real clock.
        clock_use_real();
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(alert, c.alert) << c.what;
        if (result != 1) {
            EXPECT_EQ(out, nullptr) << c.what;
            EXPECT_EQ(length, 12345u) << c.what;
        }
        // Nothing is logged when the extension does not apply. Both other results must log the
        // callback's entry at level 3 first.
        if (result == 0)
            EXPECT_TRUE(logged.empty()) << c.what;
        else
            EXPECT_EQ(logged.front(), std::make_pair(3, std::string("[site] spa_ext_add_cb()"))) << c.what;
        if (result == 1) {
            ASSERT_EQ(length, SPA_MESSAGE_SIZE);
            // Built in the loop thread's own storage, never the sender's.
            EXPECT_EQ(out, ctx->messages[1]);
            expect_opens(out);
        }
    }
}

size_t open_descriptors()
{
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    // Counts the entries for the directory itself, its parent and the descriptor opendir uses.
    // They add the same amount each time, so two results can be compared with each other but are
    // not exact counts.
    while (dir && readdir(dir))
        ++count;
    if (dir)
        closedir(dir);
    return count;
}

TEST_F(SpaSend, StartWithoutAnAddressAndStopWithoutAStartDoNothing)
{
    size_t descriptors = open_descriptors();
    // None of these is a plain numeric address: a host name, an incomplete IPv4 address, an IPv6
    // address with an empty scope, an empty string and an address with a port.
    for (const char* address : {"gateway.example", "10.0.0", "fe80::1%", "", "127.0.0.1:53"}) {
        logged.clear();
        EXPECT_FALSE(spa_udp_start(ctx, address, false)) << address;
        EXPECT_EQ(logged,
                  (std::vector<std::pair<int, std::string>>{
                      {0, std::string("[site] spa_start(): inet_pton() failed for IP: ") + address}}));
        // A failed start must leave the flag clear, as if it had never been called.
        EXPECT_EQ(ctx->sender_running.load(), 0);
    }
    // Catches a socket left open on any of the failed starts.
    EXPECT_EQ(open_descriptors(), descriptors);

    logged.clear();
    spa_udp_stop(ctx);
    // Stopping twice must be as harmless as stopping once when no sender runs.
    spa_udp_stop(ctx);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(ctx->sockets[0], -1);
    EXPECT_EQ(ctx->sockets[1], -1);
}

TEST(SpaSendDeathTest, NullContextStopsTheProcess)
{
    // The call runs in a child process, whose error output must contain the text. The suite name
    // ends in DeathTest, which makes GoogleTest run it ahead of the other suites.
    EXPECT_DEATH(spa_udp_start(nullptr, "127.0.0.1", false), "spa_ctx");
    EXPECT_DEATH(spa_udp_stop(nullptr), "spa_ctx");
}

// The pause with a sleeper that only records, so the schedule shows without waiting.
struct fake_sleep {
    // Static because the sleeper is installed as a plain function, with no object to carry state.
    static inline std::vector<unsigned int> steps;
    static inline spa_ctx* stop_ctx = nullptr;
    static inline size_t stop_after = 0;
    static void sleep(unsigned int ms)
    {
        steps.push_back(ms);
        // Clears the flag during the given step, as a stop arriving in the middle of a pause
        // would. The count restarts whenever steps is cleared.
        if (stop_ctx && steps.size() == stop_after)
            stop_ctx->sender_running.store(0);
    }
};

class SpaPause : public SpaSend {
  protected:
    void SetUp() override
    {
        SpaSend::SetUp();
        // The interval is shared beyond the context, so it is saved here and put back in TearDown
        // for later tests.
        saved_interval = spa_send_interval_ms();
        spa_set_sleep_for_testing(fake_sleep::sleep);
        fake_sleep::steps.clear();
        fake_sleep::stop_ctx = nullptr;
        ctx->sender_running.store(1); // as the sender thread sees it; no thread runs
    }
    void TearDown() override
    {
        // Cleared before the context is destroyed, since no thread stands behind the flag.
        ctx->sender_running.store(0);
        spa_set_sleep_for_testing(nullptr);
        spa_set_send_interval_for_testing(saved_interval);
        SpaSend::TearDown();
    }
    unsigned int pause()
    {
        // Cleared first, so that the total covers this pause alone.
        fake_sleep::steps.clear();
        spa_udp_pause(ctx);
        unsigned int total = 0;
        for (unsigned int step : fake_sleep::steps) {
            // A pause is slept in slices of 10 ms, 80 of them for 800 ms, so that a stop is
            // noticed between slices.
            EXPECT_EQ(step, 10u);
            total += step;
        }
        return total;
    }
    uint32_t saved_interval = 0;
};

TEST_F(SpaPause, DoublesFromOneHundredToEightHundred)
{
    spa_set_send_interval_for_testing(100);
    std::vector<unsigned int> pauses;
    for (int round = 0; round < 6; ++round)
        pauses.push_back(pause());
    // The current interval is slept first and doubled afterwards for the next round: 100 is slept,
    // then 200 is stored. Doubling stops at 800.
    EXPECT_EQ(pauses, (std::vector<unsigned int>{100, 200, 400, 800, 800, 800}));
    EXPECT_EQ(spa_send_interval_ms(), 800u);
}

TEST_F(SpaPause, LaterSenderContinuesFromTheSharedValue)
{
    struct interval_case {
        uint32_t before;
        unsigned int slept;
        uint32_t after;
    };
    // The starting value stands for what an earlier sender left behind. 500 would double to 1000
    // and is capped at 800.
    for (interval_case c :
         {interval_case{200, 200, 400}, {400, 400, 800}, {500, 500, 800}, {800, 800, 800}}) {
        spa_set_send_interval_for_testing(c.before);
        EXPECT_EQ(pause(), c.slept) << c.before;
        EXPECT_EQ(spa_send_interval_ms(), c.after) << c.before;
    }
}

TEST_F(SpaPause, StopEndsThePauseAtTheNextStep)
{
    spa_set_send_interval_for_testing(800);
    fake_sleep::stop_ctx = ctx;
    fake_sleep::stop_after = 3;
    // The flag is cleared in the third slice, so 3 x 10 ms are slept of the 800.
    EXPECT_EQ(pause(), 30u);
    EXPECT_EQ(pause(), 0u); // stopped before it began: no sleeping at all
}

} // namespace
