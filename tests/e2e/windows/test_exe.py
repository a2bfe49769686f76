"""vkt.exe (VKT_EXE) under wine, side by side with the Linux build (VKT_BIN): the same console output byte for byte,
the same state files, the log in the right place with Windows paths, and session bytes that pass
unchanged in both directions through a real OpenSSH bastion."""
import os
import re
import shutil
import subprocess
import time

import pytest

from enrol_support import env_for, log_entries
from forward_support import connect_when_listening, http_get, web  # noqa: F401
from ssh_fixture import stack  # noqa: F401  (puts tools/ on the import path)
import sshstack  # noqa: E402
from test_browser_login import BANNER, DOWNLOADED, SUCCEEDED, USER_FILES, Login
from wine_fixture import wine  # noqa: F401

LINUX_BIN = os.environ["VKT_BIN"]  # the reference

USER = sshstack.current_user()
BUILT_ON = re.compile(rb"^Built on  [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d UTC \d{4}\n",
                      re.M)


def linux_run(home, *args, stdin=b""):
    home.mkdir(parents=True, exist_ok=True)
    return subprocess.run([LINUX_BIN, *args], env=env_for(home), input=stdin, capture_output=True,
                          timeout=120)


def both(tmp_path, wine, *args, stdin=b"", prepare=None):
    """Runs the Linux build and vkt.exe with the same arguments, each with a fresh home made
    ready by `prepare`; returns both results."""
    homes = tmp_path / "linux", tmp_path / "windows"
    for h in homes:
        h.mkdir()
        if prepare:
            prepare(h)
    lin = linux_run(homes[0], *args, stdin=stdin)
    win = wine.run_exe(homes[1], *args, stdin=stdin)
    return lin, win


def same_console(lin, win):
    assert (win.stdout, win.stderr, win.returncode) == (lin.stdout, lin.stderr, lin.returncode)


# ---- help, version and parser messages ---------------------------------------------------------

@pytest.mark.parametrize("args", [
    [], ["--help"], ["help", "ssh"], ["login", "-h"], ["logn"], ["help", "nothing"],
    ["ssh"], ["init"], ["--port", "x"],
], ids=lambda a: " ".join(a) or "no-args")
def test_console_output_like_linux(wine, tmp_path, args):
    lin, win = both(tmp_path, wine, *args)
    assert b"\r\n" not in win.stdout + win.stderr
    same_console(lin, win)


@pytest.mark.parametrize("flag", ["--version", "-v=false"])
def test_version_like_linux(wine, tmp_path, flag):
    lin, win = both(tmp_path, wine, flag)
    # The two builds were configured at different times: only the build date may differ.
    assert BUILT_ON.search(win.stdout) and BUILT_ON.search(lin.stdout)
    assert win.stdout.startswith(b"Velkari Client Version  1.1.0\n")
    assert (BUILT_ON.sub(b"", win.stdout), win.stderr, win.returncode) == \
        (BUILT_ON.sub(b"", lin.stdout), lin.stderr, lin.returncode)


@pytest.mark.parametrize("args", [
    ["__complete", "l"], ["__complete", "ssh", "--p"], ["__complete", "ssh", "--ssh-user-cert", ""],
    ["__complete", "ssh", "--ssh-host-ca-cert=ssh_"],
], ids=lambda a: " ".join(a[1:]))
def test_completion_like_linux(wine, tmp_path, args):
    def state_files(home):
        (home / ".vkt").mkdir()
        for name in ("ssh_user", "ssh_user-cert.pub", "ssh_host_ca-cert.pub", "clé.pub"):
            (home / ".vkt" / name).write_text("x")
    lin, win = both(tmp_path, wine, *args, prepare=state_files)
    assert win.stdout
    same_console(lin, win)


# ---- init and login ------------------------------------------------------------------------------

