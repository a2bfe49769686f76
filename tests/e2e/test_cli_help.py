"""Help output of every command, byte for byte, and the help command."""
import pytest

GLOBAL_FLAGS = (
    "Global Flags:\n"
    "  -a, --auth-server string   Specify the domain name of the Velkari Auth Server to connect. Eg: auth.velkari.example\n"
    "  -h, --help                 Print usage\n"
    "  -J, --proxy string         Specify the domain name of the Velkari Proxy Server to connect. Eg: proxy.velkari.example\n"
    "  -w, --work-dir string      Working directory of the Velkari agent where device keys, certificates, logs and other files are stored (default \"/var/lib/velkari\")\n"
)

ROOT_USAGE = (
    "Usage:\n"
    "  vkt [flags]\n"
    "  vkt [command]\n"
    "\n"
    "Available Commands:\n"
    "  config      Print OpenSSH client configuration for the hosts behind the proxy\n"
    "  help        Help about any command\n"
    "  init        Initilization command\n"
    "  login       Login to Velkari Auth Server using an auth token from the portal\n"
    "  logout      Remove your short-lived keys and certificates\n"
    "  ssh         Connect to an SSH host through a bastion host\n"
    "  status      Show whom you are logged in as and until when\n"
    "\n"
    "Flags:\n"
    "  -a, --auth-server string   Specify the domain name of the Velkari Auth Server to connect. Eg: auth.velkari.example\n"
    "  -h, --help                 Print usage\n"
    "  -J, --proxy string         Specify the domain name of the Velkari Proxy Server to connect. Eg: proxy.velkari.example\n"
    "  -v, --version              Print Velkari agent version and build information\n"
    "  -w, --work-dir string      Working directory of the Velkari agent where device keys, certificates, logs and other files are stored (default \"/var/lib/velkari\")\n"
    "\n"
    "Use \"vkt [command] --help\" for more information about a command.\n"
)

ROOT_HELP = (
    "Velkari Client - secure access to your servers and workloads.\n"
    "\n"
    "By using this product, you are agreeing to the terms of Velkari Systems. Terms of service can be found at: https://velkari.example/legal/terms\n"
    "\n"
    "If you have any questions, please contact us via email: support@velkari.example.\n"
    "\n" + ROOT_USAGE
)

INIT_HELP = (
    "Initilization command\n"
    "\n"
    "Usage:\n"
    "  vkt init [option] [flags]\n"
    "\n"
    "Flags:\n"
    "  -f, --fingerprint string   Root CA fingerprint to establish trust.\n"
    "\n" + GLOBAL_FLAGS
)

LOGIN_HELP = (
    "Login to Velkari Auth Server using an auth token from the portal\n"
    "\n"
    "Usage:\n"
    "  vkt login --token [token] [flags]\n"
    "\n"
    "Flags:\n"
    "      --encrypt-key    Encrypt the private key generated using a passphrase\n"
    "      --host string    Download signed server certificates for the specified host domain name\n"
    "      --no-auth        Download certificates from the CA without authentication and authorization.\n"
    "      --no-redirect    Prevent automatic redirect to the login page using the default browser\n"
    "      --rsa-cert       Request Velkari CA to issue RSA type certificate and key.  Default is ECDSA type.\n"
    "  -t, --token string   Specify an authtoken\n"
    "      --user string    Download signed client certificates for the specified user\n"
    "\n" + GLOBAL_FLAGS
)

