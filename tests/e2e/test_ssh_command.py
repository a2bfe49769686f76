"""`vkt ssh` end to end: two real sshd on loopback (a proxy that allows TCP forwarding and a
target), host certificates signed by the test Auth Server's host CA, and the user's certificate
from a real `vkt login --token` against that Auth Server."""
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pexpect
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import sshstack  # noqa: E402
from sshstack import KeyPair, make_key, sign  # noqa: E402

from conftest import VKT_BIN  # noqa: E402
from enrol_support import assert_error_line, env_for, log_entries, run, state  # noqa: E402
from ssh_fixture import login_home, stack  # noqa: E402,F401
from terminal_support import finish, spawn_in_terminal  # noqa: E402

USER = sshstack.current_user()
PASSPHRASE = "correct horse battery"


# ---- the stack and a logged-in home (ssh_fixture) ----------------------------------------

@pytest.fixture
def home(tmp_path, login_home):
    """A fresh copy of the logged-in home with an empty log. The login's config.json (which names
    the proxy) is kept aside as login-config.json, so connections are direct unless a test asks
    for the proxy."""
    h = tmp_path / "home"
    shutil.copytree(login_home, h)
    (h / ".vkt" / "config.json").rename(h / "login-config.json")
    log = h / ".vkt" / "velkari.log"
    if log.exists():
        log.unlink()
    return h


def port_of(address):
    return address.rsplit(":", 1)[1]


def direct_args(server):
    return ["ssh", f"{USER}@127.0.0.1", "-p", port_of(server.address)]


def proxy_args(proxy, target):
    return [*direct_args(target), "-J", "127.0.0.1", "--proxy-ssh-port", port_of(proxy.address)]


# ---- the log -----------------------------------------------------------------------------------

def completed(entries):
    return entries[-1] == ("info", "SSH Session Completed.")


# ---- sessions with standard input from a pipe ---------------------------------------------------

SCRIPT = "tty; echo hello; exit 3\n"


@pytest.mark.parametrize("route", ["direct", "proxy option", "proxy from config.json"])
def test_piped_session(stack, home, route):
    if route == "direct":
        args = direct_args(stack.target)
    elif route == "proxy option":
        args = proxy_args(stack.proxy, stack.target)
    else:
        shutil.copy(home / "login-config.json", state(home) / "config.json")
        args = direct_args(stack.target)
    r = run(home, *args, input=SCRIPT)
    # No pseudo-terminal without a terminal, end of input reaches the shell, the remote exit
    # status stays remote.
    assert r.stdout == "not a tty\nhello\n"
    assert r.stderr == ""
    assert r.returncode == 0
    hops = [stack.target] if route == "direct" else [stack.proxy, stack.target]
    entries = log_entries(home)
    assert [e for e in entries if e[0] == "info"] == [
        *(("info", "hostname:  " + s.address) for s in hops), ("info", "SSH Session Completed.")]
    assert [lvl for lvl, _ in entries if lvl not in ("info", "debug")] == []


def test_end_of_input_reaches_remote(stack, home):
    r = run(home, *proxy_args(stack.proxy, stack.target), input="cat; echo after-eof\n")
    assert r.stdout == "after-eof\n"
    assert r.returncode == 0


# ---- a real terminal ------------------------------------------------------------------------------

@pytest.mark.parametrize("route", ["direct", "proxy"])
def test_terminal_session(stack, home, route):
    args = direct_args(stack.target) if route == "direct" else proxy_args(stack.proxy, stack.target)
    child = spawn_in_terminal(home, args, rows=33, cols=101)
    child.sendline("PS1='re''mote$ '")
    child.expect_exact("remote$ ")
    # The remote side echoes what is typed, and sees a terminal of the local size.
    child.sendline("stty -a; echo typed-$((40+2))")
    child.expect_exact("stty -a; echo typed-$((40+2))")
    # (The speeds of 14400 baud sent with the request have no Linux equivalent; sshd shows 9600.)
    child.expect(r"rows 33; columns 101;")
    child.expect(r"[^-]echo[ ;]")
    child.expect_exact("typed-42")
    child.sendline("tty")
    child.expect(r"/dev/pts/\d+")
    child.sendline("exit 5")
    assert finish(child, home) == 0
    assert completed(log_entries(home))


