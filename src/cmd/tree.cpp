/*
 * Builds the whole command tree in one pass: the root with the options its subcommands inherit,
 * then each subcommand with its own options and the run function it was given. The root owns the
 * subcommands; the references that AddCommand returns serve only to add options to them. Run
 * functions look options up by long name and kind, so renaming one here or changing its type means
 * changing cmd/run.cpp too.
 */
#include "cmd/tree.h"

namespace vkt::cmd {
namespace {

constexpr char kShort[] = "Velkari Client - secure access to your servers and workloads.";
constexpr char kMaker[] = "Velkari Systems";
constexpr char kTermsUrl[] = "https://velkari.example/legal/terms";
constexpr char kSupportEmail[] = "support@velkari.example";
constexpr char kExampleAuthServer[] = "auth.velkari.example";
constexpr char kExampleProxy[] = "proxy.velkari.example";

// Opens with the same sentence as the short text, so the two descriptions of the root cannot drift
// apart.
std::string RootLongText() {
  return std::string(kShort) + "\n\nBy using this product, you are agreeing to the terms of " +
         kMaker + ". Terms of service can be found at: " + kTermsUrl +
         "\n\nIf you have any questions, please contact us via email: " + kSupportEmail + ".\n";
}

// A text option whose value names a file of the state directory (shell completion offers them).
Flag StateFileFlag(std::string name, std::string defValue, std::string usage) {
  // The 0 stands where other options give their letter: these have a long name only.
  Flag f = TextFlag(std::move(name), 0, std::move(defValue), std::move(usage));
  f.namesStateFile = true;
  return f;
}

}  // namespace

std::unique_ptr<Command> NewVktCommand(const RunFunctions& run) {
  auto root = std::make_unique<Command>("vkt", kShort, RootLongText(), run.root);
  // Inherited options are declared once on the root and read through the subcommand: RunInit asks
  // its own command for "auth-server", RunSsh for "proxy". Their letters h, a, J and w should stay
  // unused by the subcommands' own options.
  root->AddInheritedFlag(SwitchFlag("help", 'h', "Print usage"));
  root->AddInheritedFlag(
      TextFlag("auth-server", 'a', "",
               std::string("Specify the domain name of the Velkari Auth Server to connect. Eg: ") +
                   kExampleAuthServer));
  root->AddInheritedFlag(
      TextFlag("proxy", 'J', "",
               std::string("Specify the domain name of the Velkari Proxy Server to connect. Eg: ") +
                   kExampleProxy));
  root->AddInheritedFlag(TextFlag("work-dir", 'w', "/var/lib/velkari",
                                  "Working directory of the Velkari agent where device keys, "
                                  "certificates, logs and other files are stored"));
  // Added as a plain option, not an inherited one, because RunRoot alone looks at it.
  root->AddFlag(SwitchFlag("version", 'v', "Print Velkari agent version and build information"));

  auto& init = root->AddCommand(
      std::make_unique<Command>("init [option]", "Initilization command", "", run.init));
  // The empty default is what RunInit recognises as a missing fingerprint.
  init.AddFlag(TextFlag("fingerprint", 'f', "", "Root CA fingerprint to establish trust."));

  auto& login = root->AddCommand(std::make_unique<Command>(
      "login --token [token]", "Login to Velkari Auth Server using an auth token from the portal",
      "", run.login));
  // Built as a variable because the secret mark has to be set before the flag is moved into the
  // command.
  Flag token = TextFlag("token", 't', "", "Specify an authtoken");
  // This mark is what makes ExecuteCommand wipe the parser's copies of the value before RunLogin
  // starts; RunLogin then takes the token out of the command.
  token.secret = true;
  // The letter t means the token here and a terminal under ssh. The two belong to sibling
  // commands, so they do not clash.
  login.AddFlag(std::move(token));
  login.AddFlag(SwitchFlag(
      "no-redirect", 0, "Prevent automatic redirect to the login page using the default browser"));
  login.AddFlag(SwitchFlag(
      "rsa-cert", 0,
      "Request Velkari CA to issue RSA type certificate and key.  Default is ECDSA type."));
  login.AddFlag(SwitchFlag(
      "no-auth", 0, "Download certificates from the CA without authentication and authorization."));
  login.AddFlag(
      SwitchFlag("encrypt-key", 0, "Encrypt the private key generated using a passphrase"));
  login.AddFlag(TextFlag("host", 0, "",
                         "Download signed server certificates for the specified host domain name"));
  login.AddFlag(
      TextFlag("user", 0, "", "Download signed client certificates for the specified user"));

  auto& ssh = root->AddCommand(
      std::make_unique<Command>("ssh  --proxy [proxy-server] user@destination",
                                "Connect to an SSH host through a bastion host", "", run.ssh));
  ssh.AddFlag(IntFlag("port", 'p', 4022, "Specify an optional SSH port"));
  ssh.AddFlag(
      IntFlag("proxy-ssh-port", 0, 4020, "Specify an optional Velkari SSH proxy port to connect"));
  // The three defaults are bare file names, not paths, in line with the mark that StateFileFlag
  // sets.
  ssh.AddFlag(StateFileFlag("ssh-user-cert", "ssh_user-cert.pub", "SSH certificate for the user"));
  ssh.AddFlag(StateFileFlag("ssh-user-private-key", "ssh_user", "SSH private key for the user"));
  ssh.AddFlag(StateFileFlag("ssh-host-ca-cert", "ssh_host_ca-cert.pub", "SSH host CA certificate"));
  // Two switches instead of one let the agent tell three cases apart: terminal requested, terminal
  // refused, and no wish stated.
  ssh.AddFlag(SwitchFlag("tty", 't', "Request a pseudo-terminal, also for a remote command"));
  ssh.AddFlag(SwitchFlag("no-tty", 'T', "Request no pseudo-terminal"));
  // A list option gathers its repetitions: -L 8080:db1:5432 -L 9090:db2:80 gives RunSsh two
  // entries.
  ssh.AddFlag(TextListFlag("local-forward", 'L',
                           "Forward a local port to host:hostport as the target host reaches it: "
                           "[bind_address:]port:host:hostport (repeatable)"));
  ssh.AddFlag(SwitchFlag("no-command", 'N',
                         "Run no remote command or shell; keep the forwardings until interrupted"));
  // The words after user@host are the remote command, options among them included.
  ssh.SetVerbatimAfter(1);

  auto& status = root->AddCommand(std::make_unique<Command>(
      "status", "Show whom you are logged in as and until when", "", run.status));
  Flag format = TextFlag("format", 0, "text", "Output format: text, or json for scripts");
  // RunStatus compares against the same two words, so a new format has to be added in both places.
  format.choices = {"text", "json"};
  status.AddFlag(std::move(format));

  // The returned reference is dropped because logout has no options of its own; the inherited ones
  // still apply.
  root->AddCommand(std::make_unique<Command>(
      "logout", "Remove your short-lived keys and certificates", "", run.logout));

  auto& config = root->AddCommand(std::make_unique<Command>(
      "config", "Print OpenSSH client configuration for the hosts behind the proxy", "",
      run.config));
  // Both port defaults repeat those of ssh. Change them together, or the printed configuration
  // would use other ports than vkt ssh.
  config.AddFlag(IntFlag("port", 'p', 4022, "Specify an optional SSH port"));
  config.AddFlag(
      IntFlag("proxy-ssh-port", 0, 4020, "Specify an optional Velkari SSH proxy port to connect"));
  // RunConfig reads this only when it was mentioned, so the empty default never reaches the agent
  // as a pattern.
  config.AddFlag(TextFlag("hosts", 0, "",
                          "OpenSSH host pattern of the hosts behind the proxy (by default every "
                          "name under the proxy's domain)"));
  return root;
}

}  // namespace vkt::cmd
