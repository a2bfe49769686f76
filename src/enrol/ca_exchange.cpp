#include "enrol/ca_exchange.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/log.h"
#include "common/process_end.h"
#include "enrol/answer_checks.h"
#include "net/https.h"

namespace vkt::enrol {

using common::Level;
using common::LogLine;

Result<std::optional<std::vector<X509Ptr>>> LoadTrustBundle(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return std::optional<std::vector<X509Ptr>>();
  auto text = platform::ReadFile(path);
  if (!text) return text.error();
  std::vector<X509Ptr> certs = PEMCertificates(*text);
  if (certs.empty()) return MakeError("invalid cert in PEM");
  return std::optional<std::vector<X509Ptr>>(std::move(certs));
}

std::optional<std::string> ExchangeWithCA(const CARequest& request) {
  auto bundle = LoadTrustBundle(request.trustBundlePath);
  if (!bundle) Abort(bundle.error().message);
  net::Trust trust;
  if (*bundle) trust.extraRoots = std::move(**bundle);

  auto req = net::NewRequest("GET", request.url, request.json);
  if (!req) {
    if (request.buildFailurePrefix)
      LogLine(Level::Debug, request.buildFailurePrefix, req.error());
    else
      LogLine(Level::Debug, req.error());
    return std::nullopt;
  }
  // Header values go without trailing blanks: an empty token gives "Bearer" alone. Made in place
  // at its full size, so that no shorter copy of the token is left behind.
  const std::string& token = request.token.value;
  Wiped<std::string>& authorization = req->authorization.emplace();
  authorization.value.reserve(7 + token.size());
  authorization.value = token.empty() ? "Bearer" : "Bearer ";
  authorization.value += token;

  auto resp = net::Client(std::move(trust)).Do(*req);
  if (!resp) {
    LogLine(Level::Debug, resp.error());
    return std::nullopt;
  }
  if (resp->bodyError) {
    LogLine(Level::Debug, "http resp read err: ", *resp->bodyError);
    return std::nullopt;
  }
  if (resp->status != 200) {
    std::fputs(("Error:  " + resp->body + "\n").c_str(), stdout);
    Exit();
  }
  return std::move(resp->body);
}

bool StoreFiles(const std::vector<common::FileOutput>& files) {
  if (auto st = common::ReplaceFiles(files); !st) {
    LogLine(Level::Debug, st.error());
    return false;
  }
  return true;
}

}  // namespace vkt::enrol
