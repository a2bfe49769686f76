#pragma once

#include <string>

#include "base/result.h"
#include "common/reporter.h"

namespace vkt::agent {

// `vkt login` for a user: obtains an auth token (given, or by the browser login), downloads the
// user's certificates for fresh keys and remembers the Auth Server in config.json.
Status UserLogin(const std::string& authServer, const std::string& workDir,
                 const std::string& token, const std::string& user, bool rsaCert, bool noRedirect,
                 bool encryptKey, bool noAuth, common::Reporter& reporter);

// The download both ways to a token end in (enrol/downloads.h), its failures told with the Auth
// Server they came from. With `noAuth` the token is empty.
Status DownloadUserCerts(const std::string& authServer, const std::string& workDir,
                         const std::string& token, const std::string& user, bool rsaCert,
                         bool encryptKey, common::Reporter& reporter);

// The browser login, which ends in DownloadUserCerts with the token the browser delivers.
Status NewLoginManager(const std::string& authServer, const std::string& workDir,
                       const std::string& user, bool rsaCert, bool noRedirect, bool encryptKey,
                       common::Reporter& reporter);

}  // namespace vkt::agent
