#pragma once

#include <string>

namespace vkt::agent {

// `vkt login` for a user: obtains an auth token (given, or by the browser login), downloads the
// user's certificates for fresh keys and remembers the Auth Server in config.json.
void UserLogin(const std::string& authServer, const std::string& workDir, const std::string& token,
               const std::string& user, bool rsaCert, bool noRedirect, bool encryptKey,
               bool noAuth);

// One user download: fresh keys, the request to /v1/certificates/user with `token` (none when
// empty), the files, config.json and the closing lines. Runs on the main thread, or on the
// browser login's waiter thread; it ends the process only through vkt::Exit and vkt::Abort.
void DownloadUserCerts(const std::string& authServer, const std::string& workDir,
                       const std::string& token, const std::string& user, bool rsaCert,
                       bool encryptKey);

// The browser login, which ends in DownloadUserCerts with the token the browser delivers.
void NewLoginManager(const std::string& authServer, const std::string& workDir,
                     const std::string& user, bool rsaCert, bool noRedirect, bool encryptKey);

}  // namespace vkt::agent
