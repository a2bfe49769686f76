/*
 * Sends one JSON request with a bearer token to the Auth Server and puts the files of a finished
 * download in place. ExchangeWithCA settles its extra roots through LoadTrustBundle first, so a
 * stored bundle that is unusable ends the exchange before a request is built. The downloads decode
 * and check the returned body before they call StoreFiles.
 */
#include "enrol/ca_exchange.h"

#include <cstdio>

#include "common/console_text.h"
#include "common/log.h"
#include "enrol/answer_checks.h"
#include "net/https.h"
#include "platform/file.h"

namespace vkt::enrol {

using common::Level;
using common::LogLine;

Result<std::optional<std::vector<X509Ptr>>> LoadTrustBundle(const common::StatePaths& paths) {
  const std::string& path = paths.TLSRootCACertFilePath;
  if (auto there = paths.Exists(path); there.ok() && !*there)
    return std::optional<std::vector<X509Ptr>>();
  auto text = paths.Read(path);
  if (!text) return text.error();
  std::vector<X509Ptr> certs = PEMCertificates(*text);
  // Blocks that do not parse are passed over, so one good certificate is enough: two good blocks
  // and a broken one give two roots.
  if (certs.empty()) return MakeError("invalid cert in PEM");
  return std::optional<std::vector<X509Ptr>>(std::move(certs));
}

Result<std::string> ExchangeWithCA(const CARequest& request) {
  auto bundle = LoadTrustBundle(*request.state);
  if (!bundle) return MakeError(bundle.error().message, ErrorKind::Abort);
  net::Trust trust;
  if (*bundle) trust.extraRoots = std::move(**bundle);

  auto req = net::NewRequest("GET", request.url, request.json);
  if (!req) {
    if (request.buildFailurePrefix)
      LogLine(Level::Debug, request.buildFailurePrefix, req.error());
    else
      LogLine(Level::Debug, req.error());
    return req.error();
  }
  // Header values go without trailing blanks: an empty token gives "Bearer" alone. Made in place
  // at its full size, so that no shorter copy of the token is left behind.
  const std::string& token = request.token.value;
  Wiped<std::string>& authorization = req->authorization.emplace();
  // 7 is the length of "Bearer " with its blank: a token of 20 bytes reserves 27, and the append
  // below does not reallocate.
  authorization.value.reserve(7 + token.size());
  authorization.value = token.empty() ? "Bearer" : "Bearer ";
  authorization.value += token;

  auto resp = net::Client(std::move(trust)).Do(*req);
  if (!resp) {
    LogLine(Level::Debug, resp.error());
    return resp.error();
  }
  // Tested before the status, so a refusal cut off halfway is told as a read failure, not as the
  // server's words.
  if (resp->bodyError) {
    LogLine(Level::Debug, "http resp read err: ", *resp->bodyError);
    return Wrap("the answer could not be read: ", *resp->bodyError);
  }
  if (resp->status != 200) return AnswerRefused(resp->body);
  return std::move(resp->body);
}

Error AnswerRefused(const std::string& body) {
  return Told("Error:  " + common::ConsoleText(body, true));
}

Status StoreFiles(const common::StatePaths& paths, const std::vector<common::FileOutput>& files) {
  Status stored = common::ReplaceFiles(paths, files);
  if (!stored) LogLine(Level::Debug, stored.error());
  return stored;
}

}  // namespace vkt::enrol
