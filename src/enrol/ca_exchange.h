#pragma once
// One certificate exchange with the Auth Server, shared by the user and host downloads: a "GET"
// carrying the JSON request, trusting the system roots plus the stored root CA bundle.

#include <optional>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/json.h"
#include "common/log.h"
#include "ssh/openssl_ptr.h"
#include "ssh/result.h"
#include "ssh/wiped.h"

namespace vkt::enrol {

// Every certificate of a PEM bundle. An error when the file cannot be read or holds no
// parsable certificate ("invalid cert in PEM"); nullopt when it does not exist.
Result<std::optional<std::vector<X509Ptr>>> LoadTrustBundle(const std::string& path);

struct CARequest {
  std::string url;
  std::string json;
  Wiped<std::string> token;
  std::string trustBundlePath;
  // What the log entry of a request that cannot be built starts with, if anything.
  const char* buildFailurePrefix = nullptr;
};

// Sends the request and returns the body of a 200 answer. Failures that only end the download
// are logged at debug level and give nullopt. An unusable trust bundle aborts (exit status 2);
// any other status prints "Error: " with the body and exits with status 1.
std::optional<std::string> ExchangeWithCA(const CARequest& request);

// The record R of an answer's body; an empty body gives the empty record. A body that does not
// decode is logged at debug level and gives nullopt.
template <class R>
std::optional<R> DecodeAnswer(const std::string& body) {
  R record;
  if (body.empty()) return record;
  if (auto st = common::json::Decode(body, record); !st) {
    common::LogLine(common::Level::Debug, st.error());
    return std::nullopt;
  }
  return record;
}

// Replaces the files of a download as one set (ReplaceFiles). A failure is logged at debug level
// and leaves the previous files; false then. The caller holds the state directory's lock.
bool StoreFiles(const std::vector<common::FileOutput>& files);

}  // namespace vkt::enrol