def test_init_and_token_login(wine, auth_server, tmp_path):
    init = ["init", "--auth-server", auth_server.name, "--fingerprint", auth_server.root_fingerprint]
    login = ["login", "--auth-server", auth_server.name, "--token", "test-token", "--user", "alice"]
    lin_home, win_home = tmp_path / "linux", tmp_path / "windows"
    win_home.mkdir()
    # The second login reads the config.json that the first one wrote.
    for args in (init, login, login):
        lin = linux_run(lin_home, *args)
        win = wine.run_exe(win_home, *args)
        same_console(lin, win)
        assert win.returncode == 0
    state = win_home / ".vkt"
    for name in USER_FILES:
        assert (state / name).stat().st_size > 0, name
    assert (state / "tls_root_ca.crt").read_bytes() == auth_server.root_pem
    assert (state / "config.json").read_bytes() == (lin_home / ".vkt" / "config.json").read_bytes()
    # The private keys are written as they are: PEM with LF line ends.
    for name in ("ssh_user", "tls_client.key"):
        key = (state / name).read_bytes()
        assert key.startswith(b"-----BEGIN ") and b"\r" not in key, name

    # One log for both runs, in the home's .vkt, with LF line ends; the configuration path is
    # formed with "/" after the Windows home, and the log writes each backslash doubled.
    log = (state / "velkari.log").read_bytes()
    assert b"\r" not in log
    home_text = "Z:" + str(win_home).replace("/", "\\")
    config_path = home_text + "/.vkt/config.json"
    assert ('level=debug msg="Reading config file:  %s"' % config_path.replace("\\", "\\\\")
            ).encode() in log
    entries = log_entries(win_home)
    assert ("debug", "Reading config file:  " + config_path) in entries
    assert [e for e in entries if e[0] == "info"] == \
        [e for e in log_entries(lin_home) if e[0] == "info"]


def test_non_ascii_home(wine, auth_server, tmp_path):
    home = tmp_path / "Zoë Müller"
    home.mkdir()
    r = wine.run_exe(home, "init", "--auth-server", auth_server.name,
                     "--fingerprint", auth_server.root_fingerprint)
    assert (r.returncode, r.stderr) == (0, b"")
    assert (home / ".vkt" / "tls_root_ca.crt").read_bytes() == auth_server.root_pem
    assert (home / ".vkt" / "velkari.log").stat().st_size > 0


def test_utf8_on_the_console(wine, tmp_path):
    # A directory where the log file belongs makes vkt print the log's path, here with non-ASCII
    # letters; the console must show them whole (the terminal behind it receives UTF-8).
    home = tmp_path / "Zoë"
    (home / ".vkt" / "velkari.log").mkdir(parents=True)
    shown = wine.console_text(home, "--version")
    assert b"Error: Failed opening logfile at: " in shown
    assert "\\Zoë\\.vkt\\velkari.log".encode() in shown.replace(b"\x1b[K\x1b[1C", b" ")
    assert "\ufffd".encode() not in shown


class WineLogin(Login):
    """The browser login's `Login` with vkt.exe under wine: its output is read from the file
    wine writes it to."""

    class _Process:
        def __init__(self, run):
            self.run = run
            self.stdout = self
            self.pos = 0
            self.returncode = None

        def read1(self, n):
            while True:
                data = self.run.output_so_far()[self.pos:self.pos + n]
                if data or self.run.proc.poll() is not None:
                    self.pos += len(data)
                    return data
                time.sleep(0.1)

        def communicate(self, timeout):
            self.run.finish(timeout)
            self.returncode = self.run.returncode
            return self.run.stdout[self.pos:], self.run.stderr

        def poll(self):
            return self.run.proc.poll()

        def kill(self):
            self.run.kill()

    def __init__(self, wine, home, auth, args):
        self.home = home
        self.auth = auth
        self.out = b""
        self.url = None
        self.proc = self._Process(wine.start_exe(home, ["login", "--auth-server", auth.name,
                                                       "--user", "alice", *args]))


