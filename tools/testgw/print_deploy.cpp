#include "print_deploy.h"

#include "common/ossl.h"

#include <cctype>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace testgw {

namespace {

std::string base64(const unsigned char* data, size_t size)
{
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

bio_ptr text_bio(const std::string& text)
{
    return bio_ptr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

x509_ptr read_cert(const std::string& pem)
{
    bio_ptr bio = text_bio(pem);
    return x509_ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string cert_base64(X509* cert)
{
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0)
        return "";
    std::string out = base64(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// The client's certificate and key as the service takes them: a PKCS#12 bundle under the
// shared pass phrase, with OpenSSL's current algorithms (AES-256-CBC, PBKDF2).
std::string bundle_base64(X509* cert, EVP_PKEY* key, const std::string& passphrase)
{
    pkcs12_ptr p12(
        PKCS12_create(passphrase.c_str(), "client", key, cert, nullptr, 0, 0, 0, PKCS12_DEFAULT_ITER, 0));
    if (!p12)
        return "";
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12.get(), &der);
    if (n <= 0)
        return "";
    std::string out = base64(der, static_cast<size_t>(n));
    OPENSSL_cleanse(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// Host names, IPv4 addresses and bracketed IPv6 ones, with an optional port: nothing that
// needs escaping in JSON.
bool plain_address(const std::string& address)
{
    if (address.empty() || address.size() > 255)
        return false;
    for (char c : address)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
              c == ']'))
            return false;
    return true;
}

} // namespace

std::string deploy_json(const print_deploy_request& request, std::string& error)
{
    if (!plain_address(request.address)) {
        error = "ADDRESS must be HOST or HOST:PORT (IPv6 as [ADDRESS]:PORT), not '" + request.address + "'";
        return "";
    }
    if (request.protocol != "tls" && request.protocol != "dtls" && request.protocol != "tls+dtls") {
        error = "the protocol must be tls, dtls or tls+dtls, not '" + request.protocol + "'";
        return "";
    }
    x509_ptr ca = read_cert(request.ca_pem);
    if (!ca) {
        error = "the CA file holds no PEM certificate";
        return "";
    }
    x509_ptr cert = read_cert(request.client_cert);
    if (!cert) {
        error = "the client certificate file holds no PEM certificate";
        return "";
    }
    bio_ptr key_bio = text_bio(request.client_key);
    evp_pkey_ptr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        error = "the client key file holds no unencrypted PEM private key";
        return "";
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        error = "the client key does not belong to the client certificate";
        return "";
    }
    std::string cacert = cert_base64(ca.get());
    std::string clientp12 = bundle_base64(cert.get(), key.get(), request.passphrase);
    if (cacert.empty() || clientp12.empty()) {
        error = "OpenSSL could not encode the certificates";
        return "";
    }
    std::string text = "{\n"
                       "  \"id\": \"office\",\n"
                       "  \"cacert\": \"" +
                       cacert +
                       "\",\n"
                       "  \"clientp12\": \"" +
                       clientp12 +
                       "\",\n"
                       "  \"sites\": [\n"
                       "    {\n"
                       "      \"id\": \"hq\",\n"
                       "      \"ip4\": \"100.64.0.2\",\n"
                       "      \"gateways\": [\n"
                       "        { \"id\": \"hq-gw1\", \"address\": \"" +
                       request.address + "\", \"protocol\": \"" + request.protocol +
                       "\", \"weight\": 1 }\n"
                       "      ],\n"
                       "      \"routes\": [\"10.10.0.0/16\"]\n"
                       "    }\n"
                       "  ]\n"
                       "}\n";
    OPENSSL_cleanse(clientp12.data(), clientp12.size());
    return text;
}

} // namespace testgw
