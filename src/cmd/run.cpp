#include "cmd/run.h"

#include <iostream>

#include "agent/host_login.h"
#include "agent/init.h"
#include "agent/log_file.h"
#include "agent/outcome.h"
#include "agent/ssh_connect.h"
#include "agent/user_login.h"
#include "build_info.h"
#include "common/process_end.h"

namespace vkt::cmd {
namespace {

[[noreturn]] void Fail(const char* message) {
  std::cout << message << std::endl;
  Exit();
}

void RunRoot(Command& cmd, const std::vector<std::string>&) {
  agent::InitLogFile(cmd.Text("work-dir"));
  // Any mention of --version counts, even --version=false.
  if (cmd.Changed("version")) {
    printBuildInfo();
  } else {
    std::cout << cmd.HelpText() << std::flush;
  }
}

void RunInit(Command& cmd, const std::vector<std::string>&) {
  agent::InitLogFile(cmd.Text("work-dir"));
  const std::string& authServer = cmd.Text("auth-server");
  const std::string& fingerprint = cmd.Text("fingerprint");
  if (authServer.empty()) {
    Fail("Error: Specify the Velkari auth server address using the --auth-server option");
  }
  if (fingerprint.empty())
    Fail("Error: Specify a valid Root CA fingerprint using the --fingerprint option");
  agent::Finish(agent::AgentInit(authServer, fingerprint, agent::Console()));
}

void RunLogin(Command& cmd, const std::vector<std::string>&) {
  const std::string& workDir = cmd.Text("work-dir");
  agent::InitLogFile(workDir);
  const std::string& authServer = cmd.Text("auth-server");
  // Wiped once the login is done with it.
  const Wiped<std::string> token = cmd.TakeText("token");
  const bool noAuth = cmd.Switch("no-auth");
  const bool rsaCert = cmd.Switch("rsa-cert");
  const std::string& host = cmd.Text("host");
  const std::string& user = cmd.Text("user");
  const bool noRedirect = cmd.Switch("no-redirect");
  const bool encryptKey = cmd.Switch("encrypt-key");
  if (!host.empty()) {
    // --no-auth only lifts the token requirement of a host login.
    if (token.value.empty() && !noAuth)
      Fail("Error: Specify an authtoken using the --token option");
    agent::Finish(agent::HostLogin(authServer, token.value, host, rsaCert, agent::Console()));
    return;
  }
  agent::Finish(agent::UserLogin(authServer, workDir, token.value, user, rsaCert, noRedirect,
                                 encryptKey, noAuth, agent::Console()));
}

void RunSsh(Command& cmd, const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) {
    Fail("Error: Missing arguments. Specify a login user and a hostname to connect.");
  }
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t at = args[0].find('@', start);
    parts.push_back(args[0].substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (parts.size() < 2)
    Fail("Error: Invalid argument. Specify a valid user@hostname or user@ip-address");
  const std::string& proxy = cmd.Text("proxy");
  // The log file is opened only once the argument checks have passed.
  agent::InitLogFile(cmd.Text("work-dir"));
  agent::Finish(agent::SSHConnect(parts[0], parts[1], cmd.Int("port"), proxy,
                                  cmd.Int("proxy-ssh-port"), cmd.Text("ssh-user-cert"),
                                  cmd.Text("ssh-user-private-key"), cmd.Text("ssh-host-ca-cert"),
                                  agent::Console()));
}

}  // namespace

RunFunctions VktRunFunctions() { return {RunRoot, RunInit, RunLogin, RunSsh}; }

void printBuildInfo() {
  std::cout << "Velkari Client Version  " << kVersion << "\nBuilt on  " << kBuildDate << std::endl;
}

}  // namespace vkt::cmd
