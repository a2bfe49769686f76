#include "agent/ssh_connect.h"

#include "agent/cert_expiry.h"
#include "agent/outcome.h"
#include "common/console_text.h"
#include "enrol/config.h"
#include "ssh_client/connect.h"

namespace vkt::agent {
namespace {

// What runs on the host, from the options; a contradiction or a forwarding that does not parse
// is an argument check's failure.
Result<ssh_client::SessionPlan> Plan(const SshOptions& options) {
  if (options.forceTty && options.noTty) return Told("Error: Specify either -t or -T, not both");
  if (options.noCommand && !options.command.empty()) {
    return Told("Error: Specify either a remote command or -N, not both");
  }
  ssh_client::SessionPlan plan;
  for (const std::string& word : options.command) {
    plan.command += (plan.command.empty() ? "" : " ") + word;
  }
  plan.pty = options.forceTty ? ssh_client::PtyChoice::Always
             : options.noTty  ? ssh_client::PtyChoice::Never
                              : ssh_client::PtyChoice::Auto;
  plan.noCommand = options.noCommand;
  for (const std::string& given : options.localForwards) {
    auto spec = ssh_client::ParseForwardSpec(given);
    if (!spec) return Told("Error: " + common::ConsoleText(spec.error().message, false));
    plan.forwards.push_back(*spec);
  }
  return plan;
}

// The run after the argument checks, with `run` as its console.
Result<int> Connect(const SshOptions& options, const ssh_client::SessionPlan& plan,
                    const common::Context& run) {
  ssh_client::SshTarget target;
  target.certPath = run.paths.File(options.userCert);
  // Told before any connection: a server refuses a certificate outside its dates without saying
  // why.
  if (Status dates = CheckDatesBeforeConnecting(run.paths, target.certPath, run.reporter); !dates) {
    return dates.error();
  }
  // An explicit proxy wins and the configuration file is not read; the remembered address carries
  // its own port. No proxy at all means a direct connection.
  target.user = options.user;
  target.proxyAddr = options.proxy.empty()
                         ? enrol::ReadClientConfig(run).SSHProxyAddr
                         : options.proxy + ":" + std::to_string(options.proxySshPort);
  target.targetAddr = options.host + ":" + std::to_string(options.port);
  target.keyPath = run.paths.File(options.userKey);
  target.hostCAPath = run.paths.File(options.hostCACert);
  target.state = run.paths;
  return ssh_client::RunSSHClient(target, plan, run.reporter);
}

}  // namespace

Result<int> SSHConnect(const SshOptions& options, const common::Context& ctx) {
  if (options.host.empty()) return Told("Error: Specify a hostname using the --host option");
  if (options.user.empty()) return Told("Error: Specify the user ID using the --user option");
  auto plan = Plan(options);
  if (!plan) return plan.error();
  // In command mode standard output is the command's: what vkt itself says goes to standard
  // error.
  const bool commandMode = !plan->command.empty() || plan->noCommand;
  const common::Context run{commandMode ? ErrorConsole() : ctx.reporter, ctx.paths};
  auto end = Connect(options, *plan, run);
  if (end || !commandMode) return end;
  Error failed = end.error();
  if (!failed.status) failed.status = 255;
  failed.stream = ConsoleStream::Err;
  return failed;
}

}  // namespace vkt::agent
