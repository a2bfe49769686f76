"""`vkt ssh` beyond the interactive shell, end to end against the real sshd of the test stack (the
target's sessions run /bin/sh without the user's start-up files): a remote command with its
output, standard error and exit status, streams through it, terminal choices (-t, -T) and the
window size, local port forwarding (-L, -N), and the statuses of vkt's own failures in command
mode."""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import sshstack  # noqa: E402

from conftest import VKT_BIN  # noqa: E402
from enrol_support import assert_error_line, env_for, log_entries, run, state  # noqa: E402
from forward_support import connect_when_listening, http_get, web  # noqa: E402,F401
from ssh_fixture import login_home, stack  # noqa: E402,F401
from terminal_support import finish, spawn_in_terminal  # noqa: E402

USER = sshstack.current_user()


@pytest.fixture
def home(tmp_path, login_home):
    """A fresh copy of the logged-in home, without the login's config.json (which names the
    proxy): connections are direct unless a test asks for the proxy."""
    h = tmp_path / "home"
    shutil.copytree(login_home, h)
    (h / ".vkt" / "config.json").unlink()
    log = h / ".vkt" / "velkari.log"
    if log.exists():
        log.unlink()
    return h


def target_args(stack, route, *options):
    args = ["ssh", *options, f"{USER}@127.0.0.1", "-p", str(stack.target.port)]
    if route == "proxy":
        args += ["-J", "127.0.0.1", "--proxy-ssh-port", str(stack.proxy.port)]
    return args


def completed(home):
    return log_entries(home)[-1] == ("info", "SSH Session Completed.")


# ---- a remote command: its streams and its exit status ---------------------------------------

# name -> (command words, standard input, standard output, standard error, exit status)
COMMANDS = {
    "output and errors apart": (["echo out; echo err >&2; echo more"], "", "out\nmore\n", "err\n",
                                0),
    "the remote status": (["exit 3"], "", "", "", 3),
    "words joined with single blanks": (["printf", "'<%s>'", "a", "b  c"], "", "<a><b><c>", "", 0),
    "words that look like options": (["echo", "-n", "--port", "x"], "", "--port x", "", 0),
    "after --": (["--", "echo", "-p", "1"], "", "-p 1\n", "", 0),
    "standard input, then its end": (["cat; echo after-eof"], "typed\n", "typed\nafter-eof\n", "",
                                     0),
    "no terminal without -t": (["tty"], "", "not a tty\n", "", 1),
    "killed by a signal": (["echo before; kill -TERM $$"], "", "before\n",
                           "Error: remote command killed by signal TERM\n", 128 + 15),
}


@pytest.mark.parametrize("route", ["direct", "proxy"])
@pytest.mark.parametrize("case", list(COMMANDS))
def test_remote_command(stack, home, case, route):
    words, stdin, stdout, stderr, status = COMMANDS[case]
    r = run(home, *target_args(stack, route), *words, input=stdin)
    assert (r.stdout, r.stderr, r.returncode) == (stdout, stderr, status)
    assert completed(home)


def test_streams_of_64_mib_both_ways(stack, home, tmp_path):
    data = os.urandom(64 << 20)
    digest = hashlib.sha256(data).hexdigest()
    up = run(home, *target_args(stack, "proxy"), "sha256sum", input=data, text=False)
    assert (up.stdout.split()[0].decode(), up.stderr, up.returncode) == (digest, b"", 0)
    source = tmp_path / "source"
    source.write_bytes(data)
    down = run(home, *target_args(stack, "proxy"), "cat", str(source), text=False)
    assert (hashlib.sha256(down.stdout).hexdigest(), down.stderr, down.returncode) == (digest, b"",
                                                                                      0)


