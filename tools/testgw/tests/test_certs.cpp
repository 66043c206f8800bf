/*
 * Converts the shared test PKI's certificates and keys to PEM text on the first call and hands
 * every caller a reference to that one static copy.
 */
#include "test_certs.h"

#include "support/test_pki.h"

const testgw_pki& testgw_test_pki()
{
    // The project's test certificates, seen as the PEM texts the gateway options take.
    static const testgw_pki pki = [] {
        // Static initialization runs this once, even with concurrent first callers.
        const test_pki& shared = test_pki::shared();
        testgw_pki p;
        p.ca_cert = cert_pem(shared.ca.cert.get());
        p.gateway_cert = cert_pem(shared.gateway.cert.get());
        p.gateway_key = key_pem(shared.gateway.key.get());
        p.client_cert = cert_pem(shared.client.cert.get());
        p.client_key = key_pem(shared.client.key.get());
        p.stranger_cert = cert_pem(shared.foreign_client.cert.get());
        p.stranger_key = key_pem(shared.foreign_client.key.get());
        return p;
    }();
    return pki;
}
