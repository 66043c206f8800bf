// The SPA context and message: settings checks with their exact messages, and a message
// that the gateway can decrypt and check.
#include "common/clock.h"
#include "common/ossl.h"
#include "spa/spa.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// Drives the SPA context through refused and accepted settings, then builds messages and opens
// them the way a gateway would. Log lines go through capture into the shared list logged, which
// nothing empties between tests, so a test that counts or reads lines clears it first. A context
// returned by spa_setup_ctx belongs to the test and goes back through spa_destroy_ctx. The message
// test fixes the wall clock while the first message is built, so that its time bytes are known.
std::vector<std::pair<int, std::string>> logged;

void capture(int level, const char* format, va_list args)
{
    // Longer lines are cut to 1023 characters and a terminator, so an exact comparison only works
    // for texts below that length.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    logged.emplace_back(level, text);
}

// Both spell the same 32 bytes as 64 hex digits and differ only in the case of a to f.
const std::string KEY_LOWER = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string KEY_UPPER = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// The mode is a plain pointer so that a row can pass null; name and key are strings so that rows
// can build them to an exact length.
struct setup_case {
    uint8_t service;
    const char* mode;
    std::string name;
    std::string key;
    const char* error; // null: accepted
};

// The rows sit on both sides of each limit. A name may have 39 characters but not 40, since with
// its terminator it has to fit the 40 bytes at offsets 1 to 40 of the message. A key needs exactly
// 64 digits, so 63 and 65 are both refused. An empty name is accepted, and the mode is compared
// with case.
const setup_case SETUP_CASES[] = {
    {2, "tcp", std::string(39, 'n'), KEY_LOWER, nullptr},
    {2, "tcp", "", KEY_LOWER, nullptr},
    {1, "udp-tcp", "n", KEY_UPPER, nullptr},
    {3, "tcp", "n", KEY_LOWER, "[site] spa_setup_ctx(): Services supported are only VPND-2 and NGINX-1"},
    {2, nullptr, "n", KEY_LOWER, "[site] spa_setup_ctx(): L4 protocol is empty"},
    {2, "UDP-TCP", "n", KEY_LOWER, "[site] spa_setup_ctx(): Unsupported L4 protocol: UDP-TCP"},
    {2, "tcp", std::string(40, 'n'), KEY_LOWER, "[site] spa_setup_ctx(): psk's name is empty"},
    {2, "tcp", "n", KEY_LOWER.substr(1), "[site] spa_setup_ctx(): aes256_key_hexstr is empty"},
    {2, "tcp", "n", KEY_LOWER + "0", "[site] spa_setup_ctx(): aes256_key_hexstr is empty"},
};

TEST(SpaSetup, ChecksSettingsWithOneErrorMessage)
{
    for (const setup_case& c : SETUP_CASES) {
        // Without this the size check below would also count the lines of earlier rows.
        logged.clear();
        spa_ctx* ctx = spa_setup_ctx(capture, "site", c.service, c.mode, c.name.c_str(), c.key.c_str());
        if (!c.error) {
            ASSERT_TRUE(ctx) << c.name;
            EXPECT_TRUE(logged.empty());
            // The context has to give the same answer as the mode string it was made from.
            EXPECT_EQ(spa_is_hybrid(ctx), spa_mode_is_hybrid(c.mode));
            spa_destroy_ctx(ctx);
            continue;
        }
        EXPECT_FALSE(ctx);
        // Stops here when nothing was logged, because the next line reads the first entry.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], std::make_pair(0, std::string(c.error)));
    }
    // Null cannot be put in the table, whose name and key are std::string. Only the refusal is
    // checked here, not the message.
    spa_ctx* missing_name = spa_setup_ctx(capture, "site", 2, "tcp", nullptr, KEY_LOWER.c_str());
    spa_ctx* missing_key = spa_setup_ctx(capture, "site", 2, "tcp", "n", nullptr);
    EXPECT_FALSE(missing_name);
    EXPECT_FALSE(missing_key);
}

TEST(SpaSetup, UpperAndLowerCaseDigitsGiveTheSameKey)
{
    spa_ctx* lower = spa_setup_ctx(capture, "s", 2, "tcp", "n", KEY_LOWER.c_str());
    spa_ctx* upper = spa_setup_ctx(capture, "s", 2, "tcp", "n", KEY_UPPER.c_str());
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(std::memcmp(lower->key, upper->key, SPA_KEY_SIZE), 0);
    // Byte 10 comes from digits 20 and 21, "aa", so this also shows that letters are decoded to
    // their value and not merely alike in both cases.
    EXPECT_EQ(lower->key[10], 0xaa);
    spa_destroy_ctx(lower);
    spa_destroy_ctx(upper);
}

