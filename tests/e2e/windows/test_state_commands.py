"""vkt.exe's status, logout and config under wine, on the state of a real login: the same facts as
the Linux build, the state files' paths as the Windows build forms them, and the configuration
block's files in the form Windows' own OpenSSH client reads."""
import json
import socket

import pytest

from enrol_support import resign_user_cert
from ssh_fixture import copy_home, stack, user_home  # noqa: F401  (stack: tools/ on the path)
import sshstack  # noqa: E402
from test_exe import linux_run
from wine_fixture import wine, windows_path  # noqa: F401

USER = sshstack.current_user()
CREDENTIALS = ["ssh_user-cert.pub", "ssh_user", "tls_client.crt", "tls_client.key"]


@pytest.fixture
def home(tmp_path, user_home):
    return copy_home(tmp_path, user_home)


def state_text(home):
    """The state directory as the Windows build names it: the home, then "/.vkt"."""
    return windows_path(home) + "/.vkt"


def without_paths_and_clock(doc):
    """The facts of a status document, less what differs between two runs and two systems."""
    text = json.dumps(doc)
    for key in ("state_dir", "path", "seconds_left"):
        text = text.replace('"%s"' % key, '"-"')
    return json.loads(text, object_pairs_hook=lambda pairs: {k: v for k, v in pairs if k != "-"})


def test_status(wine, home, tmp_path):
    win = wine.run_exe(home, "status", "--format", "json")
    assert (win.returncode, win.stderr) == (0, b"")
    doc = json.loads(win.stdout)
    assert doc["state_dir"] == state_text(home)
    assert doc["user_certificate"]["path"] == state_text(home) + "/ssh_user-cert.pub"
    linux = copy_home(tmp_path, home, "linux")
    lin = json.loads(linux_run(linux, "status", "--format", "json").stdout)
    assert without_paths_and_clock(doc) == without_paths_and_clock(lin)
    text = wine.run_exe(home, "status")
    assert text.returncode == 0
    assert b"\r\n" not in text.stdout
    assert ("  Principals:           %s\n" % USER).encode() in text.stdout


def test_logout_then_status(wine, home):
    r = wine.run_exe(home, "logout")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode() == "".join(
        "Removed %s/%s\n" % (state_text(home), n) for n in CREDENTIALS)
    assert not any((home / ".vkt" / n).exists() for n in CREDENTIALS)
    assert (home / ".vkt" / "tls_root_ca.crt").exists()
    s = wine.run_exe(home, "status")
    assert s.returncode == 1
    assert s.stderr.decode() == ("Error: not logged in: no user certificate at %s/ssh_user-cert.pub;"
                                 " log in with: vkt login\n" % state_text(home))


def test_config_block_in_windows_form(wine, home):
    r = wine.run_exe(home, "config", "-J", "proxy.velkari.example")
    assert (r.returncode, r.stderr) == (0, b"")
    native = windows_path(home) + "\\.vkt\\"
    lines = r.stdout.decode().splitlines()
    for line in ('  IdentityFile "%sssh_user"' % native,
                 '  CertificateFile "%sssh_user-cert.pub"' % native,
                 '  UserKnownHostsFile "%sknown_hosts"' % native,
                 '  GlobalKnownHostsFile "%sknown_hosts"' % native):
        assert line in lines
    assert "Host *.velkari.example !vkt-proxy-proxy.velkari.example" in lines
    known = (home / ".vkt" / "known_hosts").read_bytes()
    assert known.startswith(b"@cert-authority * ssh-ed25519 ") and b"\r" not in known


@pytest.mark.parametrize("command,status", [([], 1), (["echo", "never"], 255)],
                         ids=["shell", "command"])
def test_expired_certificate_refused_before_connecting(wine, home, tmp_path, _auth_server_session,
                                                       command, status):
    resign_user_cert(home, tmp_path, _auth_server_session.pki.user_ca, USER, "20200101:20200102")
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = str(listener.getsockname()[1])
        r = wine.run_exe(home, "ssh", USER + "@127.0.0.1", "-p", port, *command)
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()  # no connection was made
    assert (r.returncode, r.stdout) == (status, b"")
    err = r.stderr.decode()
    assert err.startswith("Error: your certificate expired at 2020-01-0"), err
    assert err.endswith(" ago); log in again with: vkt login\n"), err
