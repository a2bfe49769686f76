#pragma once

#include <string>

namespace vkt::agent {

// `vkt login --host`: downloads the host's long-lived certificates when renewal is due.
void HostLogin(const std::string& authServer, const std::string& token, const std::string& host,
               bool rsaCert);

}  // namespace vkt::agent
