"""Secrets in a running vkt: the auth token leaves the process's command line once it is parsed,
and the process keeps its memory out of core files and away from the other processes of its
user, seen from outside through /proc."""
import os
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import VKT_BIN
from authserver_fixture import USER_PATH

TOKEN = "tok-4711-secret"
NOBODY = 65534


def wait_for(condition, what, deadline=60):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def core_limit(pid):
    """The soft and hard core file size limits of a process, as /proc shows them."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max core file size"):
                return line.split()[4:6]
    raise AssertionError("no core limit for %d" % pid)


def env_with_home(home):
    env = dict(os.environ)
    for k in ("HOMEDRIVE", "HOMEPATH", "USERPROFILE"):
        env.pop(k, None)
    env["HOME"] = str(home)
    return env


# name -> (arguments, the token's way in: standard input or VKT_TOKEN, every value given)
SPELLINGS = {
    "long": (["--token", TOKEN], {}, [TOKEN]),
    "long-equals": (["--token=" + TOKEN], {}, [TOKEN]),
    "short": (["-t", TOKEN], {}, [TOKEN]),
    "short-joined": (["-t" + TOKEN], {}, [TOKEN]),
    # given again: the earlier value goes too, also when the later one ends it
    "repeated": (["-t", "tok-earlier", "--token", TOKEN], {}, ["tok-earlier", TOKEN]),
    "repeated-ending-the-earlier": (["--token", "tok-x" + TOKEN, "-t" + TOKEN], {},
                                    ["tok-x" + TOKEN, TOKEN]),
    "standard input": (["--token", "-"], {"input": TOKEN + "\n"}, [TOKEN]),
    "environment": ([], {"env": {"VKT_TOKEN": TOKEN}}, [TOKEN]),
    "option over environment": (["-t", TOKEN], {"env": {"VKT_TOKEN": "tok-env"}},
                                [TOKEN, "tok-env"]),
}


@pytest.mark.parametrize("case", list(SPELLINGS))
def test_token_leaves_the_command_line_and_environment(home, auth_server, case):
    """Seen from outside while the login waits for its answer: no value given for the token is
    in the process's arguments or its environment, and the last one is the one used."""
    args, way, given = SPELLINGS[case]
    for value in given:
        auth_server.settings.tokens[value] = "alice"
    (home / ".vkt").mkdir()
    (home / ".vkt" / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    hold = threading.Event()
    auth_server.fault(USER_PATH, hold=hold)  # the login waits for its answer while we look
    proc = subprocess.Popen([VKT_BIN, "login", "-a", auth_server.name, "--user", "alice", *args],
                            env={**env_with_home(home), **way.get("env", {})},
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        proc.stdin.write(way.get("input", "").encode())
        proc.stdin.close()
        wait_for(lambda: auth_server.requests_to(USER_PATH), "the login's request")
        for name in ("cmdline", "environ"):
            with open("/proc/%d/%s" % (proc.pid, name), "rb") as f:
                seen = f.read()
            # Every value given begins so: no piece of one is left either.
            assert b"tok-" not in seen, (name, seen)
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            assert f.read().startswith(VKT_BIN.encode() + b"\0login\0-a\0")
        assert core_limit(proc.pid) == ["0", "0"]
    finally:
        hold.set()
        out, err = proc.stdout.read(), proc.stderr.read()  # a few lines: no pipe fills
        proc.wait(timeout=120)
    assert proc.returncode == 0, (out, err)
    assert b"Successfully downloaded" in out
    assert [r.header("Authorization") for r in auth_server.requests_to(USER_PATH)] == \
        ["Bearer " + TOKEN]


@pytest.mark.parametrize("given,line", [
    ("", "Error: No auth token on standard input."),
    ("\n", "Error: No auth token on standard input."),
    ("x" * 65537, "Error: The auth token on standard input is longer than 65536 bytes."),
], ids=["empty", "empty line", "too long"])
def test_unusable_token_on_standard_input(run_vkt, auth_server, given, line):
    r = run_vkt("login", "-a", auth_server.name, "--token", "-", input=given)
    assert (r.returncode, r.stdout) == (1, line + "\n")
    assert auth_server.requests == []


def test_not_dumpable_for_its_own_user():
    """Run as another user, vkt's /proc files belong to root, as those of a process that is not
    dumpable: that user's other processes can neither read its memory nor trace it."""
    home = tempfile.mkdtemp(prefix="vkt-nobody-")
    try:
        os.chmod(home, 0o755)
        os.chown(home, NOBODY, NOBODY)
        proc = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", VKT_BIN,
             "login", "-a", "auth.example", "--user", "alice", "--no-redirect"],
            env=env_with_home(home), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # The login URL is printed once vkt waits for the browser.
            out = b""
            while b"/login \n" not in out:
                chunk = proc.stdout.read1(4096)
                assert chunk, (out, proc.stderr.read())
                out += chunk
            with open("/proc/%d/status" % proc.pid) as f:
                uid_line = next(l for l in f if l.startswith("Uid:"))
            assert uid_line.split()[1:] == [str(NOBODY)] * 4
            for name in ("mem", "environ", "status"):
                assert os.stat("/proc/%d/%s" % (proc.pid, name)).st_uid == 0, name
            assert core_limit(proc.pid) == ["0", "0"]
        finally:
            proc.kill()
            proc.communicate()
    finally:
        subprocess.run(["rm", "-rf", home], check=True)
