/*
 * Makes RSA keys, certificate authorities, leaf certificates and PKCS#12 bundles in memory with
 * OpenSSL, and encodes them as DER, PEM or base64. A certificate starts in new_cert with its key,
 * names and dates, gains its issuer and extensions in make_test_ca or make_test_leaf, and is
 * signed last. test_pki::shared builds one common set on first use, since generating keys is slow.
 * OpenSSL failures that are detected end in fail, which throws with the library's error text.
 */
#include "support/test_pki.h"

#include <cstdlib>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace {

using pkcs12_handle = ossl_ptr<PKCS12, PKCS12_free>;
using evp_pkey_ctx_ptr = ossl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Takes the earliest error from OpenSSL's queue, which is usually the cause of those that follow
// it.
[[noreturn]] void fail(const char* what)
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string("test_pki: ") + what + ": " + text);
}

evp_pkey_ptr make_rsa_key()
{
    evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Starting from null makes the key generator allocate the key; the returned handle then owns
    // it.
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        fail("RSA key generation");
    return evp_pkey_ptr(key);
}

// Builds the extension from OpenSSL's text form. Values such as "hash" are computed from the
// certificate in the context, so its public key must be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1))
        fail("certificate extension");
    // X509_add_ext stores a copy, so this one has to be freed here.
    X509_EXTENSION_free(ext);
}

// The lock lets threads create certificates at the same time without sharing a serial number,
// which must be unique within an issuer. The first number handed out is 1001.
long next_serial()
{
    static std::mutex mutex;
    static long serial = 1000;
    std::lock_guard<std::mutex> lock(mutex);
    return ++serial;
}

x509_ptr new_cert(EVP_PKEY* key, const std::string& common_name)
{
    x509_ptr cert(X509_new());
    if (!cert)
        fail("X509_new");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial());
    // From yesterday, so a clock a little behind does not reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
    X509_set_pubkey(cert.get(), key);
    // This pointer belongs to the certificate: entries added to it change the subject directly,
    // and it must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Corvane Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

// Needed before a legacy bundle is made, because OpenSSL 3 keeps RC2 in a separate provider. The
// handles are static so that the exit handler, which cannot capture variables, can reach them.
void load_legacy_provider()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading one provider explicitly turns off the implicit default one: load both.
        static OSSL_PROVIDER* default_provider = OSSL_PROVIDER_load(nullptr, "default");
        static OSSL_PROVIDER* legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
        if (!default_provider || !legacy_provider)
            fail("loading the legacy provider");
        // Unloaded before the library's own clean-up at exit, which would leave them half freed.
        std::atexit([] {
            OSSL_PROVIDER_unload(legacy_provider);
            OSSL_PROVIDER_unload(default_provider);
        });
    });
}

// The data pointer refers to the BIO's own buffer, which has no terminator, so the bytes are
// copied by length while the BIO still exists.
std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

} // namespace

test_identity make_test_ca(const std::string& common_name)
{
    test_identity ca;
    ca.key = make_rsa_key();
    ca.cert = new_cert(ca.key.get(), common_name);
    // Naming itself as issuer makes the certificate self-signed, together with the signature by
    // its own key below.
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    add_extension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    // The signature covers the issuer and the extensions, so a change made after this point would
    // invalidate it.
    if (!X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()))
        fail("signing the CA");
    return ca;
}

test_identity make_test_leaf(const test_identity& ca, const std::string& common_name,
                             const std::string& dns_name, const std::string& ip, bool server)
{
    test_identity leaf;
    leaf.key = make_rsa_key();
    leaf.cert = new_cert(leaf.key.get(), common_name);
    // A verifier finds the issuer by name, so this must equal the CA's subject exactly.
    X509_set_issuer_name(leaf.cert.get(), X509_get_subject_name(ca.cert.get()));
    add_extension(leaf.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(leaf.cert.get(), ca.cert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    std::string san;
    if (!dns_name.empty())
        san = "DNS:" + dns_name;
    if (!ip.empty())
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty())
        add_extension(leaf.cert.get(), ca.cert.get(), NID_subject_alt_name, san.c_str());
    // Signed with the CA's key rather than the leaf's own, which is what links the leaf to that
    // CA.
    if (!X509_sign(leaf.cert.get(), ca.key.get(), EVP_sha256()))
        fail("signing a certificate");
    return leaf;
}

std::string make_pkcs12(const test_identity& id, const std::string& passphrase, pkcs12_kind kind)
{
    pkcs12_handle p12;
    if (kind == pkcs12_kind::legacy) {
        load_legacy_provider();
        // The key is encrypted with triple DES and the certificate with 40-bit RC2. A MAC count of
        // -1 leaves out the MAC, so that the next step can add one based on SHA-1 in place of the
        // default digest.
        p12.reset(PKCS12_create(passphrase.c_str(), "client", id.key.get(), id.cert.get(), nullptr,
                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC,
                                PKCS12_DEFAULT_ITER, -1, 0));
        if (p12 &&
            !PKCS12_set_mac(p12.get(), passphrase.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha1()))
            fail("PKCS12_set_mac");
    } else {
        // OpenSSL 3's defaults: AES-256-CBC with PBKDF2 and an HMAC-SHA256 MAC.
        p12.reset(PKCS12_create(passphrase.c_str(), "client", id.key.get(), id.cert.get(), nullptr, 0, 0, 0,
                                PKCS12_DEFAULT_ITER, 0));
    }
    if (!p12)
        fail("PKCS12_create");
    // With a null pointer, the encoder allocates the buffer itself; it is copied into the string
    // and then released with OpenSSL's own function.
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12.get(), &der);
    if (n <= 0)
        fail("i2d_PKCS12");
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return bytes;
}

std::string cert_der(X509* cert)
{
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0)
        fail("i2d_X509");
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return bytes;
}

std::string cert_pem(X509* cert)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert))
        fail("PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the private key is written unencrypted and can be loaded without a
    // passphrase.
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        fail("PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

std::string base64_encode(const std::string& bytes)
{
    // Every started group of 3 bytes takes 4 characters, and EVP_EncodeBlock also writes a
    // terminator. For 5 bytes that is 4 * 2 + 1 = 9, and the resize below cuts it to the 8 that
    // were encoded.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

const test_pki& test_pki::shared()
{
    // Initialising a local static is thread-safe and happens once. The object is deliberately not
    // deleted, so references to it stay valid even while other static objects are destroyed at
    // exit.
    static const test_pki* pki = [] {
        auto* p = new test_pki;
        p->ca = make_test_ca("Corvane Test CA");
        p->gateway = make_test_leaf(p->ca, TEST_GATEWAY_HOST, TEST_GATEWAY_HOST, TEST_GATEWAY_IP, true);
        p->client = make_test_leaf(p->ca, "client@test.example", "", "", false);
        // A second, unrelated authority provides a client certificate that is well formed but does
        // not chain to the first CA.
        p->other_ca = make_test_ca("Other Test CA");
        p->foreign_client = make_test_leaf(p->other_ca, "client@other.example", "", "", false);
        return p;
    }();
    return *pki;
}

// Writes the high half of each byte first, so 0x5e becomes "5e" and 32 bytes give 64 lower-case
// digits.
std::string random_key_hex()
{
    uint8_t key[32];
    RAND_bytes(key, sizeof key);
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : key) {
        hex += DIGITS[b >> 4];
        hex += DIGITS[b & 0x0F];
    }
    return hex;
}
