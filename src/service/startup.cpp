// The engine interface is deprecated in OpenSSL 3 but still the only way to ask for the
// rdrand engine where a build offers it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "service/startup.h"

#include "common/ossl.h"
#include "common/service_flags.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "tun/tun_loop.h"
#include "vpn/version_block.h"
#include "vpn/vpn_conn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/utsname.h>
#include <uv.h>
#include <zlib.h>

namespace {

// Set by loop_init and read by crypto_init, so loop_init has to run first for the tracing option
// to count.
bool ssl_debug = false;
bool crypto_ready = false;
BIO* debug_err = nullptr;
// Non-null only while both references from take_rdrand_engine, the one to the object and the one
// from ENGINE_init, are held.
ENGINE* rng_engine = nullptr;
OSSL_PROVIDER* fips_provider = nullptr;

void log_banner()
{
    log_write(LOG_LEVEL_INFO, "loop_init, version %s, %s, %s", SERVICE_VERSION, __DATE__, __TIME__);
    log_write(LOG_LEVEL_INFO, "Using libuv %s", uv_version_string());
    log_write(LOG_LEVEL_INFO, "Using zlib %s", zlibVersion());
    std::string distro = os_release_name("/etc/os-release");
    struct utsname u;
    if (uname(&u) == 0)
        log_write(LOG_LEVEL_INFO, "Running on: %s %s (%s)%s%s", u.sysname, u.release, u.version,
                  distro.empty() ? "" : " - ", distro.c_str());
}

// On failure the provider is unloaded again and the pointer is null, so cleanup_crypto has nothing
// to release and crypto_init carries on without FIPS.
bool enable_fips()
{
    fips_provider = OSSL_PROVIDER_load(nullptr, "fips");
    // Only a loaded provider (whose self tests passed while loading) may be required:
    // the fips property without it would make every later algorithm fetch fail.
    if (!fips_provider || !EVP_default_properties_enable_fips(nullptr, 1)) {
        if (fips_provider)
            OSSL_PROVIDER_unload(fips_provider);
        fips_provider = nullptr;
        ossl_clear_errors();
        return false;
    }
    return true;
}

// ENGINE_by_id gives a structural reference and ENGINE_init a functional one on top. Success keeps
// both for cleanup_crypto; a failure gives back just what was obtained, so a failed ENGINE_init
// skips ENGINE_finish. Without the engine, OpenSSL's own generator stays in use.
void take_rdrand_engine()
{
#ifndef OPENSSL_NO_ENGINE
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("rdrand");
    if (!e) {
        ossl_clear_errors();
        return;
    }
    if (ENGINE_init(e)) {
        if (ENGINE_set_default(e, ENGINE_METHOD_RAND)) {
            log_write(LOG_LEVEL_INFO, "Using 'rdrand' RNG");
            rng_engine = e;
            return;
        }
        ENGINE_finish(e);
    }
    ENGINE_free(e);
    ossl_clear_errors();
#endif
}

void cleanup_crypto()
{
    if (debug_err)
        BIO_free(debug_err);
    vpn_trace_close();
    debug_err = nullptr;
#ifndef OPENSSL_NO_ENGINE
    if (rng_engine) {
        // The functional reference goes before the structural one, the reverse of how they were
        // taken.
        ENGINE_finish(rng_engine);
        ENGINE_free(rng_engine);
        rng_engine = nullptr;
    }
#endif
    if (fips_provider)
        OSSL_PROVIDER_unload(fips_provider);
    fips_provider = nullptr;
    ossl_clear_errors();
}

} // namespace

// Scans for PRETTY_NAME, which ends the search; VERSION is kept only as a fallback in case no
// PRETTY_NAME follows. The '=' in the compared prefix keeps VERSION_ID from matching. The result
// is empty when the file cannot be opened or has neither key.
std::string os_release_name(const char* path)
{
    FILE* f = std::fopen(path, "r");
    if (!f)
        return {};
    std::string value;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        bool pretty = std::strncmp(line, "PRETTY_NAME=", 12) == 0;
        bool version = std::strncmp(line, "VERSION=", 8) == 0;
        if (!pretty && !version)
            continue;
        const char* v = std::strchr(line, '=');
        // Never starts from null, since both prefixes contain '='. Together with the trimming at
        // the end, VERSION="12 (x)" and its newline become 12 (x).
        while (*v == '=' || *v == ' ' || *v == '"' || *v == '\'')
            ++v;
        value.assign(v, std::min<size_t>(std::strlen(v), 255));
        if (pretty)
            break;
    }
    std::fclose(f);
    while (!value.empty() && std::strchr("\n\r\"' ", value.back()))
        value.pop_back();
    return value;
}

// The log opens first because the banner is written to it. OpenSSL is not set up here; that is
// left to crypto_init.
void loop_init(int verbosity, const std::string& log_path, uint32_t service_flags)
{
    ssl_debug = (service_flags & FLAG_SSL_DEBUG) != 0;
    log_open(verbosity, log_path, service_flags);
    log_banner();
    platform_init(service_flags);
    client_version(SERVICE_VERSION);
}

// Only the first call has an effect: a later one returns at once, even with another value of
// `fips`. FIPS comes first so that the algorithms fetched below already follow its property.
void crypto_init(bool fips)
{
    if (crypto_ready)
        return;
    crypto_ready = true;
    if (fips) {
        if (enable_fips())
            log_write(LOG_LEVEL_INFO, "FIPS mode enabled, self test passed");
        else
            log_write(LOG_LEVEL_INFO, "Failed to enable FIPS mode");
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    log_write(LOG_LEVEL_INFO,
              "This product includes software developed by the OpenSSL Project for use in the "
              "OpenSSL Toolkit. (http://www.openssl.org/)");
    log_write(LOG_LEVEL_INFO, "Using %s (0x%lx) FIPS enabled: %s", OpenSSL_version(OPENSSL_VERSION),
              static_cast<unsigned long>(OpenSSL_version_num()),
              EVP_default_properties_is_fips_enabled(nullptr) ? "yes" : "no");
    // The variable only has to exist; even an empty value skips the engine.
    if (!std::getenv("USE_VALGRIND"))
        take_rdrand_engine();
    // The bytes are thrown away: drawing them makes the generator seed itself now, after the
    // engine choice, and not at its first real use.
    unsigned char seed[64];
    RAND_bytes(seed, sizeof seed);
    OPENSSL_cleanse(seed, sizeof seed);
    if (ssl_debug) {
        // BIO_NOCLOSE leaves stderr open when cleanup_crypto frees the BIO.
        debug_err = BIO_new_fp(stderr, BIO_NOCLOSE);
        vpn_trace_open();
    }
}

bool crypto_initialised()
{
    return crypto_ready;
}

// Null unless crypto_init ran with FLAG_SSL_DEBUG set, and null again after cleanup_crypto. The
// BIO stays owned here, so callers must not free it.
BIO* crypto_debug_err()
{
    return debug_err;
}

// Runs once the tunnel loop is freed. The log closes last so that the steps before it can still
// write to it, and the OpenSSL part is skipped when crypto_init was never called.
void loop_destroy()
{
    log_write(LOG_LEVEL_INFO, "loop_destroy");
    host_addresses().clear();
    platform_shutdown();
    if (crypto_ready)
        cleanup_crypto();
    log_close();
}
