"""Shared fixtures: the built binary, a fresh home directory for every test, and another local
user for the tests that play one."""
import os
import pwd
import subprocess

import pytest

VKT_BIN = os.environ.get("VKT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "vkt")

# A terminal whose locale is not UTF-8 gets every byte beyond ASCII escaped: vkt's output is read
# as UTF-8 here, unless a test chooses another locale.
for _name in ("LC_ALL", "LC_CTYPE"):
    os.environ.pop(_name, None)
os.environ["LANG"] = "C.UTF-8"

# windows/ runs the Windows build under wine, when VKT_EXE names it.
collect_ignore = [] if os.environ.get("VKT_EXE") else ["windows"]


@pytest.fixture
def home(tmp_path):
    """A fresh home directory; HOME and the Windows variables point at it."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def run_vkt(home):
    """Runs vkt with the fresh home; returns the CompletedProcess (text mode)."""
    def run(*args, env=None, input=None, timeout=60, cwd=None):
        e = dict(os.environ)
        for k in ("HOMEDRIVE", "HOMEPATH", "USERPROFILE"):
            e.pop(k, None)
        e["HOME"] = str(home)
        if env:
            e.update(env)
        return subprocess.run([VKT_BIN, *args], env=e, input=input, capture_output=True,
                              text=True, timeout=timeout, cwd=cwd)
    return run

from authserver_fixture import _auth_server_session, auth_server  # noqa: E402,F401


class OtherUser:
    """A throw-away local account: `uid`, `gid`, and `run` for a command as that user."""

    def __init__(self, name):
        self.name = name
        entry = pwd.getpwnam(name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def run(self, args, **kw):
        return subprocess.run(args, user=self.uid, group=self.gid, extra_groups=[], cwd="/",
                              capture_output=True, text=True, timeout=120, **kw)


@pytest.fixture(scope="session")
def other_user():
    """Another user of this machine (the tests run as root, which may make one), removed at the
    end of the session."""
    if os.geteuid() != 0:
        pytest.skip("needs root to make another user")
    name = "vkt-other-%d" % os.getpid()
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    name], check=True, capture_output=True)
    try:
        yield OtherUser(name)
    finally:
        subprocess.run(["userdel", name], capture_output=True)
