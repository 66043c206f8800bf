/*
 * Builds single messages that show a gateway the sender holds a shared key. spa_setup_ctx
 * validates the mode, key name and hex key and stores them in a context; spa_psk_message then
 * encrypts random bytes, the current time and the service number with AES-256-GCM into one of the
 * context's slots. The version, key name and IV travel in clear but are covered by the tag.
 * Returned messages live inside the context, so they last only until their slot is filled again or
 * spa_destroy_ctx wipes everything.
 */
#include "spa/spa.h"

#include "common/clock.h"
#include "common/ossl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <string>

namespace {

// A null context is a programming error, and not one to survive.
void require_ctx(const spa_ctx* ctx, const char* function)
{
    if (!ctx) {
        // Written straight to stderr because the log function is stored in the very context that
        // is null.
        std::fprintf(stderr, "%s: Assertion `spa_ctx' failed.\n", function);
        std::abort();
    }
}

// Two lower-case digits per byte, high half first: 0x3F gives "3f".
std::string hex(const uint8_t* bytes, size_t n)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0x0F];
    }
    return out;
}

// Takes the oldest entry off OpenSSL's error queue, so a second call describes the next error, not
// the same one.
std::string openssl_error()
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

// Bit 6 tells letters from digits in ASCII. '7' is 0x37, giving 7 + 9 * 0 = 7; 'a' is 0x61 and 'A'
// is 0x41, both giving 1 + 9 * 1 = 10. No branch is needed for upper and lower case.
uint8_t hex_value(char c)
{
    auto u = static_cast<uint8_t>(c);
    return static_cast<uint8_t>((u & 0x0F) + 9 * (u >> 6));
}

// The name is freed first, since wiping the context also wipes the pointer to it. The memory came
// from calloc with placement new, so the destructor is called by hand and followed by free, not
// delete.
void free_ctx(spa_ctx* ctx)
{
    std::free(ctx->name);
    OPENSSL_cleanse(static_cast<void*>(ctx), sizeof *ctx);
    ctx->~spa_ctx();
    std::free(ctx);
}

// Expects the version, key name and IV to be in `message` already, and adds the ciphertext and the
// tag. On failure the ciphertext and tag fields may be partly written, so the message must not be
// used.
bool encrypt(spa_ctx* ctx, const uint8_t* plaintext, uint8_t* message)
{
    const char* n = ctx->name;
    evp_cipher_ctx_ptr cipher(EVP_CIPHER_CTX_new());
    if (!cipher) {
        spa_log(ctx, 0, "[%s] spa_encrypt(): Failed to create cipher context", n);
        return false;
    }
    spa_log(ctx, 3,
            "[%s] spa_encrypt(): Initializing the encryption operation: AES256-GCM => Cipher: AES-CTR", n);
    // The IV length is not set, so GCM's default of 12 bytes applies, which matches the 12 bytes
    // the caller draws.
    if (EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, ctx->key, message + SPA_IV_OFFSET) !=
        1) {
        spa_log(ctx, 0, "[%s] spa_encrypt(): Failed to initialize the encryption operation: %s", n,
                openssl_error().c_str());
        return false;
    }
    spa_log(
        ctx, 3,
        "[%s] spa_encrypt(): Encrypting the data to get the cipher-text and generating the authentication "
        "code (tag)",
        n);
    int len = 0;
    int final_len = 0;
    // Updates with a null output only feed the authentication: version, name, then IV, an order
    // the receiver has to repeat for the tag to match. The tag can be fetched only after the final
    // step, and the chain stops at the first call that fails.
    bool ok = EVP_EncryptUpdate(cipher.get(), nullptr, &len, message, 1) == 1 &&
              EVP_EncryptUpdate(cipher.get(), nullptr, &len, message + 1, SPA_PSK_NAME_SIZE) == 1 &&
              EVP_EncryptUpdate(cipher.get(), nullptr, &len, message + SPA_IV_OFFSET, 12) == 1 &&
              EVP_EncryptUpdate(cipher.get(), message + SPA_CIPHERTEXT_OFFSET, &len, plaintext,
                                SPA_PLAINTEXT_SIZE) == 1 &&
              len == static_cast<int>(SPA_PLAINTEXT_SIZE) &&
              EVP_EncryptFinal_ex(cipher.get(), message + SPA_CIPHERTEXT_OFFSET + len, &final_len) == 1 &&
              EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, 16, message + SPA_TAG_OFFSET) == 1;
    if (!ok) {
        spa_log(ctx, 0, "[%s] spa_encrypt(): Failed to encrypt the data", n);
        return false;
    }
    return true;
}

} // namespace