@pytest.fixture
def encrypted_home(home, auth_server):
    """The home after a `vkt login --encrypt-key`: the private key is PEM-encrypted."""
    auth_server.settings.principals = [USER]
    child = pexpect.spawn(VKT_BIN, ["login", "--auth-server", auth_server.name, "--token",
                                    "test-token", "--user", USER, "--encrypt-key"],
                          env=env_for(home), encoding="utf-8", timeout=60)
    while child.expect_exact(["Enter a passphrase to encrypt your private key: ",
                              pexpect.EOF]) == 0:
        child.sendline(PASSPHRASE)
    child.close()
    assert child.exitstatus == 0, child.before
    assert "ENCRYPTED" in (state(home) / "ssh_user").read_text()
    (state(home) / "config.json").unlink()
    return home


def test_passphrase_prompt(stack, encrypted_home):
    home = encrypted_home
    child = spawn_in_terminal(home, direct_args(stack.target))
    child.expect_exact("Enter the passphrase to decrypt your private key: ")
    child.sendline(PASSPHRASE)
    child.sendline("PS1='re''mote$ '")
    child.expect_exact("remote$ ")
    assert PASSPHRASE not in child.before
    child.sendline("exit")
    assert finish(child, home) == 0
    assert [lvl for lvl, _ in log_entries(home)].count("fatal") == 0


def test_passphrase_failures(stack, encrypted_home):
    home = encrypted_home
    # Standard input is not a terminal: no passphrase can be read, before any connection.
    r = run(home, *direct_args(stack.target), input="secret\n")
    assert (r.stdout, r.returncode) == (
        "Enter the passphrase to decrypt your private key: Error: Failed reading the passphrase.\n", 1)
    assert not any(msg.startswith("hostname:") for _, msg in log_entries(home))
    # A wrong passphrase.
    child = spawn_in_terminal(home, direct_args(stack.target))
    child.expect_exact("Enter the passphrase to decrypt your private key: ")
    child.sendline("wrong")
    child.expect_exact("Error: Failed to decrypt the private key with the passphrase provided.")
    assert finish(child, home) == 1


def test_host_ca_file_gone_at_rekey(stack, home):
    """A re-key checks the host certificate again; with the host CA file gone the run ends
    (fatal, exit status 1) from the engine's thread, and the terminal is still put back."""
    server = stack.sshd(host_keys=[stack.host_key(name="rekey_host")],
                        extra=["RekeyLimit default 1s"])
    try:
        child = spawn_in_terminal(home, direct_args(server))
        child.sendline("PS1='re''mote$ '")
        child.expect_exact("remote$ ")
        (state(home) / "ssh_host_ca-cert.pub").unlink()
        time.sleep(2)
        child.sendline("echo still-there")
        status = finish(child, home)
    finally:
        server.stop()
    assert status == 1
    entries = log_entries(home)
    assert entries[-2:] == [("info", "hostname:  " + server.address),
                            ("fatal", "Failed to read host ca public key ")]


def test_output_into_closed_pipe(stack, home):
    """Standard output into a pipe whose reader has gone ends the run by SIGPIPE; the terminal on
    standard input is put back all the same."""
    # (pexpect's children inherit SIGPIPE ignored; a shell's children have it at its default.)
    child = spawn_in_terminal(home, [*direct_args(stack.target), "|", "head", "-c", "1"],
                              prefix=["env", "--default-signal=PIPE"])
    # Each line typed makes the remote side write again, until a write meets the closed pipe.
    for _ in range(30):
        child.sendline("echo more output")
        if child.expect([r"VKT-EXIT=", pexpect.TIMEOUT], timeout=1) == 0:
            break
    child.expect(pexpect.EOF)
    assert (Path(home) / "stty.after").read_text() == (Path(home) / "stty.before").read_text()


def test_pty_refused_aborts(stack, home, tmp_path):
    server = stack.sshd(host_keys=[stack.host_key(name="notty_host")], extra=["PermitTTY no"])
    try:
        child = spawn_in_terminal(home, direct_args(server))
        status = finish(child, home)
    finally:
        server.stop()
    assert status == 2
    assert not completed(log_entries(home))


