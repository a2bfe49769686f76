/*
 * Turns parsed command lines into calls on the agent. Apart from the root, which prints help or
 * build information itself, a run function copies its options out of the Command, opens the state
 * directory and passes both to an entry point of the agent. Failures and most results go through
 * agent::Finish, whose value becomes the exit status. VktRunFunctions hands the functions to the
 * command tree, whose flag names must match the strings read here.
 */
#include "cmd/run.h"

#include "agent/host_login.h"
#include "agent/init.h"
#include "agent/log_file.h"
#include "agent/logout.h"
#include "agent/openssh_config.h"
#include "agent/outcome.h"
#include "agent/ssh_connect.h"
#include "agent/status.h"
#include "agent/token_input.h"
#include "agent/user_login.h"
#include "build_info.h"
#include "platform/env.h"

namespace vkt::cmd {
namespace {

// What every command's work is handed: the console and the state directory of this run, as
// agent::OpenState opened it.
common::Context RunContext(common::StatePaths paths) {
  // The context holds the console by reference and takes the paths over, so a caller gives up its
  // opened state here and must not read it afterwards.
  return common::Context{agent::Console(), std::move(paths)};
}

// A failed argument check: its line, and the run's end.
int Fail(const char* line) { return agent::Finish(Told(line)); }

int RunRoot(Command& cmd, const std::vector<std::string>&) {
  auto state = agent::OpenState();
  // Even help and version output need a state directory that opens; otherwise the run ends here
  // with the error and prints neither.
  if (!state) return agent::Finish(state.error());
  // Any mention of --version counts, even --version=false.
  if (cmd.Changed("version")) {
    PrintBuildInfo(agent::Console());
  } else {
    agent::Console().Prompt(cmd.HelpText());
  }
  return 0;
}

int RunInit(Command& cmd, const std::vector<std::string>&) {
  auto state = agent::OpenState();
  if (!state) return agent::Finish(state.error());
  const std::string& authServer = cmd.Text("auth-server");
  const std::string& fingerprint = cmd.Text("fingerprint");
  // Both options default to empty text, so an option left out and one given as empty are refused
  // alike. With both missing, only the auth server message appears.
  if (authServer.empty()) {
    return Fail("Error: Specify the Velkari auth server address using the --auth-server option");
  }
  if (fingerprint.empty()) {
    return Fail("Error: Specify a valid Root CA fingerprint using the --fingerprint option");
  }
  return agent::Finish(agent::AgentInit(authServer, fingerprint, RunContext(std::move(*state))));
}

int RunLogin(Command& cmd, const std::vector<std::string>&) {
  auto state = agent::OpenState();
  if (!state) return agent::Finish(state.error());
  agent::LoginOptions options;
  options.authServer = cmd.Text("auth-server");
  options.token = cmd.TakeText("token");  // wiped once the login is done with it
  // Out of the environment whether it is used or not, so that nothing inherits it.
  Wiped<std::string> envToken = platform::TakeEnv("VKT_TOKEN");
  // A lone "-" is a request to read the token from the input, not a token. It is replaced here,
  // before the emptiness check of a host login sees it.
  if (options.token.value == "-") {
    auto typed = agent::ReadTokenFromInput(agent::Console());
    if (!typed) return agent::Finish(typed.error());
    options.token = std::move(*typed);
  } else if (!cmd.Changed("token")) {
    options.token = std::move(envToken);
  }
  options.noAuth = cmd.Switch("no-auth");
  options.rsaCert = cmd.Switch("rsa-cert");
  options.host = cmd.Text("host");
  options.user = cmd.Text("user");
  options.noRedirect = cmd.Switch("no-redirect");
  options.encryptKey = cmd.Switch("encrypt-key");
  // A host name decides the kind of login, also when --user is given. A user login without a token
  // is passed on unchecked.
  if (!options.host.empty()) {
    // --no-auth only lifts the token requirement of a host login.
    if (options.token.value.empty() && !options.noAuth) {
      return Fail("Error: Specify an authtoken using the --token option");
    }
    return agent::Finish(agent::HostLogin(options, RunContext(std::move(*state))));
  }
  return agent::Finish(agent::UserLogin(options, RunContext(std::move(*state))));
}

int RunSsh(Command& cmd, const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) {
    return Fail("Error: Missing arguments. Specify a login user and a hostname to connect.");
  }
  std::vector<std::string> parts;
  // Splits at each "@": "alice@db1" gives "alice" and "db1", while "db1" alone gives one part and
  // is refused below. For the last part find returns npos, and substr cuts the oversized count to
  // the rest of the text.
  for (size_t start = 0;;) {
    const size_t at = args[0].find('@', start);
    parts.push_back(args[0].substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (parts.size() < 2) {
    return Fail("Error: Invalid argument. Specify a valid user@hostname or user@ip-address");
  }
  agent::SshOptions options;
  options.user = parts[0];
  options.host = parts[1];
  options.port = cmd.Int("port");
  options.proxy = cmd.Text("proxy");
  options.proxySshPort = cmd.Int("proxy-ssh-port");
  options.userCert = cmd.Text("ssh-user-cert");
  options.userKey = cmd.Text("ssh-user-private-key");
  options.hostCACert = cmd.Text("ssh-host-ca-cert");
  // The check at the top guarantees a first word, so begin() + 1 is valid. "alice@db1 ls -l"
  // leaves "ls" and "-l"; the destination alone leaves an empty command.
  options.command.assign(args.begin() + 1, args.end());
  options.forceTty = cmd.Switch("tty");
  options.noTty = cmd.Switch("no-tty");
  options.localForwards = cmd.List("local-forward");
  options.noCommand = cmd.Switch("no-command");
  // The log file is opened only once the argument checks have passed.
  auto state = agent::OpenState();
  if (!state) return agent::Finish(state.error());
  auto end = agent::SSHConnect(options, RunContext(std::move(*state)));
  // On success the value is already the exit status and bypasses Finish; only an error is reported
  // through it.
  return end ? *end : agent::Finish(end.error());
}

int RunStatus(Command& cmd, const std::vector<std::string>&) {
  const std::string& format = cmd.Text("format");
  if (format != "text" && format != "json") {
    return Fail("Error: Specify the output format with --format text or --format json");
  }
  auto state = agent::OpenState();
  if (!state) return agent::Finish(state.error());
  return agent::Finish(
      agent::ShowStatus({.json = format == "json"}, RunContext(std::move(*state))));
}

int RunLogout(Command&, const std::vector<std::string>&) {
  auto state = agent::OpenState();
  if (!state) return agent::Finish(state.error());
  return agent::Finish(agent::Logout(RunContext(std::move(*state))));
}

int RunConfig(Command& cmd, const std::vector<std::string>&) {
  agent::OpenSSHConfigOptions options;
  options.proxy = cmd.Text("proxy");
  options.proxySshPort = cmd.Int("proxy-ssh-port");
  options.port = cmd.Int("port");
  // Set only on mention, so the agent can tell a missing pattern from a given one.
  if (cmd.Changed("hosts")) options.hosts = cmd.Text("hosts");
  auto state = agent::OpenState();
  if (!state) return agent::Finish(state.error());
  return agent::Finish(agent::PrintOpenSSHConfig(options, RunContext(std::move(*state))));
}

}  // namespace

// The order must follow the fields of RunFunctions. They share one type, so two swapped entries
// would still compile and run the wrong command.
RunFunctions VktRunFunctions() {
  return {RunRoot, RunInit, RunLogin, RunSsh, RunStatus, RunLogout, RunConfig};
}

void PrintBuildInfo(common::Reporter& reporter) {
  reporter.Line(std::string("Velkari Client Version  ") + kVersion);
  reporter.Line(std::string("Built on  ") + kBuildDate);
}

}  // namespace vkt::cmd