// Returns null for an unknown service, mode, key name or key it cannot accept, and aborts when
// memory runs out. The strings are copied or converted, so the caller may release its own
// afterwards. The result is freed with spa_destroy_ctx.
spa_ctx* spa_setup_ctx(spa_log_fn log, const char* name, uint8_t service, const char* mode,
                       const char* psk_name, const char* key_hex)
{
    void* memory = std::calloc(1, sizeof(spa_ctx));
    if (!memory)
        std::abort();
    auto* ctx = new (memory) spa_ctx();
    ctx->log = log;
    ctx->name = strdup(name ? name : "");
    ctx->service = service;
    // Zero is a valid descriptor, so -1 marks the sockets as not open.
    ctx->sockets[0] = ctx->sockets[1] = -1;
    const char* n = ctx->name;

    // Only tested for null. Once it is set the later checks are skipped, so just the first problem
    // is logged.
    const char* failure = nullptr;
    if (service != SPA_SERVICE_VPND && service != SPA_SERVICE_NGINX) {
        spa_log(ctx, 0, "[%s] spa_setup_ctx(): Services supported are only VPND-%d and NGINX-%d", n,
                SPA_SERVICE_VPND, SPA_SERVICE_NGINX);
        free_ctx(ctx);
        return nullptr;
    }
    if (!mode) {
        spa_log(ctx, 0, "[%s] spa_setup_ctx(): L4 protocol is empty", n);
        failure = "mode";
    } else if (std::strcmp(mode, "tcp") == 0) {
        ctx->hybrid = 0;
    } else if (std::strcmp(mode, "udp-tcp") == 0) {
        ctx->hybrid = 1;
    } else {
        spa_log(ctx, 0, "[%s] spa_setup_ctx(): Unsupported L4 protocol: %s", n, mode);
        failure = "mode";
    }
    // The name must be shorter than its field, so the field in the message ends with at least one
    // zero byte. Null and overlong names share this log text.
    if (!failure && (!psk_name || std::strlen(psk_name) >= SPA_PSK_NAME_SIZE)) {
        spa_log(ctx, 0, "[%s] spa_setup_ctx(): psk's name is empty", n);
        failure = "name";
    }
    // The exact length matters: the loop below reads two characters for each key byte without
    // looking for the end of the string.
    if (!failure && (!key_hex || std::strlen(key_hex) != 2 * SPA_KEY_SIZE)) {
        spa_log(ctx, 0, "[%s] spa_setup_ctx(): aes256_key_hexstr is empty", n);
        failure = "key";
    }
    if (failure) {
        free_ctx(ctx);
        return nullptr;
    }
    std::strcpy(ctx->psk_name, psk_name);
    // Two characters per byte, the first giving the high half. Non-hex characters are not
    // rejected: they give some value, as the gateways' own parser does.
    for (size_t i = 0; i < SPA_KEY_SIZE; ++i)
        ctx->key[i] =
            static_cast<uint8_t>((hex_value(key_hex[2 * i]) << 4) | (hex_value(key_hex[2 * i + 1]) & 0x0F));
    return ctx;
}

