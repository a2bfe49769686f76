"""Shell completion: the answers of the parser's hidden entry (`vkt __complete WORD... CURRENT`)
for partly typed command lines, and the bash script, installed where bash-completion looks for it,
completing in a real bash."""
import os
import subprocess
from pathlib import Path

import pexpect
import pytest

from conftest import VKT_BIN

BUILD_DIR = os.environ.get("VKT_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

COMMANDS = ["config", "help", "init", "login", "logout", "ssh", "status"]
GLOBAL = ["--auth-server", "--help", "--proxy", "--work-dir"]
SSH_OPTIONS = sorted(GLOBAL + ["--local-forward", "--no-command", "--no-tty", "--port",
                               "--proxy-ssh-port", "--ssh-host-ca-cert", "--ssh-user-cert",
                               "--ssh-user-private-key", "--tty"])
STATE_FILES = ["config.json", "ssh_host_ca-cert.pub", "ssh_user", "ssh_user-cert.pub"]


def make_state_dir(home):
    state = home / ".vkt"
    state.mkdir()
    for name in STATE_FILES:
        (state / name).write_text("x")
    (state / "ssh_sub").mkdir()  # a folder is no file to offer


@pytest.mark.parametrize("words,expected", [
    # commands, also after root options and their values
    ([], COMMANDS),
    ([""], COMMANDS),
    (["l"], ["login", "logout"]),
    (["st"], ["status"]),
    (["-a", "auth.example", "s"], ["ssh", "status"]),
    (["--proxy", "p", "--version", ""], COMMANDS),
    (["-v", "in"], ["init"]),
    (["x"], []),
    (["bogus", ""], []),
    # options of the command at hand, the inherited ones included
    (["-"], sorted(GLOBAL + ["--version"])),
    (["--w"], ["--work-dir"]),
    (["init", "--"], sorted(GLOBAL + ["--fingerprint"])),
    (["login", "-t", "tok", "--h"], ["--help", "--host"]),
    (["login", "--no"], ["--no-auth", "--no-redirect"]),
    (["ssh", "-"], SSH_OPTIONS),
    (["ssh", "alice@db1", "--proxy"], ["--proxy", "--proxy-ssh-port"]),
    (["ssh", "-L", "8080:db:80", "alice@db1", "-L", "1:h:2", "--no"], ["--no-command", "--no-tty"]),
    # the remote command's words, options among them, are the command's
    (["ssh", "alice@db1", "ls", "-"], []),
    (["ssh", "alice@db1", "ls", "--ssh-user-cert", ""], []),
    (["ssh", "--ssh-user-cert"], ["--ssh-user-cert"]),
    (["ssh", "--version"], []),
    (["status", "-"], sorted(GLOBAL + ["--format"])),
    (["logout", "--"], GLOBAL),
    (["config", "--"], sorted(GLOBAL + ["--hosts", "--port", "--proxy-ssh-port"])),
    (["config", "--p"], ["--port", "--proxy", "--proxy-ssh-port"]),
    # values: the state directory's files for the options that name one of them
    (["ssh", "--ssh-user-cert", ""], STATE_FILES),
    (["ssh", "--ssh-user-private-key", "ssh_u"], ["ssh_user", "ssh_user-cert.pub"]),
    (["-w", "w", "ssh", "-p", "22", "--ssh-host-ca-cert", "ssh_h"], ["ssh_host_ca-cert.pub"]),
    (["ssh", "--ssh-host-ca-cert=ssh_h"], ["--ssh-host-ca-cert=ssh_host_ca-cert.pub"]),
    (["ssh", "--ssh-user-cert", "nothing"], []),
    (["ssh", "--proxy", ""], []),
    # the values of an option that takes a few words only
    (["status", "--format", ""], ["json", "text"]),
    (["status", "--format", "j"], ["json"]),
    (["status", "--format=t"], ["--format=text"]),
    (["config", "--hosts", ""], []),
    (["ssh", "-p", ""], []),
    (["init", "--fingerprint", ""], []),
    (["--ssh-user-cert", ""], []),
    # positional arguments and everything after "--"
    (["ssh", ""], []),
    (["ssh", "--", ""], []),
    (["ssh", "--", "--p"], []),
    (["ssh", "--", "--ssh-user-cert", ""], []),
    (["--", ""], []),
    # help topics
    (["help", ""], COMMANDS),
    (["help", "s"], ["ssh", "status"]),
    (["help", "init", ""], []),
], ids=lambda v: repr(v) if isinstance(v, list) and v and isinstance(v[0], str) else None)
def test_completion_answers(run_vkt, home, words, expected):
    make_state_dir(home)
    r = run_vkt("__complete", *words)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.splitlines() == expected
    # A completion runs nothing: no log is opened.
    assert not (home / ".vkt" / "velkari.log").exists()


def test_completion_without_state_directory_creates_none(run_vkt, home):
    r = run_vkt("__complete", "ssh", "--ssh-user-cert", "")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert not (home / ".vkt").exists()


# A state directory that every command refuses offers nothing: another user wrote or can write
# what is in it.
PLANTED_DIRS = {
    "group-writable": lambda state, other: state.chmod(0o770),
    "writable by all": lambda state, other: state.chmod(0o777),
    "another user's": lambda state, other: os.chown(state, other.uid, other.gid),
}


@pytest.mark.parametrize("case", list(PLANTED_DIRS))
def test_no_files_from_a_refused_state_directory(run_vkt, home, other_user, case):
    make_state_dir(home)
    PLANTED_DIRS[case](home / ".vkt", other_user)
    r = run_vkt("__complete", "ssh", "--ssh-user-cert", "")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_names_a_terminal_would_not_show_as_they_are_are_skipped(run_vkt, home):
    make_state_dir(home)
    for name in ("ssh_user\nforged", "ssh_\x1b[2Jx", "ssh_\u202egpj.yek", "ssh_\u200bkey"):
        (home / ".vkt" / name).write_text("x")
    (home / ".vkt" / "ssh_caf\u00e9").write_text("x")
    r = run_vkt("__complete", "ssh", "--ssh-user-cert", "ssh_")
    assert r.stdout.splitlines() == ["ssh_caf\u00e9", "ssh_host_ca-cert.pub", "ssh_user",
                                     "ssh_user-cert.pub"]


@pytest.mark.parametrize("args", [["__complet"], ["__Complete"], ["_complete"],
                                  ["help", "__complete"], ["--help"]])
def test_completion_entry_stays_hidden(run_vkt, args):
    """No help text, suggestion or parser message names the entry; only the typed word comes
    back."""
    r = run_vkt(*args)
    assert "complete" not in (r.stdout + r.stderr).replace(args[-1], "")


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """`cmake --install` of the build into a fresh prefix: vkt and the bash completion file."""
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    return prefix


def test_bash_completion_file_installed(installed):
    text = (installed / "share" / "bash-completion" / "completions" / "vkt").read_text()
    assert "complete -F _vkt vkt" in text


@pytest.mark.parametrize("typed,line", [
    ("vkt logi\t", "vkt login"),
    ("vkt logo\t", "vkt logout"),
    ("vkt status --format j\t", "vkt status --format json"),
    ("vkt --auth-server a.example i\t", "vkt --auth-server a.example init"),
    ("vkt ssh --ssh-user-c\t", "vkt ssh --ssh-user-cert"),
    ("vkt ssh --ssh-user-cert con\t", "vkt ssh --ssh-user-cert config.json"),
    # bash splits words at "=": only the part after it is replaced
    ("vkt ssh --ssh-host-ca-cert=ssh_h\t", "vkt ssh --ssh-host-ca-cert=ssh_host_ca-cert.pub"),
    ("vkt ssh --ssh-host-ca-cert=con\t", "vkt ssh --ssh-host-ca-cert=config.json"),
    ("vkt ssh --ssh-host-ca-cert=\t", "vkt ssh --ssh-host-ca-cert="),
    ("vkt ssh -- --pro\t", "vkt ssh -- --pro"),
    ("vkt help in\t", "vkt help init"),
])
def test_bash_completes_in_a_terminal(installed, home, typed, line):
    """bash with the bash-completion package loads the installed file on the first Tab; the
    completed line is then echoed back."""
    make_state_dir(home)
    env = {"HOME": str(home), "PATH": f"{installed / 'bin'}:/usr/bin:/bin", "TERM": "dumb",
           "XDG_DATA_DIRS": str(installed / "share"), "PS1": "READY> ", "INPUTRC": "/dev/null"}
    bash = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "-i"], env=env, encoding="utf-8",
                         timeout=60, dimensions=(24, 200))
    try:
        bash.sendline(f". {BASH_COMPLETION}; echo LOADED")
        bash.expect_exact("LOADED\r\n")
        bash.expect_exact("READY> ")
        # Tab, then to the start of the line to make it an echo of what the line became.
        bash.send(typed)
        bash.send("\x01echo \"\x05\"\r")
        bash.expect(r"\r\n(.*)\r\nREADY> ")
        assert bash.match.group(1).rstrip() == line
        bash.sendline("complete -p vkt")
        bash.expect_exact("complete -F _vkt vkt\r\n")
    finally:
        bash.close(force=True)
