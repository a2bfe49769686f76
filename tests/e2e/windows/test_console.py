"""vkt.exe's session on a console: wine's console sits on a real terminal (pexpect), turns what
is typed there into key events, and vkt.exe must send them to the remote pseudo-terminal as an
xterm would. The remote side shows what arrived in hexadecimal. The homes are logged in by the
Linux build (the state files are the same on both systems). Also the private key files' access
as far as wine shows it."""
import getpass
import os
import re
import shutil
import subprocess
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pexpect
import pytest

from conftest import VKT_BIN
from enrol_support import env_for, log_entries, state
from ssh_fixture import stack  # noqa: F401  (puts tools/ on the import path)
import sshstack  # noqa: E402
from wine_fixture import VKT_EXE, WINE_RUN, wine  # noqa: F401

USER = sshstack.current_user()
PASSPHRASE = "p\u00e4ss w\u00f6rd"  # typed on the console, must arrive as UTF-8 bytes

# Wine's console redraws what it shows with cursor movements between the characters, and moves
# the cursor forward over blanks.
CONTROL = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|[\x00-\x08\x0b-\x1f]")
FORWARD = re.compile(r"\x1b\[(\d*)C")


def plain(output):
    """The output with blanks for the cursor's moves forward and the other controls taken out."""
    return CONTROL.sub("", FORWARD.sub(lambda m: " " * int(m.group(1) or 1), output))


class Console:
    """A program (vkt.exe unless told) in wine's console on a pseudo-terminal. It is started by
    wine itself, not through cmd: wine leaves the terminal's signal keys on, so Ctrl-C there is
    a SIGINT that wine turns into a console control event for every program on the console, and
    wine's cmd ends on it, taking the console with it. Without cmd, wine gives the program its
    own profile directory as home."""

    def __init__(self, wine, args, rows=30, cols=100, exe=VKT_EXE, cwd=None):
        # (Wine reads what is typed there in the character set of the fixture's UTF-8 locale.)
        self.child = pexpect.spawn(WINE_RUN, [str(exe), *args], env=wine.env, cwd=cwd,
                                   dimensions=(rows, cols), encoding="utf-8",
                                   codec_errors="replace", timeout=60)
        self.seen = ""
        self.pos = 0  # in the output without controls: what the last match consumed

    def wait_for(self, pattern, timeout=60):
        """Reads until `pattern` (a regular expression) shows in the output, with the terminal
        controls taken out, after what the last match consumed; returns the match."""
        end = time.monotonic() + timeout
        while True:
            m = re.compile(pattern).search(plain(self.seen), self.pos)
            if m:
                self.pos = m.end()
                return m
            if time.monotonic() > end:
                raise AssertionError(f"{pattern!r} not seen in {plain(self.seen)!r}")
            try:
                self.seen += self.child.read_nonblocking(4096, timeout=0.5)
            except pexpect.TIMEOUT:
                pass
            except pexpect.EOF:
                raise AssertionError(f"{pattern!r} not seen before the end: "
                                     f"{plain(self.seen)!r}") from None

    def send(self, data):
        self.child.send(data)

    def finish(self):
        self.child.expect(pexpect.EOF, timeout=60)
        self.child.close()
        return self.child.exitstatus


@pytest.fixture
def wine_home(wine):
    """The home wine gives a program it starts, C:\\users\\<user>; its .vkt is the test's."""
    home = Path(wine.env["WINEPREFIX"]) / "drive_c" / "users" / getpass.getuser()
    yield home
    shutil.rmtree(state(home), ignore_errors=True)


@pytest.fixture(scope="module")
def login_home(tmp_path_factory, _auth_server_session, stack):  # noqa: F811
    auth = _auth_server_session
    auth.reset()
    auth.settings.principals = [USER]
    auth.settings.ssh_proxy_addr = stack.proxy.address  # sessions go through the bastion
    home = tmp_path_factory.mktemp("console") / "home"
    home.mkdir()
    for args in (["init", "--auth-server", auth.name, "--fingerprint", auth.root_fingerprint],
                 ["login", "--auth-server", auth.name, "--token", "test-token", "--user", USER]):
        r = subprocess.run([VKT_BIN, *args], env=env_for(home), capture_output=True, timeout=120)
        assert r.returncode == 0, (args, r.stdout, r.stderr)
    auth.reset()
    return home


@pytest.fixture
def home(wine_home, login_home):
    shutil.copytree(state(login_home), state(wine_home))
    (state(wine_home) / "velkari.log").unlink()
    return wine_home


def ssh_args(target):
    return ["ssh", f"{USER}@127.0.0.1", "-p", str(target.port)]


def remote_prompt(console):
    console.send("PS1='re''mote$ '\r")
    console.wait_for(r"remote\$\s*$")


def remote_hex(console, keys, setup=""):
    """Has the remote side read raw input after `setup` and show it in hexadecimal, while `keys`
    are typed; the reading ends after two quiet seconds. Returns the bytes that arrived."""
    # (The quotes keep the echo of the command line from looking like the output.)
    console.send(f"{setup}stty raw -echo min 0 time 20; printf 'arr''ived:'; od -An -tx1 -v;"
                 f" stty sane; printf 'e''nd\\n'\r")
    console.wait_for("arrived:")
    for k in keys:
        console.send(k)
        time.sleep(0.2)  # one key at a time, as typed
    m = console.wait_for(r"((?:\s*[0-9a-f]{2})*)\s*end")
    return bytes.fromhex(m.group(1))


