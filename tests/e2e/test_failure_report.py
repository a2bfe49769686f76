"""A failure never looks like a success: every command that could not do its work ends with exit
status 1, standard output stays as it always was, and where the console said nothing of the
failure, one line on standard error tells what failed and where the details are. Staged with the
real servers of the suite: the test Auth Server, OpenSSH sshd as proxy and target."""
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from sshstack import KeyPair, free_port as unused_port, make_key, sign  # noqa: E402

from authserver_fixture import HOST_PATH, ROOTCA_PATH, USER_PATH  # noqa: E402
from enrol_support import run, state  # noqa: E402
from ssh_fixture import USER, login_home, stack  # noqa: E402,F401

TOKEN = "secret-token-4b1d"
NO_SERVER = "Error:  Specify a auth server to connect using the --auth-server flag\n"
INIT_WAIT = "Downloading Root CA certificates... Please wait.\n"
USER_WAIT = "Downloading client certificates... Please wait.\n"
HOST_WAIT = "Downloading server certificates... Please wait.\n"


def port_of(address):
    return address.rsplit(":", 1)[1]


class Ctx:
    """What a case stages its failure with."""

    def __init__(self, home, auth, stack, tmp_path):
        self.home, self.auth, self.stack, self.tmp_path = home, auth, stack, tmp_path

    def trust_auth_server(self):
        self.auth.settings.tokens[TOKEN] = "alice"
        state(self.home).mkdir(exist_ok=True)
        (state(self.home) / "tls_root_ca.crt").write_bytes(self.auth.root_pem)

    def untrusted_host_ca(self):
        """Replaces the trusted host CA by a certificate of a CA that signed neither sshd."""
        ca = make_key(self.tmp_path / "other_ca")
        host = make_key(self.tmp_path / "other_host")
        sign(KeyPair(ca.key, ca.pub), host, "other", ["127.0.0.1"], host=True)
        shutil.copy(host.cert, state(self.home) / "ssh_host_ca-cert.pub")

    def direct(self, server_address):
        return ["ssh", f"{USER}@127.0.0.1", "-p", port_of(server_address)]

    def proxied(self, proxy_address, target_address):
        return [*self.direct(target_address), "-J", "127.0.0.1", "--proxy-ssh-port",
                port_of(proxy_address)]


def init_args(ctx, fingerprint=None):
    return ["init", "-a", ctx.auth.name, "-f", fingerprint or ctx.auth.root_fingerprint]


def login_args(ctx, server=None):
    ctx.trust_auth_server()
    return ["login", "-a", server or ctx.auth.name, "--token", TOKEN, "--user", "alice"]


def host_args(ctx, server=None):
    ctx.trust_auth_server()
    return ["login", "-a", server or ctx.auth.name, "--host", "web1", "--token", TOKEN]


def unusable_answer(path, body):
    def stage(ctx):
        ctx.auth.fault(path, status=200, body=body)
    return stage


def blocked_file(name):
    """A directory where a file of the download goes: it cannot be replaced."""
    def stage(ctx):
        state(ctx.home).mkdir(exist_ok=True)
        (state(ctx.home) / name).mkdir()
    return stage


# name -> (command line from the context, staging, standard output, error line's pattern or
# None for an empty standard error)
CASES = {
    "init: Auth Server unreachable": (
        lambda c: ["init", "-a", f"127.0.0.1:{unused_port()}", "-f", "00" * 32], None,
        INIT_WAIT, r"could not download the root CA certificates from 127\.0\.0\.1:\d+: .*"
                   r"Couldn.t connect to server"),
    "init: fingerprint not in the chain": (
        lambda c: init_args(c, "ab" * 32), None,
        INIT_WAIT, r"could not download the root CA certificates from .*: .*"
                   r"Server certificate didn't match trusted fingerprint\."),
    "init: answer not JSON": (
        init_args, unusable_answer(ROOTCA_PATH, b"{not json"), INIT_WAIT,
        r"could not download the root CA certificates from .*: the answer is not valid: .*"),
    "init: answer without a bundle": (
        init_args, unusable_answer(ROOTCA_PATH, b""), INIT_WAIT,
        r"could not download the root CA certificates from .*: the answer holds no root CA "
        r"certificate"),
    "init: file cannot be written": (
        init_args, blocked_file("tls_root_ca.crt"), INIT_WAIT,
        r"could not download the root CA certificates from .*: the certificates could not be "
        r"stored: .*tls_root_ca\.crt.*"),
    "login: no Auth Server name": (
        lambda c: ["login", "--token", TOKEN], None, NO_SERVER, None),
    "login: Auth Server unreachable": (
        lambda c: login_args(c, f"127.0.0.1:{unused_port()}"), None, USER_WAIT,
        r"could not download the client certificates from 127\.0\.0\.1:\d+: .*"),
    "login: answer not JSON": (
        login_args, unusable_answer(USER_PATH, b"[1, 2"), USER_WAIT,
        r"could not download the client certificates from .*: the answer is not valid: .*"),
    "login: file cannot be written": (
        login_args, blocked_file("ssh_user"), USER_WAIT,
        r"could not download the client certificates from .*: the certificates could not be "
        r"stored: .*ssh_user.*"),
    "host login: no Auth Server name": (
        lambda c: ["login", "--host", "web1", "--token", TOKEN], None, NO_SERVER, None),
    "host login: Auth Server unreachable": (
        lambda c: host_args(c, f"127.0.0.1:{unused_port()}"), None, HOST_WAIT,
        r"could not download the server certificates from 127\.0\.0\.1:\d+: .*"),
    "host login: answer not JSON": (
        host_args, unusable_answer(HOST_PATH, b"{"), HOST_WAIT,
        r"could not download the server certificates from .*: the answer is not valid: .*"),
}

