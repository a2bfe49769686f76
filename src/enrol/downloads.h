#pragma once
// The two certificate downloads: fresh keys, one request to the Auth Server, the checks of its
// answer, then the files replaced as one set. Failures are logged and returned; what the user
// sees on the way goes through the reporter.

#include <string>

#include "base/result.h"
#include "common/context.h"

namespace vkt::enrol {

// One user download: the request to /v1/certificates/user with `token` (none when empty), the
// certificate and key files, config.json and the closing lines. Runs on the main thread, or on
// the browser login's waiter thread. Errors of kind Exit carry their own line (an answer other
// than 200, a passphrase); kind Abort is an unusable trust bundle or P-256 key.
Status DownloadUserCerts(const std::string& authServer, const std::string& token,
                         const std::string& user, bool rsaCert, bool encryptKey,
                         const common::Context& ctx);

// One host download: the request to /v1/certificates/host, the host identity file and the
// certificate and key files. The caller holds the state directory's lock (HostLogin, across the
// renewal check as well). Returns the response's host identifier.
Result<std::string> DownloadHostCerts(const std::string& authServer, const std::string& token,
                                      const std::string& domainName, const std::string& hostId,
                                      bool rsaCert, const common::Context& ctx);

}  // namespace vkt::enrol
