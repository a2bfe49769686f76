#pragma once
// The two certificate downloads: fresh keys, one request to the Auth Server, the checks of its
// answer, then the files replaced as one set. Failures that only end the download go to the log.

#include <string>

namespace vkt::enrol {

// One user download: the request to /v1/certificates/user with `token` (none when empty), the
// certificate and key files, config.json and the closing lines. Runs on the main thread, or on
// the browser login's waiter thread; it ends the process only through vkt::Exit and vkt::Abort.
void DownloadUserCerts(const std::string& authServer, const std::string& workDir,
                       const std::string& token, const std::string& user, bool rsaCert,
                       bool encryptKey);

// One host download: the request to /v1/certificates/host, the host identity file and the
// certificate and key files. The caller holds the state directory's lock (HostLogin, across the
// renewal check as well). Returns the response's host identifier, or empty text when the
// download did not complete.
std::string DownloadHostCerts(const std::string& authServer, const std::string& token,
                              const std::string& domainName, const std::string& hostId,
                              bool rsaCert);

}  // namespace vkt::enrol