// Each call draws new random bytes and a new IV, so filling a slot again gives a different message
// even within the same second. Null means a slot out of range, or a failure of the random source,
// the clock or the encryption; the slot's earlier content may be overwritten by then.
const uint8_t* spa_psk_message(spa_ctx* ctx, int slot)
{
    require_ctx(ctx, "spa_psk_message");
    if (slot < 0 || slot >= SPA_SLOTS)
        return nullptr;
    const char* n = ctx->name;
    // Layout: bytes 0 to 15 random, 16 to 23 the time in seconds, 24 the service.
    uint8_t plaintext[SPA_PLAINTEXT_SIZE];
    spa_log(ctx, 3, "[%s] spa_init_data(): Allocating spa_data: %lu bytes", n,
            static_cast<unsigned long>(SPA_PLAINTEXT_SIZE));
    spa_log(ctx, 3, "[%s] spa_init_data(): Generating the random data which are used to avoid replay attacks",
            n);
    if (RAND_bytes(plaintext, 16) != 1) {
        spa_log(ctx, 0, "[%s] spa_init_data(): Failed to generate the random data: %s", n,
                openssl_error().c_str());
        return nullptr;
    }
    spa_log(ctx, 3, "[%s] spa_set_data(): Setting the current calendar time", n);
    int64_t now = now_s();
    if (now < 0) {
        spa_log(ctx, 0, "[%s] spa_init_data(): Failed to get current calendar time", n);
        OPENSSL_cleanse(plaintext, sizeof plaintext);
        return nullptr;
    }
    // Most significant byte first, whatever the host's order. For 1700000000, which is 0x6553F100,
    // the eight bytes are 00 00 00 00 65 53 F1 00.
    for (int i = 0; i < 8; ++i)
        plaintext[16 + i] = static_cast<uint8_t>(static_cast<uint64_t>(now) >> (56 - 8 * i));
    spa_log(ctx, 3, "[%s] spa_init_data(): Setting the service to access: %#.2hhx", n, ctx->service);
    plaintext[24] = ctx->service;
    spa_log(ctx, 3, "[%s] spa_init_data(): Plain-text of spa_data: %s", n,
            hex(plaintext, sizeof plaintext).c_str());

    uint8_t* message = ctx->messages[slot];
    spa_log(ctx, 3, "[%s] spa_encrypt(): Allocating spa_data: %lu bytes", n,
            static_cast<unsigned long>(SPA_PLAINTEXT_SIZE));
    spa_log(ctx, 3, "[%s] spa_encrypt(): Setting the protocol's version: %#.2hhx", n,
            static_cast<unsigned char>(1));
    message[0] = 0x01;
    spa_log(ctx, 3, "[%s] spa_encrypt(): Setting the psk's name: \"%s\"", n, ctx->psk_name);
    // The whole field is authenticated, not just the name's characters, so the rest must hold a
    // fixed value.
    std::memset(message + 1, 0, SPA_PSK_NAME_SIZE);
    std::memcpy(message + 1, ctx->psk_name, std::strlen(ctx->psk_name));
    spa_log(ctx, 3, "[%s] spa_encrypt(): Generating the random 96-bit IV", n);
    // GCM loses its protection when an IV repeats under one key, so a new one is drawn for each
    // message.
    if (RAND_bytes(message + SPA_IV_OFFSET, 12) != 1) {
        spa_log(ctx, 0, "[%s] spa_encrypt(): Failed to generate the IV: %s", n, openssl_error().c_str());
        OPENSSL_cleanse(plaintext, sizeof plaintext);
        return nullptr;
    }
    bool ok = encrypt(ctx, plaintext, message);
    // The outcome is kept in `ok` so that the plaintext is wiped on success and failure alike.
    OPENSSL_cleanse(plaintext, sizeof plaintext);
    if (!ok)
        return nullptr;
    spa_log(ctx, 3, "[%s] spa_encrypt(): Cipher-text of spa_data: %s", n,
            hex(message + SPA_CIPHERTEXT_OFFSET, SPA_PLAINTEXT_SIZE).c_str());
    return message;
}

bool spa_is_hybrid(const spa_ctx* ctx)
{
    require_ctx(ctx, "spa_is_hybrid");
    return ctx->hybrid != 0;
}

// For callers that have only the mode text and no context. It must agree with the mode strings in
// spa_setup_ctx; null and unknown modes give false.
bool spa_mode_is_hybrid(const char* mode)
{
    return mode && std::strcmp(mode, "udp-tcp") == 0;
}

// Pointers returned by spa_psk_message point into the context and must not be used after this.
void spa_destroy_ctx(spa_ctx* ctx)
{
    require_ctx(ctx, "spa_destroy_ctx");
    free_ctx(ctx);
}

void spa_log(const spa_ctx* ctx, int level, const char* format, ...)
{
    require_ctx(ctx, "spa_log");
    // A context without a log function drops its messages. Callers still build the arguments, such
    // as the hex dumps, before this test.
    if (!ctx->log)
        return;
    va_list args;
    va_start(args, format);
    ctx->log(level, format, args);
    va_end(args);
}
