#pragma once
// One certificate exchange with the Auth Server, shared by the user and host downloads: a "GET"
// carrying the JSON request, trusting the system roots plus the stored root CA bundle.

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/openssl_ptr.h"
#include "common/result.h"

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

// One file a download writes, when its condition holds.
struct FileOutput {
  bool when;
  const std::string& path;
  std::string data;
  mode_t mode;
};

// Writes the files in order; the first failure is logged at debug level and stops the writing,
// leaving what came before it. False then.
bool WriteOutputs(std::initializer_list<FileOutput> outputs);

}  // namespace vkt::common
