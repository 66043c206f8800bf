// Certificates for the testgw tests as PEM texts: the project's test certificates (made at
// test time, never committed): a CA, a gateway certificate it signed, a client certificate
// it signed, and a client certificate from an unrelated CA.
#pragma once

#include <string>

struct testgw_pki {
    std::string ca_cert;
    std::string gateway_cert, gateway_key;
    std::string client_cert, client_key;
    std::string stranger_cert, stranger_key; // signed by a CA the gateway does not know
};

const testgw_pki& testgw_test_pki();
