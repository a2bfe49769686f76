#pragma once

#include "base/result.h"
#include "common/context.h"

namespace vkt::agent {

// `vkt logout`: removes the user's short-lived keys and certificates (enrol/user_credentials.h)
// under the state lock, one line for each file removed. Trust anchors, config.json and a host's
// credentials stay. A file that cannot be removed fails the run, after the others are gone.
Status Logout(const common::Context& ctx);

}  // namespace vkt::agent