# What a key on the terminal below wine is, and what must reach the remote side for it. Wine
# leaves the signal keys of that terminal on: Ctrl-C comes to vkt.exe as a console control event
# (which it must turn into 0x03), while Ctrl-Z and Ctrl-\\ would stop or end wine itself.
KEYS = [
    ("text", "a", b"a"),
    ("non-ASCII", "\u00e4\u20ac", "\u00e4\u20ac".encode()),
    ("outside the BMP", "\U0001F600", "\U0001F600".encode()),
    ("enter", "\r", b"\r"),
    ("backspace", "\x7f", b"\x7f"),
    ("ctrl-c", "\x03", b"\x03"),
    ("up", "\x1b[A", b"\x1b[A"),
    ("left", "\x1b[D", b"\x1b[D"),
    ("home", "\x1b[H", b"\x1b[H"),
    ("f1", "\x1bOP", b"\x1bOP"),
    ("f5", "\x1b[15~", b"\x1b[15~"),
    ("f12", "\x1b[24~", b"\x1b[24~"),
    ("delete", "\x1b[3~", b"\x1b[3~"),
    ("page down", "\x1b[6~", b"\x1b[6~"),
    ("ctrl-right", "\x1b[1;5C", b"\x1b[1;5C"),
    ("shift-tab", "\x1b[Z", b"\x1b[Z"),
]


def test_keys_reach_the_remote_side_as_an_xterm_sends_them(stack, home, wine):  # noqa: F811
    console = Console(wine, ssh_args(stack.target), rows=30, cols=100)
    remote_prompt(console)
    # The pseudo-terminal has the size of the console's screen buffer.
    console.send("stty size\r")
    console.wait_for(r"\b30 100\b")

    expected = b"".join(sent for _, _, sent in KEYS)
    arrived = remote_hex(console, [typed for _, typed, _ in KEYS])
    assert arrived == expected

    # A full-screen program switches the cursor keys to application mode.
    arrived = remote_hex(console, ["\x1b[A", "\x1b[H"], setup="printf '\\033[?1h'; ")
    assert arrived == b"\x1bOA\x1bOH"

    console.send("printf '\\033[?1l'; exit 3\r")
    assert console.finish() == 0  # Ctrl-C went to the remote side, and the remote status stays there
    assert log_entries(home)[-1] == ("info", "SSH Session Completed.")


@pytest.fixture
def encrypted_home(tmp_path, wine_home, _auth_server_session, stack):  # noqa: F811
    """A home whose private key is encrypted with a non-ASCII passphrase (by the Linux build)."""
    auth = _auth_server_session
    auth.reset()
    auth.settings.principals = [USER]
    auth.settings.ssh_proxy_addr = stack.proxy.address
    home = tmp_path / "encrypted"
    home.mkdir()
    r = subprocess.run([VKT_BIN, "init", "--auth-server", auth.name, "--fingerprint",
                        auth.root_fingerprint], env=env_for(home), capture_output=True, timeout=60)
    assert r.returncode == 0
    child = pexpect.spawn(VKT_BIN, ["login", "--auth-server", auth.name, "--token", "test-token",
                                    "--user", USER, "--encrypt-key"],
                          env=env_for(home), encoding="utf-8", timeout=120)
    while child.expect_exact(["Enter a passphrase to encrypt your private key: ",
                              pexpect.EOF]) == 0:
        child.sendline(PASSPHRASE)
    child.close()
    assert child.exitstatus == 0
    auth.reset()
    shutil.copytree(state(home), state(wine_home))
    (state(wine_home) / "velkari.log").unlink()
    return wine_home


def test_passphrase_typed_without_echo(stack, encrypted_home, wine):  # noqa: F811
    console = Console(wine, ssh_args(stack.target))
    console.wait_for(r"Enter the passphrase to decrypt your private key:\s*$")
    console.send(PASSPHRASE + "\r")
    remote_prompt(console)
    assert PASSPHRASE not in plain(console.seen)
    console.send("exit\r")
    assert console.finish() == 0
    assert [lvl for lvl, _ in log_entries(encrypted_home)].count("fatal") == 0


def test_console_unit_tests_on_a_console(wine, tmp_path):
    """The unit tests of the console layer skip where standard input is no console, as in the
    unit test run; here they run on one."""
    exe = Path(VKT_EXE).parent / "tests" / "unit_tests.exe"
    console = Console(wine, ["--gtest_filter=WindowsConsole.*", "--gtest_output=xml:console.xml"],
                      exe=exe, cwd=tmp_path)
    assert console.finish() == 0
    suite = ET.parse(tmp_path / "console.xml").getroot()
    assert int(suite.get("tests")) > 0
    assert (suite.get("failures"), suite.get("errors")) == ("0", "0")
    assert suite.findall(".//skipped") == [], "the console tests did not find a console"


def test_private_keys_readable_by_the_owner_only(wine, auth_server, tmp_path):
    """Wine keeps no ACLs but turns a file's DACL into permission bits: a file that others may
    read gets bits for others, an owner-only one none (the unit tests read the DACL itself)."""
    home = tmp_path / "home"
    # A state directory that others may read: its files are not owner-only by inheritance.
    state(home).mkdir(parents=True, mode=0o755)
    auth_server.settings.principals = [USER]
    for args in (["init", "--auth-server", auth_server.name, "--fingerprint",
                  auth_server.root_fingerprint],
                 ["login", "--auth-server", auth_server.name, "--token", "test-token", "--user",
                  USER]):
        assert wine.run_exe(home, *args).returncode == 0
    readable_by_others = {name: bool(os.stat(state(home) / name).st_mode & 0o004)
                          for name in ("ssh_user", "tls_client.key", "ssh_user-cert.pub",
                                       "tls_root_ca.crt")}
    assert readable_by_others == {"ssh_user": False, "tls_client.key": False,
                                  "ssh_user-cert.pub": True, "tls_root_ca.crt": True}
