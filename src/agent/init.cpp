#include "agent/init.h"

#include <cstdio>

#include "agent/pinned_client.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process_end.h"
#include "common/quote.h"
#include "enrol/answer_checks.h"
#include "enrol/ca_exchange.h"
#include "enrol/ca_records.h"

namespace vkt::agent {

using common::Level;

void AgentInit(const std::string& authServer, const std::string& fingerprint) {
  std::fputs("Downloading Root CA certificates... Please wait.\n", stdout);
  std::fflush(stdout);
  auto client = GetHttpClientWithCustomTransport(fingerprint);
  auto req = net::NewRequest("GET", "https://" + authServer + "/v1/certificates/tls/rootca");
  if (!req) {
    common::LogLine(Level::Debug, req.error());
    return;
  }
  auto resp = client->Do(*req);
  if (!resp) {
    common::LogLine(Level::Debug, resp.error());
    return;
  }
  if (resp->bodyError) {
    common::LogLine(Level::Debug, "http resp read err: ", *resp->bodyError);
    return;
  }
  if (resp->status != 200) {
    std::fputs(("Error:  " + common::TerminalSafe(resp->body, true) + "\n").c_str(), stdout);
    Exit();
  }
  auto record = enrol::DecodeAnswer<enrol::RootCATLSCertificateResp>(resp->body);
  if (!record) return;
  if (!enrol::NotEmpty(record->CACertBundle)) {
    common::LogLine(Level::Debug, "Invalid user certificate/key received from server: ", *record);
    return;
  }
  common::LogLine(Level::Debug, "Received RootCA TLS certificate from CA.");
  if (auto st = enrol::CheckPEMBundle("CACertBundle", enrol::Text(record->CACertBundle)); !st) {
    common::LogLine(Level::Debug, st.error());
    return;
  }
  common::CreateStateDir();
  auto lock = common::LockStateDir();
  if (!lock) {
    common::LogLine(Level::Debug, lock.error());
    return;
  }
  if (!enrol::StoreFiles(
          {{common::StateFilePath("tls_root_ca.crt"), enrol::Text(record->CACertBundle)}}))
    return;
  std::fputs("Successfully downloaded RootCA TLS certificates.\n", stdout);
}

}  // namespace vkt::agent
