#pragma once

#include <string>

namespace vkt::agent {

// `vkt login` for a user: obtains an auth token (given, or by the browser login), downloads the
// user's certificates for fresh keys and remembers the Auth Server in config.json.
void UserLogin(const std::string& authServer, const std::string& workDir, const std::string& token,
               const std::string& user, bool rsaCert, bool noRedirect, bool encryptKey,
               bool noAuth);

}  // namespace vkt::agent
