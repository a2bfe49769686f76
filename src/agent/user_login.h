#pragma once

#include <string>

#include "agent/login_options.h"
#include "base/result.h"
#include "common/context.h"

namespace vkt::agent {

// `vkt login` for a user: obtains an auth token (given, or by the browser login), downloads the
// user's certificates for fresh keys and remembers the Auth Server in config.json.
Status UserLogin(const LoginOptions& options, const common::Context& ctx);

// The download both ways to a token end in (enrol/downloads.h) from the Auth Server
// `authServer`, its failures told with the server they came from. With noAuth the token is empty.
Status DownloadUserCerts(const std::string& authServer, const std::string& token,
                         const LoginOptions& options, const common::Context& ctx);

// The browser login, which ends in DownloadUserCerts with the token the browser delivers.
Status NewLoginManager(const std::string& authServer, const LoginOptions& options,
                       const common::Context& ctx);

}  // namespace vkt::agent
