"""Where the state directory and the log file go, and how the log file is opened."""
import os
import stat

import pytest

OPEN_FAILURE = "Error: Failed opening logfile at: {}\n"


def test_runs_append_to_the_log(run_vkt, home):
    log = home / ".vkt" / "velkari.log"
    log.parent.mkdir()
    earlier = 'time="2024-01-02 03:04:05" level=debug msg=earlier\n'
    log.write_text(earlier)
    for args in (["-v"], ["init"], []):
        run_vkt(*args)
    assert log.read_text().startswith(earlier)


@pytest.mark.parametrize("umask,log_bits", [(0o022, 0o644), (0, 0o666), (0o077, 0o600)])
def test_new_state_dir_is_owner_only_and_the_log_0666_before_the_umask(run_vkt, home, umask,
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
