"""`vkt ssh` reads the user certificate's dates before it connects: outside them it says so and
makes no connection at all (status 1, 255 for a remote command); near their end it connects and
warns once."""
import re
import select
import socket

import pytest

from enrol_support import log_entries, resign_user_cert, run, state
from ssh_fixture import USER, copy_home, login_home, stack  # noqa: F401

LOG_IN_AGAIN = "; log in again with: vkt login\n"
SPAN = r"(\d+[dhm] \d+[hms]|\d+s)"
ZONE = {"TZ": "XYZ-1"}


@pytest.fixture
def home(tmp_path, login_home):
    """The logged-in home without the remembered proxy: a direct connection unless -J is given."""
    h = copy_home(tmp_path, login_home)
    (state(h) / "config.json").unlink()
    return h


@pytest.fixture
def listener():
    """A TCP port that accepts into its queue and never answers: where a connection would show."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        yield s


def connections(listener):
    """The connections waiting in the listener's queue (vkt has ended: any it made is there)."""
    n = 0
    while select.select([listener], [], [], 0)[0]:
        listener.accept()[0].close()
        n += 1
    return n


@pytest.mark.parametrize("validity,line", [
    ("20200101:20200102",
     re.escape("Error: your certificate expired at 2020-01-02 01:00:00 +01:00 (") + SPAN +
     re.escape(" ago)" + LOG_IN_AGAIN)),
    ("20990101:20990102",
     re.escape("Error: your certificate is not valid before 2099-01-01 01:00:00 +01:00 (in ") +
     SPAN + re.escape(")" + LOG_IN_AGAIN)),
], ids=["expired", "not yet valid"])
@pytest.mark.parametrize("route", ["direct", "proxy"])
@pytest.mark.parametrize("command,status", [([], 1), (["echo", "never"], 255)],
                         ids=["shell", "command"])
def test_refused_before_connecting(home, tmp_path, auth_server, listener, validity, line, route,
                                   command, status):
    resign_user_cert(home, tmp_path, auth_server.pki.user_ca, USER, validity)
    port = str(listener.getsockname()[1])
    args = ["ssh", f"{USER}@127.0.0.1", "-p", port]
    if route == "proxy":
        args += ["-J", "127.0.0.1", "--proxy-ssh-port", port]
    # A failure of vkt itself ends a remote command's run with 255, as OpenSSH's client does.
    r = run(home, *args, *command, input="echo never\n", env=ZONE)
    assert (r.returncode, r.stdout) == (status, "")
    assert re.fullmatch(line, r.stderr), r.stderr
    assert connections(listener) == 0
    assert [(lvl, m) for lvl, m in log_entries(home) if lvl == "error"] == [
        ("error", r.stderr.strip().removeprefix("Error: "))]


@pytest.mark.parametrize("command,script", [([], "echo connected\n"), (["echo connected"], "")],
                         ids=["shell", "command"])
def test_warned_near_the_end(home, tmp_path, auth_server, stack, command, script):
    resign_user_cert(home, tmp_path, auth_server.pki.user_ca, USER, "-5m:+4m")
    r = run(home, "ssh", f"{USER}@127.0.0.1", "-p", stack.target.address.rsplit(":", 1)[1],
            "-J", "127.0.0.1", "--proxy-ssh-port", stack.proxy.address.rsplit(":", 1)[1],
            *command, input=script, env=ZONE)
    assert (r.returncode, r.stdout) == (0, "connected\n")
    assert re.fullmatch(re.escape("Warning: your certificate expires at ") +
                        r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+01:00 \(in [34]m \d+s\)" +
                        re.escape(LOG_IN_AGAIN), r.stderr), r.stderr