SSH_HELP = (
    "Connect to an SSH host through a bastion host\n"
    "\n"
    "Usage:\n"
    "  vkt ssh  --proxy [proxy-server] user@destination [flags]\n"
    "\n"
    "Flags:\n"
    "  -L, --local-forward stringArray     Forward a local port to host:hostport as the target host reaches it: [bind_address:]port:host:hostport (repeatable)\n"
    "  -N, --no-command                    Run no remote command or shell; keep the forwardings until interrupted\n"
    "  -T, --no-tty                        Request no pseudo-terminal\n"
    "  -p, --port int                      Specify an optional SSH port (default 4022)\n"
    "      --proxy-ssh-port int            Specify an optional Velkari SSH proxy port to connect (default 4020)\n"
    "      --ssh-host-ca-cert string       SSH host CA certificate (default \"ssh_host_ca-cert.pub\")\n"
    "      --ssh-user-cert string          SSH certificate for the user (default \"ssh_user-cert.pub\")\n"
    "      --ssh-user-private-key string   SSH private key for the user (default \"ssh_user\")\n"
    "  -t, --tty                           Request a pseudo-terminal, also for a remote command\n"
    "\n" + GLOBAL_FLAGS
)

STATUS_HELP = (
    "Show whom you are logged in as and until when\n"
    "\n"
    "Usage:\n"
    "  vkt status [flags]\n"
    "\n"
    "Flags:\n"
    "      --format string   Output format: text, or json for scripts (default \"text\")\n"
    "\n" + GLOBAL_FLAGS
)

LOGOUT_HELP = (
    "Remove your short-lived keys and certificates\n"
    "\n"
    "Usage:\n"
    "  vkt logout [flags]\n"
    "\n" + GLOBAL_FLAGS
)

CONFIG_HELP = (
    "Print OpenSSH client configuration for the hosts behind the proxy\n"
    "\n"
    "Usage:\n"
    "  vkt config [flags]\n"
    "\n"
    "Flags:\n"
    "      --hosts string         OpenSSH host pattern of the hosts behind the proxy (by default every name under the proxy's domain)\n"
    "  -p, --port int             Specify an optional SSH port (default 4022)\n"
    "      --proxy-ssh-port int   Specify an optional Velkari SSH proxy port to connect (default 4020)\n"
    "\n" + GLOBAL_FLAGS
)

HELP_HELP = (
    "Help provides help for any command in the application.\n"
    "Simply type vkt help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  vkt help [command] [flags]\n"
    "\n" + GLOBAL_FLAGS
)


@pytest.mark.parametrize("args,expected", [
    (["--help"], ROOT_HELP),
    (["-h"], ROOT_HELP),
    (["help"], ROOT_HELP),
    (["init", "--help"], INIT_HELP),
    (["--help", "init"], INIT_HELP),
    (["help", "init"], INIT_HELP),
    (["init", "-a", "x", "-h", "extra"], INIT_HELP),
    (["login", "-h"], LOGIN_HELP),
    (["help", "login"], LOGIN_HELP),
    (["ssh", "--help"], SSH_HELP),
    (["help", "ssh"], SSH_HELP),
    (["help", "ssh", "more"], SSH_HELP),
    (["status", "--help"], STATUS_HELP),
    (["help", "status"], STATUS_HELP),
    (["logout", "-h"], LOGOUT_HELP),
    (["help", "logout"], LOGOUT_HELP),
    (["config", "--help"], CONFIG_HELP),
    (["help", "config"], CONFIG_HELP),
    (["help", "--help"], HELP_HELP),
    (["help", "help"], HELP_HELP),
])
def test_help_output(run_vkt, home, args, expected):
    r = run_vkt(*args)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == expected
    # Help is printed before any work: no state directory, no log.
    assert not (home / ".vkt").exists()


def test_root_without_arguments_prints_help_and_opens_the_log(run_vkt, home):
    r = run_vkt()
    assert (r.returncode, r.stdout, r.stderr) == (0, ROOT_HELP, "")
    assert (home / ".vkt" / "velkari.log").is_file()


@pytest.mark.parametrize("args,topics", [
    (["help", "bogus"], "[`bogus`]"),
    (["help", "bogus", "init"], "[`bogus` `init`]"),
    (["help", "a`b"], "[\"a`b\"]"),
])
def test_unknown_help_topic(run_vkt, home, args, topics):
    r = run_vkt(*args)
    assert r.returncode == 0
    assert r.stdout == ""
    assert r.stderr == "Unknown help topic " + topics + "\n" + ROOT_USAGE
    assert not (home / ".vkt").exists()
