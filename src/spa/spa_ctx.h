// The per-connection SPA context. Owned by one vpn_conn, which destroys it on release.
#pragma once

#include <cstdarg>
#include <cstdint>

struct spa_ctx;

using spa_log_fn = void (*)(int level, const char* format, va_list args);

// A new context for site `name`, or null when the settings are not valid. `mode` is "tcp"
// or "udp-tcp" (hybrid: UDP senders beside the TLS extension).
spa_ctx* spa_setup_ctx(spa_log_fn log, const char* name, uint8_t service, const char* mode,
                       const char* psk_name, const char* key_text);

bool spa_is_hybrid(const spa_ctx* ctx);

// Wipes and frees the context; its sender must have been stopped.
void spa_destroy_ctx(spa_ctx* ctx);
