// Single-packet authorization: the per-connection context and the 94-byte message that
// proves knowledge of the site's pre-shared key (AES-256-GCM).
//
// A context belongs to one VPN connection. spa_setup_ctx and spa_destroy_ctx run on the
// loop thread; spa_psk_message runs on the loop thread (slot 1) and on the connection's
// SPA sender thread (slot 0), which never share a slot.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <pthread.h>

constexpr uint8_t SPA_SERVICE_NGINX = 1;
constexpr uint8_t SPA_SERVICE_VPND = 2;
constexpr size_t SPA_PSK_NAME_SIZE = 40;
constexpr size_t SPA_KEY_SIZE = 32;
constexpr size_t SPA_MESSAGE_SIZE = 94;
constexpr size_t SPA_PLAINTEXT_SIZE = 25;
constexpr size_t SPA_AAD_SIZE = 53; // version, PSK name field and IV
constexpr size_t SPA_IV_OFFSET = 41;
constexpr size_t SPA_CIPHERTEXT_OFFSET = 53;
constexpr size_t SPA_TAG_OFFSET = 78;
constexpr int SPA_SLOTS = 2;

// Levels: 0 error, 1 warning, 2 info, 3 debug.
using spa_log_fn = void (*)(int level, const char* format, va_list args);

struct spa_ctx {
    spa_log_fn log;
    char* name; // the site id; every log line starts with "[name]"
    uint8_t service;
    uint8_t hybrid; // mode "udp-tcp"
    char psk_name[SPA_PSK_NAME_SIZE];
    uint8_t key[SPA_KEY_SIZE];
    pthread_t sender_thread;
    std::atomic<uint8_t> sender_running;
    int sockets[2];
    uint8_t messages[SPA_SLOTS][SPA_MESSAGE_SIZE];
};

// A new context, or null after one level-0 message when the settings are unusable.
spa_ctx* spa_setup_ctx(spa_log_fn log, const char* name, uint8_t service, const char* mode,
                       const char* psk_name, const char* key_hex);

// Builds a fresh message (new random bytes, time and IV) into `slot` (0 or 1) and returns
// it, or null after a level-0 message.
const uint8_t* spa_psk_message(spa_ctx* ctx, int slot);

bool spa_is_hybrid(const spa_ctx* ctx);
bool spa_mode_is_hybrid(const char* mode);

// Frees the name and wipes and frees the context; its sender must have been stopped.
void spa_destroy_ctx(spa_ctx* ctx);

void spa_log(const spa_ctx* ctx, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
