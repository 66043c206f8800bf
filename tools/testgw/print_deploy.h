// The deployment a client needs to reach this gateway: testgw --print-deploy.
#pragma once

#include <string>

namespace testgw {

// The pass phrase the service takes for a client bundle unless CORVANE_PKCS12_PASSPHRASE
// says otherwise.
inline constexpr const char* DEFAULT_PKCS12_PASSPHRASE = "Mirbel Portal Keyring";

struct print_deploy_request {
    std::string address;     // the gateway as the client reaches it: HOST or HOST:PORT
    std::string protocol;    // "tls", "dtls" or "tls+dtls"
    std::string ca_pem;      // the CA that signed the gateway's and the client's certificates
    std::string client_cert; // PEM
    std::string client_key;  // PEM
    std::string passphrase;  // for the PKCS#12 bundle
};

// A deploy file for one site behind the gateway, laid out as examples/deploy-minimal.json
// with "cacert" and "clientp12" filled in; empty with the reason in `error`.
std::string deploy_json(const print_deploy_request& request, std::string& error);

} // namespace testgw