def test_browser_login_no_redirect(wine, auth_server, tmp_path):
    home = tmp_path / "home"
    (home / ".vkt").mkdir(parents=True)
    (home / ".vkt" / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    run = WineLogin(wine, home, auth_server, ["--no-redirect"])
    try:
        run.read_login_url()
        status, headers, body = run.browse()
        assert (status, headers["location"], body) == (302, run.local("/success"), b"")
        assert run.finish() == 0
    finally:
        run.kill()
    assert run.stdout() == BANNER + "\n " + run.url + " \n\n" + SUCCEEDED + DOWNLOADED
    assert run.err == b""
    assert (home / ".vkt" / "ssh_user-cert.pub").stat().st_size > 0


def test_browser_opened_by_cmd_start(wine, auth_server, tmp_path):
    # The browser is a script that follows the URL as a browser does (redirects and cookies
    # included) and notes what it was given; it is started by `cmd /c start` through wine's
    # browser bridge.
    seen = tmp_path / "browser-url"
    browser = tmp_path / "browser"
    browser.write_text(
        "#!/usr/bin/python3\nimport http.cookiejar, ssl, sys, urllib.request\n"
        f"open({str(seen)!r}, 'w').write(sys.argv[1])\n"
        f"ctx = ssl.create_default_context(cafile={auth_server.pki.root_ca_file!r})\n"
        "cookies = urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar())\n"
        "browser = urllib.request.build_opener(cookies, urllib.request.HTTPSHandler(context=ctx))\n"
        "browser.open(sys.argv[1], timeout=60).read()\n")
    browser.chmod(0o755)
    wine.set_browser(browser)
    home = tmp_path / "home"
    (home / ".vkt").mkdir(parents=True)
    (home / ".vkt" / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    r = wine.run_exe(home, "login", "--auth-server", auth_server.name, "--user", "alice")
    url = seen.read_text()
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/login", url)
    assert (r.stdout.decode(), r.stderr, r.returncode) == (
        BANNER + "\n " + url + " \n\n" + SUCCEEDED + DOWNLOADED, b"", 0)
    assert b"Failed to" not in (home / ".vkt" / "velkari.log").read_bytes()


# ---- ssh through the bastion ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def login_homes(tmp_path_factory, _auth_server_session, stack, wine):  # noqa: F811
    """Homes logged in by vkt.exe and by the Linux build, their user certificates issued for the
    user running the tests."""
    auth = _auth_server_session
    auth.reset()
    auth.settings.principals = [USER]
    auth.settings.ssh_proxy_addr = stack.proxy.address
    homes = tmp_path_factory.mktemp("ssh") / "linux", tmp_path_factory.mktemp("ssh") / "windows"
    for args in (["init", "--auth-server", auth.name, "--fingerprint", auth.root_fingerprint],
                 ["login", "--auth-server", auth.name, "--token", "test-token", "--user", USER]):
        assert linux_run(homes[0], *args).returncode == 0
        homes[1].mkdir(exist_ok=True)
        r = wine.run_exe(homes[1], *args)
        assert r.returncode == 0, (args, r.stdout, r.stderr)
    auth.reset()
    return homes


def ssh_args(target, proxy=None):
    args = ["ssh", f"{USER}@127.0.0.1", "-p", str(target.port)]
    if proxy:
        args += ["-J", "127.0.0.1", "--proxy-ssh-port", str(proxy.port)]
    return args


def session(tmp_path, wine, login_homes, args, stdin):
    """Runs `args` with a copy of each logged-in home, without its log and without the
    config.json that names the proxy (so `-J` alone decides the route); returns both results and
    the Windows home."""
    homes = []
    for src, name in zip(login_homes, ("linux", "windows")):
        h = tmp_path / name
        shutil.copytree(src, h)
        for f in ("velkari.log", "config.json"):
            (h / ".vkt" / f).unlink()
        homes.append(h)
    lin = linux_run(homes[0], *args, stdin=stdin)
    win = wine.run_exe(homes[1], *args, stdin=stdin)
    return lin, win, homes[1]


# Every byte that a text-mode stream would change: CR, LF, CRLF, Ctrl-Z, NUL and bytes above 0x7F.
PAYLOAD = b"A\rB\nC\r\nD\x1aE\x00F\xff\xfe\x80Z\r"
REMOTE_OUTPUT = b"A\nB\r\nC\x1a\x00\xff\xfe end"


def test_bytes_pass_unchanged_through_the_bastion(stack, login_homes, wine, tmp_path):  # noqa: F811
    # The remote shell reads its commands from the piped input: the first line has head take the
    # payload that follows it byte for byte and show it in hexadecimal, then prints raw bytes.
    script = (b"head -c %d | od -An -tx1 -v; printf 'A\\nB\\r\\nC\\032\\000\\377\\376 end'\n"
              % len(PAYLOAD))
    lin, win, home = session(tmp_path, wine, login_homes, ssh_args(stack.target, stack.proxy),
                             script + PAYLOAD)
    hex_dump = subprocess.run(["od", "-An", "-tx1", "-v"], input=PAYLOAD, capture_output=True,
                              check=True).stdout
    assert (win.stdout, win.stderr, win.returncode) == (hex_dump + REMOTE_OUTPUT, b"", 0)
    same_console(lin, win)
    assert [e for e in log_entries(home) if e[0] == "info"] == [
        ("info", "hostname:  " + stack.proxy.address),
        ("info", "hostname:  " + stack.target.address),
        ("info", "SSH Session Completed.")]


@pytest.mark.parametrize("command, stdout, stderr, status", [
    ("echo out; echo err >&2; exit 3", b"out\n", b"err\n", 3),
    ("kill -TERM $$", b"", b"Error: remote command killed by signal TERM\n", 143),
])
def test_remote_command_and_its_status(stack, login_homes, wine, tmp_path,  # noqa: F811
                                       command, stdout, stderr, status):
    lin, win, _ = session(tmp_path, wine, login_homes,
                          [*ssh_args(stack.target, stack.proxy), command], b"")
    assert (win.stdout, win.stderr, win.returncode) == (stdout, stderr, status)
    same_console(lin, win)


def test_failed_command_mode_ends_with_255(stack, login_homes, wine, tmp_path):  # noqa: F811
    closed = sshstack.free_port()
    args = ["ssh", f"{USER}@127.0.0.1", "-p", str(closed), "true"]
    lin, win, _ = session(tmp_path, wine, login_homes, args, b"")
    assert (win.stdout, win.stderr, win.returncode) == (
        b"", f"Error: Failed connecting to:  127.0.0.1:{closed}\n".encode(), 255)
    same_console(lin, win)


def test_local_forwarding(stack, login_homes, wine, tmp_path, web):  # noqa: F811
    """-L with a command: the forwarding carries a connection while the command runs (until the
    test lets it end), and ends with it."""
    port = sshstack.free_port()
    done = tmp_path / "done"
    command = f"while [ ! -e {done} ]; do sleep 0.1; done; echo finished"
    home = tmp_path / "windows"
    shutil.copytree(login_homes[1], home)
    (home / ".vkt" / "config.json").unlink()
    run = wine.start_exe(home, [*ssh_args(stack.target, stack.proxy), "-L",
                                f"{port}:127.0.0.1:{web}", command])
    try:
        assert http_get(connect_when_listening(port, run.proc), "/win").endswith(b"served /win\n")
    finally:
        done.touch()
        run.finish()
    assert (run.stdout, run.stderr, run.returncode) == (b"finished\n", b"", 0)


def test_unreachable_target_and_proxy(stack, login_homes, wine, tmp_path):  # noqa: F811
    closed = sshstack.free_port()
    direct = ["ssh", f"{USER}@127.0.0.1", "-p", str(closed)]
    lin, win, home = session(tmp_path / "direct", wine, login_homes, direct, b"")
    assert (win.stdout, win.returncode) == (
        f"Error: Failed connecting to:  127.0.0.1:{closed}\n".encode(), 1)
    same_console(lin, win)

    proxied = [*ssh_args(stack.target), "-J", "127.0.0.1", "--proxy-ssh-port", str(closed)]
    lin, win, home = session(tmp_path / "proxy", wine, login_homes, proxied, b"")
    assert (win.stdout, win.returncode) == (b"", 1)
    assert_error_line(win.stderr, f"could not connect to the SSH proxy 127.0.0.1:{closed}: ")
    assert lin.returncode == 1
    entries = log_entries(home)
    assert entries[0][0] == "error"
    assert entries[0][1].startswith(f"ssh connection to server failed:  127.0.0.1:{closed} ")
    assert entries[1:] == [("info", "SSH Session Completed.")]


def assert_error_line(stderr, begins):
    """One line on standard error: what failed, then where the details are (the log's Windows
    path)."""
    assert stderr.startswith(b"Error: " + begins.encode()), stderr
    assert b" (details in " in stderr and stderr.endswith(b"\\.vkt\\velkari.log)\n"), stderr
    assert stderr.count(b"\n") == 1, stderr


def test_unreachable_auth_server(wine, tmp_path):
    closed = sshstack.free_port()
    for args, begins in [
            (["init", "-a", f"127.0.0.1:{closed}", "-f", "00" * 32],
             f"could not download the root CA certificates from 127.0.0.1:{closed}: "),
            (["login", "-a", f"127.0.0.1:{closed}", "--token", "t0ken"],
             f"could not download the client certificates from 127.0.0.1:{closed}: ")]:
        (tmp_path / args[0]).mkdir()
        lin, win = both(tmp_path / args[0], wine, *args)
        assert (win.stdout, win.returncode) == (lin.stdout, 1), win.stderr
        assert_error_line(win.stderr, begins)
        assert b"t0ken" not in win.stderr
