"""Where the state directory and the log file go, how the log file is opened, and which state
directories are refused."""
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from authserver_fixture import USER_PATH
from conftest import VKT_BIN
from enrol_support import env_for

OPEN_FAILURE = "Error: Failed opening logfile at: {}\n"
NO_SERVER = "Error:  Specify a auth server to connect using the --auth-server flag\n"
REFUSED = "Error: Refusing the state directory: {}\n"


def test_runs_append_to_the_log(run_vkt, home):
    log = home / ".vkt" / "velkari.log"
    log.parent.mkdir()
    earlier = 'time="2024-01-02 03:04:05" level=debug msg=earlier\n'
    log.write_text(earlier)
    for args in (["-v"], ["init"], []):
        run_vkt(*args)
    assert log.read_text().startswith(earlier)


@pytest.mark.parametrize("umask,log_bits", [(0o022, 0o644), (0, 0o644), (0o077, 0o600)])
def test_new_state_dir_is_owner_only_and_the_log_0644_before_the_umask(run_vkt, home, umask,
                                                                       log_bits):
    old = os.umask(umask)
    try:
        run_vkt("-v")
    finally:
        os.umask(old)
    assert stat.S_IMODE((home / ".vkt").stat().st_mode) == 0o700
    assert stat.S_IMODE((home / ".vkt" / "velkari.log").stat().st_mode) == log_bits


def test_existing_state_dir_keeps_its_bits(run_vkt, home):
    (home / ".vkt").mkdir()
    os.chmod(home / ".vkt", 0o755)
    run_vkt("-v")
    assert stat.S_IMODE((home / ".vkt").stat().st_mode) == 0o755


def test_existing_log_keeps_its_bits(run_vkt, home):
    log = home / ".vkt" / "velkari.log"
    log.parent.mkdir()
    log.touch(mode=0o600)
    os.chmod(log, 0o600)
    run_vkt("-v")
    assert stat.S_IMODE(log.stat().st_mode) == 0o600


@pytest.mark.parametrize("args", [
    [], ["-v"], ["init"], ["init", "-a", "a", "-f", "f"], ["login", "--token", "t"],
    ["login", "--host", "h"], ["ssh", "alice@db1"],
])
def test_log_that_cannot_be_opened_stops_every_command(run_vkt, home, args):
    log = home / ".vkt" / "velkari.log"
    log.mkdir(parents=True)
    r = run_vkt(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, OPEN_FAILURE.format(log), "")


@pytest.mark.parametrize("args", [["-v"], ["login", "--token", "t"]])
def test_log_fifo_without_reader_fails_at_once(run_vkt, home, args):
    log = home / ".vkt" / "velkari.log"
    log.parent.mkdir()
    os.mkfifo(log)
    r = run_vkt(*args, timeout=20)
    assert (r.returncode, r.stdout, r.stderr) == (1, OPEN_FAILURE.format(log), "")


def test_ssh_checks_its_argument_before_opening_the_log(run_vkt, home):
    (home / ".vkt" / "velkari.log").mkdir(parents=True)
    r = run_vkt("ssh", "alice")
    assert r.stdout == "Error: Invalid argument. Specify a valid user@hostname or user@ip-address\n"


def test_help_needs_no_log(run_vkt, home):
    (home / ".vkt" / "velkari.log").mkdir(parents=True)
    r = run_vkt("init", "--help")
    assert r.returncode == 0 and r.stdout.startswith("Initilization command\n")


@pytest.mark.parametrize("env,home_dir", [
    ({"HOMEDRIVE": "{t}", "HOMEPATH": "/drive-home", "USERPROFILE": "{t}/profile"}, "{t}/drive-home"),
    ({"HOMEDRIVE": "{t}/only-drive", "USERPROFILE": "{t}/profile"}, "{t}/only-drive"),
    ({"USERPROFILE": "{t}/profile"}, "{t}/profile"),
    ({"HOMEDRIVE": "", "HOMEPATH": "", "USERPROFILE": ""}, "{home}"),
])
def test_home_directory_variables(run_vkt, home, tmp_path, env, home_dir):
    env = {k: v.format(t=tmp_path) for k, v in env.items()}
    expected = home_dir.format(t=tmp_path, home=home)
    r = run_vkt("-v", env=env)
    assert r.returncode == 0, r.stdout
    assert os.path.isfile(os.path.join(expected, ".vkt", "velkari.log"))


