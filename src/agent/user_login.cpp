#include "agent/user_login.h"

#include <cstdio>

#include "agent/config.h"
#include "common/answer_checks.h"
#include "common/ca_exchange.h"
#include "common/ca_records.h"
#include "common/keys.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process_end.h"

namespace vkt::agent {

using common::Level;

namespace {
void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

void UserLogin(const std::string& authServer, const std::string& workDir, const std::string& token,
               const std::string& user, bool rsaCert, bool noRedirect, bool encryptKey,
               bool noAuth) {
  common::CreateStateDir();
  common::FillPathTable();
  ClientConfig config = ReadClientConfig();
  std::string server = authServer.empty() ? config.GatewayDomain : authServer;
  if (server.empty()) {
    Print("Error:  Specify a auth server to connect using the --auth-server flag");
    return;
  }
  if (noAuth) return DownloadUserCerts(server, workDir, "", user, rsaCert, encryptKey);
  if (!token.empty()) return DownloadUserCerts(server, workDir, token, user, rsaCert, encryptKey);
  NewLoginManager(server, workDir, user, rsaCert, noRedirect, encryptKey);
}

void DownloadUserCerts(const std::string& authServer, const std::string& /*workDir*/,
                       const std::string& token, const std::string& user, bool rsaCert,
                       bool encryptKey) {
  Print("Downloading client certificates... Please wait.");
  const common::PathTable& paths = common::Paths();
  std::string url = "https://" + authServer + "/v1/certificates/user";

  bool ecFailed = false;
  auto keys = common::PrepareKeySet(rsaCert, encryptKey, &ecFailed);
  if (keys || ecFailed) common::LogLine(Level::Debug, "IssueRSACert: ", rsaCert);
  if (!keys) {
    common::LogLine(Level::Info, keys.error());
    if (ecFailed) Abort(keys.error().message);
    return;
  }

  common::UserCertificateReq req;
  req.UserName = user;
  req.SSHPublicKey = common::Bytes(keys->sshPublicKey);
  req.TLSPublicKey = common::Bytes(keys->tlsPublicKey);
  req.IssueRSACert = rsaCert;
  auto body = common::ExchangeWithCA({url, common::json::Encode(req), token,
                                      paths.TLSRootCACertFilePath, "HTTP Request failed:"});
  if (!body) return;

  common::UserCertificateResp resp;
  if (!body->empty()) {
    if (auto st = common::json::Decode(*body, resp); !st) {
      common::LogLine(Level::Debug, st.error());
      return;
    }
  }
  common::LogLine(Level::Debug, "Received user certificates from CA.");

  const common::CertificateAnswer answer{
      common::Text(resp.SSHCertificate),
      {{"SSHHostCACertBundle", common::Text(resp.SSHHostCACertBundle)}},
      common::Text(resp.TLSCertificate), common::Text(resp.TLSCACertBundle)};
  if (auto st =
          common::CheckCertificateAnswer(answer, keys->sshPublicKey, keys->tlsPublicKey, rsaCert);
      !st) {
    common::LogLine(Level::Debug, st.error());
    return;
  }

  std::vector<common::FileOutput> files;
  if (common::NotEmpty(resp.SSHCertificate)) {
    files.push_back({paths.SSHUserCertFilePath, common::Text(resp.SSHCertificate)});
    files.push_back({paths.SSHUserKeyFilePath, keys->sshPrivateKey, true});
  }
  if (common::NotEmpty(resp.SSHHostCACertBundle))
    files.push_back({paths.SSHHostCACertFilePath, common::Text(resp.SSHHostCACertBundle)});
  if (common::NotEmpty(resp.TLSCertificate)) {
    files.push_back({paths.TLSClientCertFilePath, common::Text(resp.TLSCertificate)});
    files.push_back({paths.TLSClientKeyFilePath, keys->tlsPrivateKey, true});
  }
  if (common::NotEmpty(resp.TLSCACertBundle))
    files.push_back({paths.TLSRootCACertFilePath, common::Text(resp.TLSCACertBundle)});
  files.push_back(ClientConfigFile(paths.ConfigFilePath, authServer, resp.Config.UserEmail,
                                   resp.Config.SSHProxyAddr));
  auto lock = common::LockStateDir();
  if (!lock) {
    common::LogLine(Level::Debug, lock.error());
    return;
  }
  if (!common::StoreFiles(files)) return;

  Print("Successfully downloaded short-lived client certificates.");
  Print("Your roles are: " + common::PlainText(resp.Roles) + ".  Your access expires in " +
        resp.Expires + "s.");
}

}  // namespace vkt::agent
