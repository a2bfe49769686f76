/*
 * Fetches a root CA bundle over HTTPS and stores it once the answer has passed its checks.
 * DownloadRootCA goes from request through status, decoding and PEM check to lock and write, and
 * returns at the first step that fails. AgentInit runs it and adds the server's name to plain
 * failures.
 */
#include "agent/init.h"

#include "agent/pinned_client.h"
#include "common/log.h"
#include "common/paths.h"
#include "enrol/answer_checks.h"
#include "enrol/ca_exchange.h"
#include "enrol/ca_records.h"

namespace vkt::agent {
namespace {

using common::Level;

Status DownloadRootCA(const std::string& authServer, const std::string& fingerprint,
                      const common::Context& ctx) {
  common::Reporter& reporter = ctx.reporter;
  reporter.Line("Downloading Root CA certificates... Please wait.");
  auto client = GetHttpClientWithCustomTransport(fingerprint);
  auto req = net::NewRequest("GET", "https://" + authServer + "/v1/certificates/tls/rootca");
  if (!req) {
    common::LogLine(Level::Debug, req.error());
    return req.error();
  }
  auto resp = client->Do(*req);
  if (!resp) {
    common::LogLine(Level::Debug, resp.error());
    return resp.error();
  }
  // A body that broke off is caught before the status is looked at, because both the refusal and
  // the decoding below work on resp->body.
  if (resp->bodyError) {
    common::LogLine(Level::Debug, "http resp read err: ", *resp->bodyError);
    return Wrap("the answer could not be read: ", *resp->bodyError);
  }
  if (resp->status != 200) return enrol::AnswerRefused(resp->body);
  auto record = enrol::DecodeAnswer<enrol::RootCATLSCertificateResp>(resp->body);
  if (!record) return record.error();
  if (!enrol::NotEmpty(record->CACertBundle)) {
    common::LogLine(Level::Debug, "Invalid user certificate/key received from server: ", *record);
    return MakeError("the answer holds no root CA certificate");
  }
  common::LogLine(Level::Debug, "Received RootCA TLS certificate from CA.");
  // Comes before the lock and the write, so a malformed bundle leaves the stored file as it was.
  if (auto st = enrol::CheckPEMBundle("CACertBundle", enrol::Text(record->CACertBundle)); !st) {
    common::LogLine(Level::Debug, st.error());
    return Wrap("the answer is not valid: ", st.error());
  }
  // Taken only after the network exchange, so other runs don't wait on a slow server; `lock` stays
  // in scope until the return and so covers StoreFiles.
  auto lock = common::LockStateDir(ctx.paths, reporter);
  if (!lock) {
    common::LogLine(Level::Debug, lock.error());
    return Wrap("the certificates could not be stored: ", lock.error());
  }
  if (auto stored = enrol::StoreFiles(
          ctx.paths, {{ctx.paths.TLSRootCACertFilePath, enrol::Text(record->CACertBundle)}});
      !stored) {
    return Wrap("the certificates could not be stored: ", stored.error());
  }
  reporter.Line("Successfully downloaded RootCA TLS certificates.");
  return {};
}

}  // namespace

Status AgentInit(const std::string& authServer, const std::string& fingerprint,
                 const common::Context& ctx) {
  Status done = DownloadRootCA(authServer, fingerprint, ctx);
  // Errors of another kind, such as a line already worded for the user, go back unchanged.
  if (!done && done.error().kind == ErrorKind::Failure) {
    return Wrap("could not download the root CA certificates from " + authServer + ": ",
                done.error());
  }
  return done;
}

}  // namespace vkt::agent