def test_relative_home_puts_the_log_under_the_working_directory(run_vkt, home, tmp_path):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    r = run_vkt("-v", env={"HOMEDRIVE": "rel", "HOMEPATH": "/./x/../home"}, cwd=cwd)
    assert r.returncode == 0
    assert (cwd / "rel" / "home" / ".vkt" / "velkari.log").is_file()


# ---- a state directory that someone else controls is refused, as sshd's StrictModes would -------

NOBODY = pwd.getpwnam("nobody")
OTHER_UID = 4242  # a user that is neither the one running vkt nor root


@pytest.fixture
def shared_home():
    """A home that the user nobody owns, outside pytest's root-only temporary tree."""
    top = Path(tempfile.mkdtemp(prefix="vkt-strict-"))
    os.chmod(top, 0o755)
    h = top / "home"
    h.mkdir()
    os.chown(h, NOBODY.pw_uid, NOBODY.pw_gid)
    yield h
    shutil.rmtree(top)


def run_as(user, home, *args):
    """vkt run by `user` ("root", which runs the suite, or "nobody") with `home` as its home."""
    env = {"PATH": os.environ["PATH"], "HOME": str(home)}
    prefix = []
    if user == "nobody":
        prefix = ["setpriv", f"--reuid={NOBODY.pw_uid}", f"--regid={NOBODY.pw_gid}",
                  "--clear-groups"]
    return subprocess.run([*prefix, VKT_BIN, *args], env=env, capture_output=True, text=True,
                          timeout=60)


OWNERS = {"root": 0, "nobody": NOBODY.pw_uid, "other": OTHER_UID}
# Whatever is in such a directory may be someone else's: it is not to be made private in place.
MOVE_AWAY = "; move {d} away, then run vkt init and vkt login again"
NOT_OWNED = "{d} is owned by uid {uid}, neither by you nor by root" + MOVE_AWAY
WRITABLE = "{d} is writable by group or others" + MOVE_AWAY


@pytest.mark.parametrize("runs_as,owner,bits,reason", [
    ("nobody", "other", 0o777, NOT_OWNED),
    ("nobody", "other", 0o700, NOT_OWNED),
    ("root", "nobody", 0o700, NOT_OWNED),
    ("nobody", "nobody", 0o777, WRITABLE),
    ("nobody", "nobody", 0o720, WRITABLE),
    ("root", "root", 0o702, WRITABLE),
    ("nobody", "nobody", 0o700, None),
    ("nobody", "nobody", 0o755, None),
    ("nobody", "root", 0o755, "unwritable"),
])
def test_state_dir_that_another_user_controls_is_refused(shared_home, runs_as, owner, bits,
                                                          reason):
    os.chown(shared_home, OWNERS[runs_as], OWNERS[runs_as])
    d = shared_home / ".vkt"
    d.mkdir()
    os.chown(d, OWNERS[owner], OWNERS[owner])
    os.chmod(d, bits)
    r = run_as(runs_as, shared_home, "login")
    log = d / "velkari.log"
    if reason is None:
        # The directory is accepted: the login goes on, to want an Auth Server.
        assert (r.returncode, r.stdout, r.stderr) == (1, NO_SERVER, "")
        assert log.is_file()
    elif reason == "unwritable":
        # Root's own directory is trusted; one that nobody may write to fails as before.
        assert (r.returncode, r.stdout) == (1, OPEN_FAILURE.format(log))
    else:
        line = REFUSED.format(reason.format(d=d, uid=OWNERS[owner]))
        assert (r.returncode, r.stdout, r.stderr) == (1, line, "")
        assert not log.exists()
    assert stat.S_IMODE(d.stat().st_mode) == bits


@pytest.mark.parametrize("target", ["existing", "dangling"])
def test_link_in_the_log_place_is_not_followed(run_vkt, home, tmp_path, target):
    outside = tmp_path / "someone-elses-file"
    if target == "existing":
        outside.write_text("theirs\n")
    log = home / ".vkt" / "velkari.log"
    log.parent.mkdir(mode=0o700)
    log.symlink_to(outside)
    r = run_vkt("login")
    assert (r.returncode, r.stdout, r.stderr) == (1, OPEN_FAILURE.format(log), "")
    if target == "existing":
        assert outside.read_text() == "theirs\n"
    else:
        assert not outside.exists()


# ---- files that another user planted, or can change, in a state directory -----------------------

def plant(state, name, how, other):
    """Puts `name` in the state directory as an attacker with access to it once could have."""
    path = state / name
    if how == "another user's":
        path.write_text("planted\n")
        os.chown(path, other.uid, other.gid)
    elif how == "writable by others":
        path.write_text("planted\n")
        path.chmod(0o666)
    elif how == "second name":
        elsewhere = state.parent / ("kept-" + name)
        elsewhere.write_text("")
        os.link(elsewhere, path)
    elif how == "another user's link":
        target = state.parent / ("target-" + name)
        target.write_text("planted\n")
        path.symlink_to(target)
        os.lchown(path, other.uid, other.gid)
    return path


