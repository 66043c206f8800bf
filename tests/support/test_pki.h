// Certificates, keys and PKCS#12 bundles made at test time, so no test key material is
// ever committed.
//
// Usage:
//     const test_pki& pki = test_pki::shared();      // generated once per process
//     std::string ca_b64 = pki.cacert_base64();        // "cacert" of a deploy request
//     std::string p12_b64 = pki.clientp12_base64();    // "clientp12", default pass phrase
//     // Gateway side: pki.gateway.cert / pki.gateway.key, trust anchor pki.ca.cert.
//
// All keys are RSA 2048 (the tunnel's cipher suite needs RSA). The gateway certificate
// carries the DNS name TEST_GATEWAY_HOST and the IP address TEST_GATEWAY_IP as subject
// alternative names. `other_ca` is an unrelated CA and `foreign_client` a client
// certificate signed by it, for "wrong CA" cases.
//
// Functions return empty handles or texts only on OpenSSL failures, which tests treat as
// fatal. Everything here may be used from any thread once shared() has returned.
#pragma once

#include "common/ossl.h"

#include <string>

inline constexpr const char* TEST_GATEWAY_HOST = "gw.test.example";
inline constexpr const char* TEST_GATEWAY_IP = "127.0.0.1";
inline constexpr const char* TEST_PKCS12_PASSPHRASE = "Mirbel Portal Keyring";

struct test_identity {
    x509_ptr cert;
    evp_pkey_ptr key;
};

// Which algorithms protect a PKCS#12 bundle: current ones (AES-256-CBC, PBKDF2, SHA-256
// MAC) or the legacy ones (RC2-40 for the certificates, 3DES for the key, SHA-1 MAC), the
// latter needing OpenSSL's "legacy" provider, which make_pkcs12 loads when asked.
enum class pkcs12_kind { aes, legacy };

// A self-signed CA certificate valid from yesterday for ten years.
test_identity make_test_ca(const std::string& common_name);

// A certificate signed by `ca`. `dns_name` and `ip` become subject alternative names when
// non-empty; `server` selects serverAuth or clientAuth extended key usage.
test_identity make_test_leaf(const test_identity& ca, const std::string& common_name,
                             const std::string& dns_name, const std::string& ip, bool server);

// DER bytes of a PKCS#12 bundle of `id` (key and certificate) under `passphrase`.
std::string make_pkcs12(const test_identity& id, const std::string& passphrase, pkcs12_kind kind);

std::string cert_der(X509* cert);
std::string cert_pem(X509* cert);
std::string key_pem(EVP_PKEY* key);                  // unencrypted PKCS#8
std::string base64_encode(const std::string& bytes); // one line, no line breaks
std::string random_key_hex();                        // 32 random bytes as 64 hex digits

struct test_pki {
    test_identity ca;
    test_identity gateway;        // signed by ca; SANs TEST_GATEWAY_HOST and TEST_GATEWAY_IP
    test_identity client;         // signed by ca
    test_identity other_ca;       // unrelated CA
    test_identity foreign_client; // signed by other_ca

    static const test_pki& shared();

    std::string cacert_base64() const { return base64_encode(cert_der(ca.cert.get())); }
    std::string clientp12_base64(pkcs12_kind kind = pkcs12_kind::aes,
                                 const std::string& passphrase = TEST_PKCS12_PASSPHRASE) const
    {
        return base64_encode(make_pkcs12(client, passphrase, kind));
    }
};
