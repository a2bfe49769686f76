#include "agent/user_login.h"

#include "common/paths.h"
#include "enrol/config.h"
#include "enrol/downloads.h"

namespace vkt::agent {

Status UserLogin(const std::string& authServer, const std::string& workDir,
                 const std::string& token, const std::string& user, bool rsaCert, bool noRedirect,
                 bool encryptKey, bool noAuth, common::Reporter& reporter) {
  common::CreateStateDir();
  common::FillPathTable();
  enrol::ClientConfig config = enrol::ReadClientConfig(reporter);
  std::string server = authServer.empty() ? config.GatewayDomain : authServer;
  if (server.empty()) {
    reporter.Line("Error:  Specify a auth server to connect using the --auth-server flag");
    return MakeError("no Auth Server", ErrorKind::Exit);
  }
  if (noAuth) return DownloadUserCerts(server, workDir, "", user, rsaCert, encryptKey, reporter);
  if (!token.empty()) {
    return DownloadUserCerts(server, workDir, token, user, rsaCert, encryptKey, reporter);
  }
  return NewLoginManager(server, workDir, user, rsaCert, noRedirect, encryptKey, reporter);
}

Status DownloadUserCerts(const std::string& authServer, const std::string& workDir,
                         const std::string& token, const std::string& user, bool rsaCert,
                         bool encryptKey, common::Reporter& reporter) {
  Status done =
      enrol::DownloadUserCerts(authServer, workDir, token, user, rsaCert, encryptKey, reporter);
  if (!done && done.error().kind == ErrorKind::Failure) {
    return Wrap("could not download the client certificates from " + authServer + ": ",
                done.error());
  }
  return done;
}

}  // namespace vkt::agent
