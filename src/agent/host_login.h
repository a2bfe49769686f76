#pragma once

#include "agent/login_options.h"
#include "base/result.h"
#include "common/context.h"

namespace vkt::agent {

// `vkt login --host`: downloads the host's long-lived certificates when renewal is due.
Status HostLogin(const LoginOptions& options, const common::Context& ctx);

}  // namespace vkt::agent
