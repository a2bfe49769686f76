#pragma once
// One certificate exchange with the Auth Server, shared by the user and host downloads: a "GET"
// carrying the JSON request, trusting the system roots plus the stored root CA bundle.

#include <optional>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/result.h"
#include "ssh/openssl_ptr.h"

namespace vkt::common {

// Every certificate of a PEM bundle. An error when the file cannot be read or holds no
// parsable certificate ("invalid cert in PEM"); nullopt when it does not exist.
Result<std::optional<std::vector<X509Ptr>>> LoadTrustBundle(const std::string& path);

struct CARequest {
  std::string url;
  std::string json;
  std::string token;
  std::string trustBundlePath;
  // What the log entry of a request that cannot be built starts with, if anything.
  const char* buildFailurePrefix = nullptr;
};

// Sends the request and returns the body of a 200 answer. Failures that only end the download
// are logged at debug level and give nullopt. An unusable trust bundle aborts (exit status 2);
// any other status prints "Error: " with the body and exits with status 1.
std::optional<std::string> ExchangeWithCA(const CARequest& request);

// Replaces the files of a download as one set (ReplaceFiles). A failure is logged at debug level
// and leaves the previous files; false then. The caller holds the state directory's lock.
bool StoreFiles(const std::vector<FileOutput>& files);

}  // namespace vkt::common