def test_a_session_leaves_the_login_libraries_unloaded(stack, home):
    # The HTTP client and the login server's library (and the dozen libraries they bring) are
    # for the login roads: a session's memory and start-up do without them.
    proc = subprocess.Popen([VKT_BIN, *target_args(stack, "proxy"), "echo ready; cat"],
                            env=env_for(home), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"ready\n"
        maps = Path(f"/proc/{proc.pid}/maps").read_text()
    finally:
        out, err = proc.communicate(b"", timeout=60)
    assert (out, err, proc.returncode) == (b"", b"", 0)
    assert "libcrypto" in maps
    assert "libcurl" not in maps and "libmicrohttpd" not in maps


@pytest.mark.parametrize("options, words, stdin, stdout", [
    # A terminal forced for a command with no terminal here: the default size, and the
    # terminal's line ends.
    (["-t"], ["tty >/dev/null && stty size"], "", b"24 80\r\n"),
    # A shell without a terminal reads its script from standard input.
    (["-T"], [], "tty; echo from-script\n", b"not a tty\nfrom-script\n"),
])
def test_terminal_choices_without_a_terminal(stack, home, options, words, stdin, stdout):
    r = run(home, *target_args(stack, "direct", *options), *words, input=stdin, text=False)
    assert (r.stdout, r.stderr, r.returncode) == (stdout, b"", 0)


def test_command_with_a_terminal_and_its_size(stack, home):
    child = spawn_in_terminal(home, target_args(stack, "direct", "-t") + ["tty; stty size"],
                              rows=30, cols=90)
    child.expect(r"/dev/pts/\d+\r\n30 90\r\n")
    assert finish(child, home) == 0


@pytest.mark.parametrize("route", ["direct", "proxy"])
def test_window_size_follows_the_terminal(stack, home, route):
    """The shell sees each new size of the local window (window-change) without being asked."""
    child = spawn_in_terminal(home, target_args(stack, route), rows=33, cols=101)
    child.sendline("PS1='re''mote$ '")
    child.expect_exact("remote$ ")
    child.sendline("stty size")
    child.expect_exact("33 101")
    for rows, cols in ((40, 120), (25, 70)):
        child.setwinsize(rows, cols)
        # Waits on the remote side for the size to arrive, however the two threads interleave.
        child.sendline(f"until [ \"$(stty size)\" = '{rows} {cols}' ]; do sleep 0.1; done; "
                       f"echo resized-$(stty size | tr ' ' x)")
        child.expect_exact(f"resized-{rows}x{cols}")
    child.sendline("exit")
    assert finish(child, home) == 0


# ---- the statuses of command mode ---------------------------------------------------------------

def test_failures_of_vkt_end_with_255(stack, home):
    closed = sshstack.free_port()
    r = run(home, "ssh", f"{USER}@127.0.0.1", "-p", str(closed), "true")
    # Nothing on standard output in command mode: the line goes to standard error.
    assert (r.stdout, r.stderr, r.returncode) == (
        "", f"Error: Failed connecting to:  127.0.0.1:{closed}\n", 255)

    r = run(home, *target_args(stack, "direct"), "-J", "127.0.0.1", "--proxy-ssh-port",
            str(closed), "true")
    assert (r.stdout, r.returncode) == ("", 255)
    assert_error_line(r.stderr, home)

    (state(home) / "ssh_user-cert.pub").unlink()
    r = run(home, *target_args(stack, "direct"), "true")
    assert (r.stdout, r.returncode) == ("", 255)
    assert r.stderr.startswith("Error: ") and "ssh_user-cert.pub" in r.stderr


@pytest.mark.parametrize("args, line", [
    (["--bogus", f"{USER}@db1", "true"], "Error: unknown flag: --bogus"),
    (["@db1", "true"], "Error: Specify the user ID using the --user option"),
    (["-L", "8080:db", f"{USER}@db1"], "Error: bad local forwarding specification '8080:db'"),
])
def test_command_line_errors_keep_status_1(home, args, line):
    r = run(home, "ssh", *args)
    assert r.returncode == 1
    assert line in r.stdout + r.stderr


# ---- local port forwarding ------------------------------------------------------------------------

@pytest.mark.parametrize("route", ["direct", "proxy"])
def test_forwarding_until_interrupted(stack, home, web, route):
    port, refused_port = sshstack.free_port(), sshstack.free_port()
    closed = sshstack.free_port()
    proc = subprocess.Popen(
        [VKT_BIN, *target_args(stack, route, "-N", "-L", f"{port}:127.0.0.1:{web}",
                               "-L", f"127.0.0.1:{refused_port}:127.0.0.1:{closed}")],
        env=env_for(home), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    try:
        # Two connections at once, each its own channel.
        first = connect_when_listening(port, proc)
        second = socket.create_connection(("127.0.0.1", port), timeout=30)
        assert http_get(second, "/two").endswith(b"served /two\n")
        assert http_get(first, "/one").endswith(b"served /one\n")
        # A destination the target cannot reach: that connection is closed, the others go on.
        assert http_get(connect_when_listening(refused_port, proc), "/") == b""
        assert http_get(socket.create_connection(("127.0.0.1", port)), "/3").endswith(b"/3\n")
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    assert (out, err, proc.returncode) == (b"", b"", 0)
    errors = [msg for lvl, msg in log_entries(home) if lvl == "error"]
    assert len(errors) == 1 and errors[0].startswith(
        f"local forwarding 127.0.0.1:{refused_port} -> 127.0.0.1:{closed} failed: "
        "ssh: rejected: connect failed"), errors
    assert completed(home)


def test_forwarding_ends_with_the_command(stack, home, web):
    port = sshstack.free_port()
    proc = subprocess.Popen(
        [VKT_BIN, *target_args(stack, "direct", "-L", f"{port}:127.0.0.1:{web}"), "cat"],
        env=env_for(home), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert http_get(connect_when_listening(port, proc), "/x").endswith(b"served /x\n")
    out, err = proc.communicate(b"to cat\n", timeout=60)
    assert (out, err, proc.returncode) == (b"to cat\n", b"", 0)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=30)


def test_a_port_that_cannot_be_bound(stack, home):
    taken = socket.create_server(("127.0.0.1", 0))
    port = taken.getsockname()[1]
    try:
        for words in ([], ["echo", "not-here"]):
            r = run(home, *target_args(stack, "direct", "-L", f"{port}:127.0.0.1:22"), *words,
                    input="echo not-here\n")
            assert (r.stdout, r.returncode) == ("", 255)
            assert r.stderr.startswith(f"Error: cannot forward 127.0.0.1:{port} -> 127.0.0.1:22: "
                                       f"listen tcp 127.0.0.1:{port}: bind: "), r.stderr
            assert r.stderr.count("\n") == 1
    finally:
        taken.close()
