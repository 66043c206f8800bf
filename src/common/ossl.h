// Owning handles for OpenSSL objects: every object the service creates lives in one of
// these, so no path can leak it.
#pragma once

#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

template <typename T, void (*Free)(T*)> struct ossl_deleter {
    void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)> using ossl_ptr = std::unique_ptr<T, ossl_deleter<T, Free>>;

inline void ossl_bio_free(BIO* b)
{
    BIO_free_all(b);
}
inline void ossl_x509_stack_free(STACK_OF(X509) * s)
{
    sk_X509_pop_free(s, X509_free);
}

using bio_ptr = ossl_ptr<BIO, ossl_bio_free>;
using x509_ptr = ossl_ptr<X509, X509_free>;
using x509_stack_ptr = ossl_ptr<STACK_OF(X509), ossl_x509_stack_free>;
using x509_store_ptr = ossl_ptr<X509_STORE, X509_STORE_free>;
using x509_store_ctx_ptr = ossl_ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using evp_pkey_ptr = ossl_ptr<EVP_PKEY, EVP_PKEY_free>;
using evp_cipher_ctx_ptr = ossl_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using pkcs12_ptr = ossl_ptr<PKCS12, PKCS12_free>;
using ssl_ctx_ptr = ossl_ptr<SSL_CTX, SSL_CTX_free>;
using ssl_ptr = ossl_ptr<SSL, SSL_free>;

// Empties the thread's error queue, as every call whose failure is then classified with
// SSL_get_error needs. Looking costs a fifth of clearing, and the data path makes such a
// call for every record.
inline void ossl_clear_errors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}
