#pragma once

#include <string>

#include "enrol/downloads.h"

namespace vkt::agent {

// `vkt login` for a user: obtains an auth token (given, or by the browser login), downloads the
// user's certificates for fresh keys and remembers the Auth Server in config.json.
void UserLogin(const std::string& authServer, const std::string& workDir, const std::string& token,
               const std::string& user, bool rsaCert, bool noRedirect, bool encryptKey,
               bool noAuth);

// The download both ways to a token end in (enrol/downloads.h).
using enrol::DownloadUserCerts;

// The browser login, which ends in DownloadUserCerts with the token the browser delivers.
void NewLoginManager(const std::string& authServer, const std::string& workDir,
                     const std::string& user, bool rsaCert, bool noRedirect, bool encryptKey);

}  // namespace vkt::agent
