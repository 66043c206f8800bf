#include "test_certs.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

pkey_ptr make_key()
{
    pkey_ptr key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("RSA key generation failed");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// issuer == nullptr makes a self-signed CA.
x509_ptr make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                   const char* san, const char* eku)
{
    x509_ptr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("testgw tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    X509* signer = issuer ? issuer : cert.get();
    add_ext(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage,
            ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer || !ca)
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    if (san)
        add_ext(cert.get(), signer, NID_subject_alt_name, san);
    if (eku)
        add_ext(cert.get(), signer, NID_ext_key_usage, eku);
    if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()))
        throw std::runtime_error("certificate signing failed");
    return cert;
}

std::string pem_of(X509* cert)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(b.get(), cert);
    char* p = nullptr;
    long n = BIO_get_mem_data(b.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

std::string pem_of(EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

testgw_pki make_pki()
{
    testgw_pki pki;
    pkey_ptr ca_key = make_key();
    x509_ptr ca = make_cert("testgw test CA", ca_key.get(), nullptr, nullptr, true, nullptr, nullptr);
    pkey_ptr gw_key = make_key();
    x509_ptr gw = make_cert("gateway.test", gw_key.get(), ca.get(), ca_key.get(), false,
                            "DNS:gateway.test,IP:127.0.0.1,IP:::1", "serverAuth");
    pkey_ptr client_key = make_key();
    x509_ptr client =
        make_cert("client-1", client_key.get(), ca.get(), ca_key.get(), false, nullptr, "clientAuth");
    pkey_ptr other_ca_key = make_key();
    x509_ptr other_ca =
        make_cert("unrelated CA", other_ca_key.get(), nullptr, nullptr, true, nullptr, nullptr);
    pkey_ptr stranger_key = make_key();
    x509_ptr stranger = make_cert("stranger", stranger_key.get(), other_ca.get(), other_ca_key.get(), false,
                                  nullptr, "clientAuth");
    pki.ca_cert = pem_of(ca.get());
    pki.gateway_cert = pem_of(gw.get());
    pki.gateway_key = pem_of(gw_key.get());
    pki.client_cert = pem_of(client.get());
    pki.client_key = pem_of(client_key.get());
    pki.stranger_cert = pem_of(stranger.get());
    pki.stranger_key = pem_of(stranger_key.get());
    return pki;
}

} // namespace

const testgw_pki& testgw_test_pki()
{
    static const testgw_pki pki = make_pki();
    return pki;
}
