/*
 * Picks the server and the way to a token for a user login, then starts the download or the
 * browser login. A server given in the options wins over the configured one.
 */
#include "agent/user_login.h"

#include "enrol/config.h"
#include "enrol/downloads.h"

namespace vkt::agent {

Status UserLogin(const LoginOptions& options, const common::Context& ctx) {
  enrol::ClientConfig config = enrol::ReadClientConfig(ctx);
  std::string server = options.authServer.empty() ? config.GatewayDomain : options.authServer;
  if (server.empty()) {
    return Told("Error:  Specify a auth server to connect using the --auth-server flag");
  }
  // Checked before the token, so noAuth sends an empty token even when one was given.
  if (options.noAuth) return DownloadUserCerts(server, "", options, ctx);
  if (!options.token.value.empty()) {
    return DownloadUserCerts(server, options.token.value, options, ctx);
  }
  return NewLoginManager(server, options, ctx);
}

Status DownloadUserCerts(const std::string& authServer, const std::string& token,
                         const LoginOptions& options, const common::Context& ctx) {
  Status done = enrol::DownloadUserCerts(authServer, token, options.user, options.rsaCert,
                                         options.encryptKey, ctx);
  // Only a plain Failure gains the server's name; other kinds, such as Exit with its own line,
  // pass through unchanged.
  if (!done && done.error().kind == ErrorKind::Failure) {
    return Wrap("could not download the client certificates from " + authServer + ": ",
                done.error());
  }
  return done;
}

}  // namespace vkt::agent
