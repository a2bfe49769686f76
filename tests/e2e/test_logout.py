"""`vkt logout`: the user's short-lived keys and certificates go, trust anchors and a host's
credentials stay; a file that cannot be removed fails the run without undoing the rest."""
import fcntl
import subprocess

import pytest

from conftest import VKT_BIN
from enrol_support import assert_error_line, env_for, log_entries, log_in, run, state
from ssh_fixture import USER, copy_home

CREDENTIALS = ["ssh_user-cert.pub", "ssh_user", "tls_client.crt", "tls_client.key"]
KEPT = ["tls_root_ca.crt", "ssh_host_ca-cert.pub", "config.json", "velkari.log", "vkt.lock",
        "host_id", "ssh_host", "ssh_host-cert.pub", "ssh_user_ca.pub", "tls_server.key",
        "tls_server.crt"]


@pytest.fixture(scope="module")
def login_home(tmp_path_factory, _auth_server_session):
    """A user login and a host enrolment in one home."""
    home = tmp_path_factory.mktemp("logout") / "home"
    home.mkdir()
    log_in(home, _auth_server_session, USER)
    r = run(home, "login", "-a", _auth_server_session.name, "--host", "web1.velkari.test",
            "--token", "test-token")
    assert r.returncode == 0, r.stdout
    return home


@pytest.fixture
def home(tmp_path, login_home):
    return copy_home(tmp_path, login_home)


def removed_lines(home, names):
    return "".join("Removed %s\n" % (state(home) / n) for n in names)


@pytest.mark.parametrize("leftover", [[], ["ssh_user.tmp", "tls_client.crt.tmp"]],
                         ids=["files", "with staging leftovers"])
def test_removes_the_credentials_and_keeps_the_rest(home, leftover):
    for name in leftover:
        (state(home) / name).write_text("staged")
    kept = {n: (state(home) / n).read_bytes() for n in KEPT if n != "velkari.log"}
    r = run(home, "logout")
    assert (r.returncode, r.stderr) == (0, "")
    # Each removed file once, in the order of removal (certificates first, staging names after
    # their file).
    order = ["ssh_user-cert.pub", "ssh_user", "ssh_user.tmp", "tls_client.crt",
             "tls_client.crt.tmp", "tls_client.key"]
    assert r.stdout == removed_lines(home, [n for n in order if n in CREDENTIALS + leftover])
    left = sorted(p.name for p in state(home).iterdir())
    assert left == sorted(KEPT)
    assert {n: (state(home) / n).read_bytes() for n in kept} == kept
    assert [m for lvl, m in log_entries(home) if lvl == "info"][-len(CREDENTIALS + leftover):] == \
        ["Removed %s" % (state(home) / n) for n in order if n in CREDENTIALS + leftover]
    # Nothing left to remove: said so, and no failure.
    again = run(home, "logout")
    assert (again.returncode, again.stderr) == (0, "")
    assert again.stdout == "Not logged in: no user credentials in %s.\n" % state(home)
    assert run(home, "status").returncode == 1


def test_a_file_that_cannot_be_removed(home):
    # A directory in the key's place: no file removal takes it away.
    key = state(home) / "tls_client.key"
    key.unlink()
    key.mkdir()
    (key / "inside").write_text("x")
    r = run(home, "logout")
    assert r.returncode == 1
    assert r.stdout == removed_lines(home, ["ssh_user-cert.pub", "ssh_user", "tls_client.crt"])
    assert_error_line(r.stderr, home)
    assert r.stderr.startswith("Error: could not log out: remove %s: " % key)
    # What went stays gone; the rest is untouched.
    assert not any((state(home) / n).exists() for n in CREDENTIALS[:3])
    assert (key / "inside").read_text() == "x"
    assert ("error", "remove %s: is a directory" % key) in log_entries(home)


def test_waits_for_a_reader(home):
    """A status under way (a reader of the lock) is waited for; the notice says so."""
    with open(state(home) / "vkt.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        p = subprocess.Popen([VKT_BIN, "logout"], env=env_for(home), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        notice = p.stderr.readline()
        # Nothing is removed while the lock is held.
        assert (state(home) / "ssh_user").exists()
        fcntl.flock(lock, fcntl.LOCK_UN)
        out, err = p.communicate(timeout=90)
    assert notice == "Waiting for another vkt run to finish (lock file %s)...\n" % (
        state(home) / "vkt.lock")
    assert (p.returncode, err) == (0, "")
    assert out == removed_lines(home, CREDENTIALS)