# (file, how it was planted, the reason given)
PLANTED = [
    ("config.json", "another user's", "{p} is owned by uid {uid}, neither by you nor by root"),
    ("ssh_host_ca-cert.pub", "another user's", "{p} is owned by uid {uid}, neither by you nor by root"),
    ("tls_root_ca.crt", "writable by others", "{p} is writable by group or others"),
    ("velkari.log", "second name", "{p} has 2 names (hard links)"),
    ("ssh_user", "another user's link", "{p} is owned by uid {uid}, neither by you nor by root"),
]


@pytest.mark.parametrize("name,how,reason", PLANTED, ids=[p[0] + ": " + p[1] for p in PLANTED])
def test_planted_file_survives_no_fix_in_place(run_vkt, home, other_user, name, how, reason):
    """The directory was open to others for a while and has been made private since, as the
    earlier advice said (chmod 700): what was planted meanwhile (the attacker's bastion in
    config.json, their host CA, a second name for the log) is still refused, with its name and
    reason, and the advice is to start afresh."""
    state = home / ".vkt"
    state.mkdir()
    state.chmod(0o777)
    planted = plant(state, name, how, other_user)
    state.chmod(0o700)
    r = run_vkt("login", "--auth-server", "auth.example", "--token", "t")
    why = reason.format(p=planted, uid=other_user.uid) + MOVE_AWAY.format(d=state)
    assert (r.returncode, r.stdout, r.stderr) == (1, REFUSED.format(why), "")


# ---- the home directory, and the state directory swapped after it was opened ---------------------

@pytest.mark.parametrize("owner,bits,refused", [
    ("another user", 0o755, "{h} is owned by uid {uid}, neither by you nor by root"),
    ("you", 0o775, "{h} is writable by group or others without the sticky bit"),
    ("you", 0o777, "{h} is writable by group or others without the sticky bit"),
    ("you", 0o1777, None),
    ("you", 0o755, None),
], ids=["another user's", "group-writable", "writable by all", "sticky", "private"])
def test_home_that_lets_others_replace_the_state_directory(run_vkt, home, other_user, owner,
                                                            bits, refused):
    if owner == "another user":
        os.chown(home, other_user.uid, other_user.gid)
    home.chmod(bits)
    r = run_vkt("login")
    if refused is None:
        assert (r.returncode, r.stdout, r.stderr) == (1, NO_SERVER, "")
        return
    why = refused.format(h=home, uid=other_user.uid) + (
        ", so others could put a directory of their own in the place of %s" % (home / ".vkt"))
    assert (r.returncode, r.stdout, r.stderr) == (1, REFUSED.format(why), "")
    assert not (home / ".vkt").exists()


def test_state_dir_that_is_a_link_is_not_followed(run_vkt, home, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    (home / ".vkt").symlink_to(elsewhere)
    r = run_vkt("login")
    why = "%s is a link, which is not followed" % (home / ".vkt") + MOVE_AWAY.format(d=home / ".vkt")
    assert (r.returncode, r.stdout, r.stderr) == (1, REFUSED.format(why), "")
    assert list(elsewhere.iterdir()) == []


def test_state_dir_swapped_while_a_login_runs(home, auth_server, tmp_path):
    """Someone who may rename entries of the home swaps .vkt for a link to a directory of their
    own while the login waits for its answer: the keys and certificates go to the directory that
    the login opened, none to theirs."""
    state = home / ".vkt"
    state.mkdir(mode=0o700)
    (state / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    held = threading.Event()
    auth_server.fault(USER_PATH, hold=held)
    proc = subprocess.Popen([VKT_BIN, "login", "-a", auth_server.name, "--token", "test-token"],
                            env=env_for(home), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for _ in range(6000):  # a bound against hanging, not a measure
            if auth_server.requests_to(USER_PATH):
                break
            time.sleep(0.01)
        theirs = tmp_path / "theirs"
        theirs.mkdir(mode=0o700)
        state.rename(home / "opened")
        state.symlink_to(theirs)
    finally:
        held.set()
        out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, (out, err)
    assert list(theirs.iterdir()) == []
    for name in ("ssh_user", "ssh_user-cert.pub", "tls_client.key", "config.json", "velkari.log"):
        assert (home / "opened" / name).is_file(), name
