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


SPELLINGS = [
    ("long", ["--token", TOKEN]),
    ("long-equals", ["--token=" + TOKEN]),
    ("short", ["-t", TOKEN]),
    ("short-joined", ["-t" + TOKEN]),
]


@pytest.mark.parametrize("spelling", [s for _, s in SPELLINGS], ids=[n for n, _ in SPELLINGS])
def test_token_leaves_the_command_line(home, auth_server, spelling):
    auth_server.settings.tokens[TOKEN] = "alice"
    (home / ".vkt").mkdir()
    (home / ".vkt" / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    hold = threading.Event()
    auth_server.fault(USER_PATH, hold=hold)  # the login waits for its answer while we look
    proc = subprocess.Popen([VKT_BIN, "login", "-a", auth_server.name, "--user", "alice", *spelling],
                            env=env_with_home(home), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        wait_for(lambda: auth_server.requests_to(USER_PATH), "the login's request")
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            cmdline = f.read()
        assert TOKEN.encode() not in cmdline
        assert cmdline.startswith(VKT_BIN.encode() + b"\0login\0-a\0")
        assert core_limit(proc.pid) == ["0", "0"]
    finally:
        hold.set()
        out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, (out, err)
    assert b"Successfully downloaded" in out
    assert [r.header("Authorization") for r in auth_server.requests_to(USER_PATH)] == \
        ["Bearer " + TOKEN]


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