# ---- host keys that are refused ---------------------------------------------------------------

def _host_pair(stack, name, certify=True, ca=None, principals=("127.0.0.1",), validity="-5m:+1h"):
    pair = make_key(stack.dir / name, "ed25519")
    if certify:
        sign(ca or stack.host_ca, pair, "host", list(principals), host=True, validity=validity)
    return pair


def _other_ca(stack):
    path = stack.dir / "other_host_ca"
    if not path.exists():
        make_key(path, "ed25519")
    return KeyPair(path, Path(str(path) + ".pub"))


# name -> (how the target's host key is made, refusal reason)
REFUSALS = {
    "plain host key": (dict(certify=False), "ssh: non-certificate host key"),
    "other CA": (dict(ca="other"), "ssh: no authorities for hostname: {addr}"),
    "expired": (dict(validity="-2h:-1h"), "ssh: cert has expired"),
    "not yet valid": (dict(validity="+1h:+2h"), "ssh: cert is not yet valid"),
    "principal mismatch": (dict(principals=("db.example",)),
                           'ssh: principal "127.0.0.1" not in the set of valid principals '
                           'for given certificate: ["db.example"]'),
}


def _write_host_ca_file(stack, home, kind):
    path = state(home) / "ssh_host_ca-cert.pub"
    ours = path.read_text()
    if kind == "other first":
        other = _host_pair(stack, "other_bundle", ca=_other_ca(stack), principals=("host-ca",))
        path.write_text(other.cert.read_text() + ours)
    elif kind == "comment first":
        path.write_text("# host CA of the test Auth Server\r\n\n" + ours)


def _connect_once(stack, home, route, server):
    """One `vkt ssh` to a throw-away server, which is stopped afterwards. A failed connection ends
    with status 1 and the completion line logged; through the proxy, where the console has no
    line of its own for it, one line on the error stream says what failed."""
    try:
        args = direct_args(server) if route == "direct" else proxy_args(stack.proxy, server)
        r = run(home, *args, input="echo not-here\n")
    finally:
        server.stop()
    assert r.returncode == 1
    if route == "direct":
        assert r.stderr == ""
    else:
        assert_error_line(r.stderr, home)
    entries = log_entries(home)
    assert completed(entries)
    return r, entries


@pytest.mark.parametrize("route", ["direct", "proxy"])
@pytest.mark.parametrize("case", list(REFUSALS))
def test_refused_target(stack, home, case, route):
    make, reason = REFUSALS[case]
    if make.get("ca") == "other":
        make = dict(make, ca=_other_ca(stack))
    server = stack.sshd(host_keys=[_host_pair(stack, "refused_" + case.replace(" ", "_"), **make)])
    r, entries = _connect_once(stack, home, route, server)
    if route == "direct":
        assert r.stdout == f"Error: Failed connecting to:  127.0.0.1:{server.port}\n"
    else:
        assert r.stdout == ""
        assert ("error", "ssh: handshake failed: " + reason.format(addr=server.address)) in entries
    # The host CA file is consulted only for a certificate.
    assert (("info", "hostname:  " + server.address) in entries) == (case != "plain host key")


@pytest.mark.parametrize("route", ["direct", "proxy"])
def test_host_ca_file_first_certificate_decides(stack, home, route):
    """Only the first certificate's signing key is trusted: the first host checked is refused."""
    _write_host_ca_file(stack, home, "other first")
    args = direct_args(stack.target) if route == "direct" else proxy_args(stack.proxy, stack.target)
    r = run(home, *args, input="echo not-here\n")
    assert r.returncode == 1
    entries = log_entries(home)
    if route == "direct":
        assert r.stdout == f"Error: Failed connecting to:  {stack.target.address}\n"
        assert r.stderr == ""
    else:
        addr = stack.proxy.address
        assert r.stdout == ""
        assert_error_line(r.stderr, home)
        assert entries[:-1] == [
            ("info", "hostname:  " + addr),
            ("error", f"ssh connection to server failed:  {addr} "
                      f"ssh: handshake failed: ssh: no authorities for hostname: {addr}")]
    assert completed(entries)


