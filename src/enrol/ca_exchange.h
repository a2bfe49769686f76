#pragma once
// One certificate exchange with the Auth Server, shared by the user and host downloads: a "GET"
// carrying the JSON request, trusting the system roots plus the stored root CA bundle.

#include <optional>
#include <string>
#include <vector>

#include "base/openssl_ptr.h"
#include "base/result.h"
#include "base/wiped.h"
#include "common/file.h"
#include "common/json.h"
#include "common/log.h"
#include "common/reporter.h"

namespace vkt::enrol {

// Every certificate of the state directory's root CA bundle. An error when the file cannot be
// read or holds no parsable certificate ("invalid cert in PEM"); nullopt when it does not exist.
Result<std::optional<std::vector<X509Ptr>>> LoadTrustBundle(const common::StatePaths& paths);

struct CARequest {
  std::string url;
  std::string json;
  Wiped<std::string> token;
  const common::StatePaths* state = nullptr;  // whose root CA bundle is trusted too
  // What the log entry of a request that cannot be built starts with, if anything.
  const char* buildFailurePrefix = nullptr;
};

// Sends the request and returns the body of a 200 answer. Failures are logged at debug level and
// returned; an unusable trust bundle is an error of kind Abort. Any other status is
// AnswerRefused.
Result<std::string> ExchangeWithCA(const CARequest& request);

// An answer other than 200: an error of kind Exit whose line is "Error: " with the body, as the
// line says all there is.
Error AnswerRefused(const std::string& body);

// The record R of an answer's body; an empty body gives the empty record. A body that does not
// decode is logged at debug level and returned as the error.
template <class R>
Result<R> DecodeAnswer(const std::string& body) {
  R record;
  if (body.empty()) return record;
  if (auto st = common::json::Decode(body, record); !st) {
    common::LogLine(common::Level::Debug, st.error());
    return Wrap("the answer is not valid: ", st.error());
  }
  return record;
}

// Replaces the files of a download as one set (ReplaceFiles). A failure is logged at debug level,
// leaves the previous files and is returned. The caller holds the state directory's lock.
Status StoreFiles(const common::StatePaths& paths, const std::vector<common::FileOutput>& files);

}  // namespace vkt::enrol
