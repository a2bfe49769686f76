#pragma once

#include <string>

#include "base/result.h"
#include "common/reporter.h"

namespace vkt::agent {

// `vkt login --host`: downloads the host's long-lived certificates when renewal is due.
Status HostLogin(const std::string& authServer, const std::string& token, const std::string& host,
                 bool rsaCert, common::Reporter& reporter);

}  // namespace vkt::agent