def test_refused_proxy(stack, home):
    server = stack.sshd(host_keys=[_host_pair(stack, "plain_proxy", certify=False)])
    try:
        r = run(home, *proxy_args(server, stack.target), input="echo not-here\n")
    finally:
        server.stop()
    assert (r.stdout, r.returncode) == ("", 1)
    assert r.stderr == (f"Error: could not connect to the SSH proxy {server.address}: ssh: "
                        f"handshake failed: ssh: non-certificate host key (details in "
                        f"{state(home) / 'velkari.log'})\n")
    assert log_entries(home) == [
        ("error", f"ssh connection to server failed:  {server.address} "
                  "ssh: handshake failed: ssh: non-certificate host key"),
        ("info", "SSH Session Completed."),
    ]


def test_host_ca_file_with_comment_first(stack, home):
    _write_host_ca_file(stack, home, "comment first")
    r = run(home, *proxy_args(stack.proxy, stack.target), input="echo through\n")
    assert (r.stdout, r.returncode) == ("through\n", 0)


# ---- credentials that cannot be used -------------------------------------------------------------

def _damage(home, stack, kind):
    d = state(home)
    if kind == "no cert":
        (d / "ssh_user-cert.pub").unlink()
    elif kind == "no cert, no key":
        (d / "ssh_user-cert.pub").unlink()
        (d / "ssh_user").unlink()
    elif kind == "cert garbage":
        (d / "ssh_user-cert.pub").write_text("# nothing\nssh-ed25519 !!!\n")
    elif kind == "no key":
        (d / "ssh_user").unlink()
    elif kind == "key garbage":
        (d / "ssh_user").write_text("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n")
    elif kind == "plain public key":
        pair = make_key(stack.dir / "plain_user", "rsa", "pem")
        shutil.copy(pair.pub, d / "ssh_user-cert.pub")
    elif kind == "cert of another key":
        pair = stack.user_key("rsa", "pem", name="other_user")
        shutil.copy(pair.cert, d / "ssh_user-cert.pub")
    elif kind == "no host CA file":
        (d / "ssh_host_ca-cert.pub").unlink()
    elif kind == "host CA garbage":
        (d / "ssh_host_ca-cert.pub").write_text("\n# none\n")
    elif kind == "host CA plain key":
        shutil.copy(stack.host_ca.pub, d / "ssh_host_ca-cert.pub")
    elif kind.startswith("key mode "):
        (d / "ssh_user").chmod(int(kind.split()[-1], 8))


FATALS = {
    "no cert": "Failed to load user certificate: {state}/ssh_user-cert.pub",
    "no cert, no key": "Failed to load user certificate: {state}/ssh_user-cert.pub",
    "cert garbage": "Failed to parse user certificate: {state}/ssh_user-cert.pub",
    "no key": "Failed to load user private key: {state}/ssh_user",
    "key garbage": "Failed to parse user private key: {state}/ssh_user",
    "plain public key": "Host public key file is not a SSH certificate",
    "cert of another key": "Failed to parse signer from cert",
    "no host CA file": "Failed to read host ca public key ",
    "host CA garbage": "Failed to parse host ca public key",
    "host CA plain key": "Failed: host ca public key not a certificate.",
    # As ssh refuses an unprotected private key file.
    "key mode 0644": "Unprotected user private key: {state}/ssh_user has permissions 0644, so "
                     "other users can read it; make it yours alone with: chmod 600 {state}/ssh_user",
    "key mode 0640": "Unprotected user private key: {state}/ssh_user has permissions 0640, so "
                     "other users can read it; make it yours alone with: chmod 600 {state}/ssh_user",
}


