#pragma once

#include <string>

namespace vkt::common {

// One host download: fresh keys, the request to /v1/certificates/host, the host identity file and
// the certificate and key files, replaced as one set. The caller holds the state directory's
// lock (HostLogin, across the renewal check as well). Returns the response's host identifier, or empty text when the
// download did not complete.
std::string DownloadHostCerts(const std::string& authServer, const std::string& token,
                              const std::string& domainName, const std::string& hostId,
                              bool rsaCert);

}  // namespace vkt::common
