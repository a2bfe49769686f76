#pragma once

#include <string>

namespace vkt::agent {

// `vkt init`: downloads the Auth Server's root CA bundle over a TLS connection pinned to
// `fingerprint` and stores it as tls_root_ca.crt in the state directory.
void AgentInit(const std::string& authServer, const std::string& fingerprint);

}  // namespace vkt::agent