@pytest.mark.parametrize("route", ["direct", "proxy"])
@pytest.mark.parametrize("kind", list(FATALS))
def test_fatal_credentials(stack, home, kind, route):
    _damage(home, stack, kind)
    args = direct_args(stack.target) if route == "direct" else proxy_args(stack.proxy, stack.target)
    r = run(home, *args, input="echo not-here\n")
    fatal = FATALS[kind].format(state=state(home))
    assert (r.stdout, r.returncode) == ("", 1)
    # The line ends with the log's entry; a host CA failure says first that the handshake failed.
    assert r.stderr.startswith("Error: ")
    assert r.stderr.endswith(f"{fatal.rstrip()} (details in {state(home) / 'velkari.log'})\n")
    assert r.stderr.count("\n") == 1
    entries = log_entries(home)
    assert entries[-1] == ("fatal", fatal)
    assert [lvl for lvl, _ in entries].count("fatal") == 1
    assert not completed(entries)


# ---- banners, unreachable hosts, arguments -----------------------------------------------------

def test_banner_byte_for_byte(stack, home):
    banner = "Welcome \u00e9\u4e16\r\n\tauthorised use only\n".encode()
    path = stack.dir / "banner.txt"
    path.write_bytes(banner)
    server = stack.sshd(host_keys=[stack.host_key(name="banner_host")], extra=[f"Banner {path}"])
    try:
        r = subprocess.run([VKT_BIN, *direct_args(server)], env=env_for(home), input=b"echo hi\n",
                           capture_output=True, timeout=60)
    finally:
        server.stop()
    assert (r.stderr, r.stdout, r.returncode) == (banner, b"hi\n", 0)


def test_unreachable(stack, home):
    closed = sshstack.free_port()
    r = run(home, "ssh", f"{USER}@127.0.0.1", "-p", str(closed))
    assert (r.stdout, r.stderr, r.returncode) == (
        f"Error: Failed connecting to:  127.0.0.1:{closed}\n", "", 1)
    assert log_entries(home) == [("info", "SSH Session Completed.")]

    (state(home) / "velkari.log").unlink()
    r = run(home, *direct_args(stack.target), "-J", "127.0.0.1", "--proxy-ssh-port", str(closed))
    assert (r.stdout, r.returncode) == ("", 1)
    assert_error_line(r.stderr, home)
    entries = log_entries(home)
    assert entries[0][0] == "error"
    assert entries[0][1].startswith(f"ssh connection to server failed:  127.0.0.1:{closed} ")
    assert entries[1:] == [("info", "SSH Session Completed.")]


@pytest.mark.parametrize("arg, message", [
    ("alice@", "Error: Specify a hostname using the --host option"),
    ("@", "Error: Specify a hostname using the --host option"),
    ("@db1", "Error: Specify the user ID using the --user option"),
])
def test_empty_user_or_host(home, arg, message):
    shutil.rmtree(state(home))  # no credential file is needed for these
    r = run(home, "ssh", arg)
    assert (r.stdout, r.returncode) == (message + "\n", 1)


@pytest.mark.parametrize("route", ["direct", "proxy"])
def test_session_refused(stack, home, route):
    """A server that allows no sessions (MaxSessions 0) refuses the session channel."""
    server = stack.sshd(host_keys=[stack.host_key(name="nosession_host")], extra=["MaxSessions 0"])
    r, entries = _connect_once(stack, home, route, server)
    errors = [msg for lvl, msg in entries if lvl == "error"]
    if route == "direct":
        assert r.stdout.startswith("Error: Failed creating new SSH session:  ")
        assert len(r.stdout.splitlines()) == 1 and errors == []
    else:
        assert r.stdout == ""
        assert len(errors) == 1 and "ssh connection to server failed" not in errors[0]


@pytest.mark.parametrize("host, port, reason", [
    ("db1:22", "4022", "address db1:22:4022: too many colons in address"),
    ("127.0.0.1", "70000", "address 127.0.0.1:70000: invalid port"),
])
def test_target_address_that_cannot_be_forwarded(stack, home, host, port, reason):
    """Through the proxy the target address must split into a host and a port of 16 bits."""
    r = run(home, "ssh", f"{USER}@{host}", "-p", port, "-J", "127.0.0.1",
            "--proxy-ssh-port", port_of(stack.proxy.address))
    assert (r.stdout, r.returncode) == ("", 1)
    assert_error_line(r.stderr, home)
    assert log_entries(home) == [("info", "hostname:  " + stack.proxy.address),
                                 ("error", reason), ("info", "SSH Session Completed.")]
