// The version numbers the service announces to gateways.
#pragma once

// Parses the service's version text ("5.0.3-19324-release") into the numbers sent in the
// handshake.
void client_version(const char* text);