// What a gateway does with a message: decrypt with the key and bytes 0-52 as additional
// data. Returns the plaintext, or nothing when the tag does not verify.
std::optional<std::vector<uint8_t>> gateway_decrypt(const uint8_t* message, const uint8_t* key)
{
    evp_cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> plain(SPA_PLAINTEXT_SIZE);
    int len = 0;
    uint8_t tag[16];
    // Copied because EVP_CIPHER_CTX_ctrl takes a pointer to non-const data, while the message is
    // const.
    std::memcpy(tag, message + SPA_TAG_OFFSET, 16);
    // The order matters to GCM: key and IV, then the additional data (a null output marks it as
    // such), then the ciphertext, and the expected tag before the final call, which does the
    // comparison. The chain stops at the first step that fails.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, message + SPA_IV_OFFSET) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, message, SPA_AAD_SIZE) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &len, message + SPA_CIPHERTEXT_OFFSET, 25) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
    // The update step has already written plaintext before the tag is compared, so on failure the
    // buffer is dropped and not returned.
    if (!ok)
        return std::nullopt;
    return plain;
}

TEST(SpaMessage, GatewayDecryptsAndVerifies)
{
    // The clock takes microseconds. The seconds value has five different bytes, so a wrong byte
    // order or width would show in the plaintext.
    clock_set_wall_us(int64_t{0x0102030405} * 1000000);
    spa_ctx* ctx = spa_setup_ctx(capture, "site", 2, "udp-tcp", "psk-name", KEY_LOWER.c_str());
    ASSERT_TRUE(ctx);
    logged.clear();
    const uint8_t* built = spa_psk_message(ctx, 1);
    ASSERT_TRUE(built);
    // Copied so that the second call below cannot change what the first one is compared with.
    std::vector<uint8_t> first(built, built + SPA_MESSAGE_SIZE);
    // Restored before the checks below, so that a failed assertion among them does not leave later
    // tests with a fixed clock.
    clock_use_real();

    EXPECT_EQ(first[0], 0x01);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&first[1])), "psk-name");
    // The name takes bytes 1 to 8, and 9 to 40 must be zero, so nothing left over from memory is
    // sent in the unused part of the field.
    EXPECT_EQ(std::vector<uint8_t>(first.begin() + 9, first.begin() + 41), std::vector<uint8_t>(32, 0));
    auto plain = gateway_decrypt(first.data(), ctx->key);
    ASSERT_TRUE(plain);
    // After 16 bytes that vary come the seconds as eight bytes, highest first, and then the
    // service number 2 given at setup: 16 + 8 + 1 = 25.
    EXPECT_EQ(std::vector<uint8_t>(plain->begin() + 16, plain->end()),
              (std::vector<uint8_t>{0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x02}));
    EXPECT_NE(std::vector<uint8_t>(plain->begin(), plain->begin() + 16), std::vector<uint8_t>(16, 0));

    // A changed byte of the authenticated header fails the tag.
    std::vector<uint8_t> tampered = first;
    // Byte 5 is the "n" of "name", which becomes "o". It is sent in the clear, so only the tag can
    // reveal the change.
    tampered[5] ^= 1;
    EXPECT_FALSE(gateway_decrypt(tampered.data(), ctx->key));

    const uint8_t* again = spa_psk_message(ctx, 1);
    ASSERT_TRUE(again);
    std::vector<uint8_t> second(again, again + SPA_MESSAGE_SIZE);
    // The first 41 bytes depend on the settings alone and must repeat.
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 41),
              std::vector<uint8_t>(second.begin(), second.begin() + 41));
    // IV, ciphertext and tag in turn, 12, 25 and 16 bytes. The IV must be new for each message,
    // because GCM loses its protection when one is used twice with the same key.
    for (auto [from, to] : {std::pair{41, 53}, {53, 78}, {78, 94}})
        EXPECT_NE(std::vector<uint8_t>(first.begin() + from, first.begin() + to),
                  std::vector<uint8_t>(second.begin() + from, second.begin() + to))
            << from;
    auto second_plain = gateway_decrypt(second.data(), ctx->key);
    ASSERT_TRUE(second_plain);
    // The ciphertexts would differ through the IV alone, so the leading bytes are compared after
    // decryption too.
    EXPECT_NE(std::vector<uint8_t>(plain->begin(), plain->begin() + 16),
              std::vector<uint8_t>(second_plain->begin(), second_plain->begin() + 16));

    // Every step is logged at debug level, starting with the site; the key never is.
    ASSERT_FALSE(logged.empty());
    for (const auto& [level, text] : logged) {
        EXPECT_EQ(level, 3);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(text.rfind("[site] spa_", 0), 0u) << text;
        // A part of the key is enough to look for, so a line that prints only its beginning is
        // caught as well.
        EXPECT_EQ(text.find(KEY_LOWER.substr(0, 16)), std::string::npos) << text;
    }
    spa_destroy_ctx(ctx);
}

// Each statement runs in a child process, which has to die with "spa_ctx" in its error output; the
// test process itself carries on.
TEST(SpaContextDeathTest, NullContextStopsTheProcess)
{
    EXPECT_DEATH(spa_psk_message(nullptr, 0), "spa_ctx");
    EXPECT_DEATH(spa_is_hybrid(nullptr), "spa_ctx");
    EXPECT_DEATH(spa_destroy_ctx(nullptr), "spa_ctx");
    EXPECT_DEATH(spa_log(nullptr, 0, "x"), "spa_ctx");
}

} // namespace
