// First and last stages of the process: logging, banner, platform layer, crypto library.
#pragma once

#include <cstdint>
#include <openssl/bio.h>
#include <string>

void loop_init(int verbosity, const std::string& log_path, uint32_t service_flags);
void loop_destroy();

// One-time initialisation of the TLS library; `fips` asks for the FIPS provider. Called by
// the control channel on the first command that needs it. Returns whether it had already
// run.
void crypto_init(bool fips);
bool crypto_initialised();

// The error output opened with "-x" (standard error); null otherwise. Protocol tracing
// to standard output is the tunnel's (vpn_trace_open).
BIO* crypto_debug_err();

// The distribution's name from an os-release file: the first PRETTY_NAME, else the last
// VERSION. Empty when there is neither.
std::string os_release_name(const char* path);
