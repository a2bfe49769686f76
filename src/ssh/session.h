#pragma once
// Sessions (RFC 4254 section 6): the requests the server makes on a session channel. The Session
// class itself is declared in client.h.

#include <string>

#include "channel.h"
#include "wire.h"

namespace vkt::ssh {

// Records exit-status and exit-signal (section 6.10) from the rest of a CHANNEL_REQUEST in `r`;
// false for any other request.
bool TakeSessionRequest(Channel& ch, const std::string& name, Reader& r);

}  // namespace vkt::ssh