SSH_CASES = {
    # The direct failures have their own console line, which says it all.
    "ssh: target unreachable": (
        lambda c: c.direct(f"127.0.0.1:{unused_port()}"), None,
        lambda c, a: f"Error: Failed connecting to:  127.0.0.1:{a[3]}\n", None),
    "ssh: target's host certificate refused": (
        lambda c: c.direct(c.stack.target.address), Ctx.untrusted_host_ca,
        lambda c, a: f"Error: Failed connecting to:  {c.stack.target.address}\n", None),
    "ssh: proxy unreachable": (
        lambda c: c.proxied(f"127.0.0.1:{unused_port()}", c.stack.target.address), None,
        lambda c, a: "", r"could not connect to the SSH proxy 127\.0\.0\.1:\d+: .*"),
    "ssh: proxy's host certificate refused": (
        lambda c: c.proxied(c.stack.proxy.address, c.stack.target.address), Ctx.untrusted_host_ca,
        lambda c, a: "", r"could not connect to the SSH proxy 127\.0\.0\.1:\d+: ssh: handshake "
                         r"failed: ssh: no authorities for hostname: 127\.0\.0\.1:\d+"),
    "ssh: target unreachable through the proxy": (
        lambda c: c.proxied(c.stack.proxy.address, f"127.0.0.1:{unused_port()}"), None,
        lambda c, a: "", r"the SSH proxy 127\.0\.0\.1:\d+ could not forward to 127\.0\.0\.1:\d+: "
                         r"ssh: .*"),
}


def check_report(r, home, stdout, error):
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stdout == stdout
    if error is None:
        assert r.stderr == ""
        return
    log = str(state(home) / "velkari.log")
    assert re.fullmatch(r"Error: (%s) \(details in %s\)\n" % (error, re.escape(log)), r.stderr), \
        r.stderr
    assert TOKEN not in r.stderr


@pytest.mark.parametrize("case", list(CASES))
def test_download_failures(home, auth_server, tmp_path, case):
    args, stage, stdout, error = CASES[case]
    ctx = Ctx(home, auth_server, None, tmp_path)
    argv = args(ctx)
    if stage:
        stage(ctx)
    r = run(home, *argv)
    check_report(r, home, stdout, error)


@pytest.fixture
def ssh_home(tmp_path, login_home):
    h = tmp_path / "home"
    shutil.copytree(login_home, h)
    (h / ".vkt" / "config.json").unlink()
    (h / ".vkt" / "velkari.log").unlink()
    return h


@pytest.mark.parametrize("case", list(SSH_CASES))
def test_ssh_failures(ssh_home, auth_server, stack, tmp_path, case):
    args, stage, stdout, error = SSH_CASES[case]
    ctx = Ctx(ssh_home, auth_server, stack, tmp_path)
    argv = args(ctx)
    if stage:
        stage(ctx)
    r = run(ssh_home, *argv, input="echo not-here\n")
    check_report(r, ssh_home, stdout(ctx, argv), error)
    # Every way out but a credential failure closes the log with the completion line.
    assert (state(ssh_home) / "velkari.log").read_text().splitlines()[-1].endswith(
        'level=info msg="SSH Session Completed."')


def test_work_done_is_status_0_whatever_the_remote_status(ssh_home, stack):
    r = run(ssh_home, "ssh", f"{USER}@127.0.0.1", "-p", port_of(stack.target.address),
            input="exit 7\n")
    assert (r.returncode, r.stderr) == (0, "")


def test_refused_token_in_the_browser(home, auth_server):
    """A token that the Auth Server refuses: the browser shows the failure page, the console the
    server's answer, and the run ends with status 1."""
    from test_browser_login import Login
    ctx = Ctx(home, auth_server, None, None)
    ctx.trust_auth_server()
    auth_server.fault(USER_PATH, status=403, body=b"token refused")
    run_ = Login(home, auth_server, ["--no-redirect"])
    try:
        run_.read_login_url()
        status, headers, _ = run_.browse()
        assert (status, headers["location"]) == (302, run_.local("/failure"))
        status, _, body = run_.page
        assert status == 200 and b"Login Failed!" in body
        assert run_.finish() == 1
    finally:
        run_.kill()
    assert run_.stdout().endswith("Login succeeded.\n" + USER_WAIT + "Error:  token refused\n")
    assert run_.err == b""
