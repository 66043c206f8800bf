#include "spa/spa_ctx.h"

#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <string>

// Only what connections need until the SPA message itself exists: the name and the mode.
// Key and PSK name are not kept, so nothing secret lives here yet.
struct spa_ctx {
    spa_log_fn log = nullptr;
    std::string name;
    uint8_t service = 0;
    bool hybrid = false;
};

spa_ctx* spa_setup_ctx(spa_log_fn log, const char* name, uint8_t service, const char* mode, const char*,
                       const char*)
{
    if (!name || !mode || (std::strcmp(mode, "tcp") != 0 && std::strcmp(mode, "udp-tcp") != 0))
        return nullptr;
    auto* ctx = new spa_ctx();
    ctx->log = log;
    ctx->name = name;
    ctx->service = service;
    ctx->hybrid = std::strcmp(mode, "udp-tcp") == 0;
    return ctx;
}

bool spa_is_hybrid(const spa_ctx* ctx)
{
    return ctx && ctx->hybrid;
}

void spa_destroy_ctx(spa_ctx* ctx)
{
    if (!ctx)
        return;
    ctx->~spa_ctx();
    OPENSSL_cleanse(static_cast<void*>(ctx), sizeof *ctx);
    ::operator delete(static_cast<void*>(ctx));
}
