#pragma once

#include <string>

#include "base/result.h"
#include "common/context.h"

namespace vkt::agent {

// `vkt init`: downloads the Auth Server's root CA bundle over a TLS connection pinned to
// `fingerprint` and stores it as tls_root_ca.crt in the state directory.
Status AgentInit(const std::string& authServer, const std::string& fingerprint,
                 const common::Context& ctx);

}  // namespace vkt::agent
