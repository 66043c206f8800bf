// The generated test identities must be what the tunnel tests rely on: bundles that open
// with the pass phrase under both algorithm sets, and a gateway certificate that a client
// verifies by name and by address against the test CA only.
#include "support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

namespace {

// Checks generated certificates and PKCS#12 bundles with OpenSSL itself. The helper puts a single
// anchor in an empty store and passes no intermediate certificates, so a leaf verifies only if
// that anchor vouches for it directly. A null host or address leaves that check out, which lets a
// test look at one at a time.
bool verifies(X509* leaf, X509* anchor, const char* host, const char* ip)
{
    x509_store_ptr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), anchor);
    x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (host)
        X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (ip)
        X509_VERIFY_PARAM_set1_ip_asc(param, ip);
    // Compared with 1 because the call can also return a negative value on an error, which would
    // otherwise count as true.
    return X509_verify_cert(ctx.get()) == 1;
}

TEST(TestPki, BundlesOpenWithThePassPhraseUnderBothAlgorithmSets)
{
    const test_pki& pki = test_pki::shared();
    for (pkcs12_kind kind : {pkcs12_kind::aes, pkcs12_kind::legacy}) {
        std::string der = make_pkcs12(pki.client, TEST_PKCS12_PASSPHRASE, kind);
        // The decoder moves this pointer forward, so it gets a copy of the string's address.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        ossl_ptr<PKCS12, PKCS12_free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(p12);
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        EXPECT_EQ(PKCS12_parse(p12.get(), "wrong", &key, &cert, nullptr), 0);
        ASSERT_EQ(PKCS12_parse(p12.get(), TEST_PKCS12_PASSPHRASE, &key, &cert, nullptr), 1);
        // A successful parse hands over key and certificate, which these owners free.
        evp_pkey_ptr key_owner(key);
        x509_ptr cert_owner(cert);
        EXPECT_EQ(X509_cmp(cert, pki.client.cert.get()), 0);
        EXPECT_EQ(EVP_PKEY_eq(key, pki.client.key.get()), 1);
    }
}

TEST(TestPki, GatewayCertificateVerifiesByNameAndAddressAgainstItsCaOnly)
{
    const test_pki& pki = test_pki::shared();
    EXPECT_TRUE(verifies(pki.gateway.cert.get(), pki.ca.cert.get(), TEST_GATEWAY_HOST, nullptr));
    EXPECT_TRUE(verifies(pki.gateway.cert.get(), pki.ca.cert.get(), nullptr, TEST_GATEWAY_IP));
    EXPECT_FALSE(verifies(pki.gateway.cert.get(), pki.ca.cert.get(), "other.test.example", nullptr));
    EXPECT_FALSE(verifies(pki.gateway.cert.get(), pki.other_ca.cert.get(), TEST_GATEWAY_HOST, nullptr));
    // Shows that the other CA works as an anchor, so the refusal above is about the issuer and not
    // about a broken CA.
    EXPECT_TRUE(verifies(pki.foreign_client.cert.get(), pki.other_ca.cert.get(), nullptr, nullptr));
}

} // namespace
