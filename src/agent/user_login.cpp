#include "agent/user_login.h"

#include <cstdio>

#include "common/paths.h"
#include "enrol/config.h"

namespace vkt::agent {

void UserLogin(const std::string& authServer, const std::string& workDir, const std::string& token,
               const std::string& user, bool rsaCert, bool noRedirect, bool encryptKey,
               bool noAuth) {
  common::CreateStateDir();
  common::FillPathTable();
  enrol::ClientConfig config = enrol::ReadClientConfig();
  std::string server = authServer.empty() ? config.GatewayDomain : authServer;
  if (server.empty()) {
    std::fputs("Error:  Specify a auth server to connect using the --auth-server flag\n", stdout);
    return;
  }
  if (noAuth) return DownloadUserCerts(server, workDir, "", user, rsaCert, encryptKey);
  if (!token.empty()) return DownloadUserCerts(server, workDir, token, user, rsaCert, encryptKey);
  NewLoginManager(server, workDir, user, rsaCert, noRedirect, encryptKey);
}

}  // namespace vkt::agent
