#pragma once
// User authentication (RFC 4252) by public key, before the connection's reader thread starts.

#include "base/result.h"
#include "config.h"
#include "internal/transport.h"

namespace vkt::ssh {

// Asks for the ssh-userauth service, then tries the signers in order until the server accepts
// one; banners go to the config's callback.
Status Authenticate(Transport& transport, const ClientConfig& config);

}  // namespace vkt::ssh
