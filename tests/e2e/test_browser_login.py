"""The browser login end to end: `vkt login` without a token serves the loopback login server;
the test plays the browser against it and against the test Auth Server's console login page."""
import http.client
import os
import resource
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import VKT_BIN
from authserver_fixture import USER_PATH

BANNER = ("Copy and paste the following URL to a brower window to login, if a browser window "
          "doesn't open automatically in few seconds. \n")
DOWNLOADED = ("Downloading client certificates... Please wait.\n"
              "Successfully downloaded short-lived client certificates.\n"
              "Your roles are: [admin dev].  Your access expires in 3600s.\n")
FAILED = "Login failed.  Please retry.\n"
MISSING = "Error: Failed receiving authtoken from the auth server\n"
SUCCEEDED = "Login succeeded.\n"
USER_FILES = ["ssh_user-cert.pub", "ssh_user", "ssh_host_ca-cert.pub", "tls_client.crt",
              "tls_client.key", "tls_root_ca.crt", "config.json"]


def fetch(url, method="GET", context=None, cookie=None):
    """One request, as a browser sends it: the target exactly as in the URL, no redirect
    followed, with `cookie` ("name=value") when given. Returns (status, headers dict in lower
    case, body)."""
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https":
        conn = http.client.HTTPSConnection(u.hostname, u.port, context=context, timeout=30)
    else:
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    target = u.path + ("?" + u.query if u.query else "")
    try:
        conn.request(method, target, headers={"Cookie": cookie} if cookie else {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


class Login:
    """A running `vkt login` whose login URL has been read from its output."""

    def __init__(self, home, auth, args=(), path=None, limit_files=None):
        self.home = home
        self.auth = auth
        env = dict(os.environ)
        for k in ("HOMEDRIVE", "HOMEPATH", "USERPROFILE"):
            env.pop(k, None)
        env["HOME"] = str(home)
        if path is not None:
            env["PATH"] = path
        preexec = None
        if limit_files is not None:
            def preexec():
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))
        self.proc = subprocess.Popen(
            [VKT_BIN, "login", "--auth-server", auth.name, "--user", "alice", *args],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        self.out = b""
        self.url = None
        self.cookie = None

    def read_login_url(self):
        """Reads the banner and the URL line the way a user sees them."""
        expect_head = BANNER.encode() + b"\n"
        while len(self.out) < len(expect_head) or not self.out.endswith(b" \n\n"):
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                break
            self.out += chunk
        assert self.out.startswith(expect_head), self.out
        line = self.out[len(expect_head):].decode()
        assert line.startswith(" http://127.0.0.1:") and line.endswith("/login \n\n"), line
        self.url = line.strip()
        self.port = int(urllib.parse.urlsplit(self.url).port)
        return self.url

    def local(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def open_login(self):
        """GET /login as the browser does; keeps the cookie it sets. Returns its answer."""
        answer = fetch(self.url)
        self.cookie = set_cookie_pair(answer[1])
        return answer

    def fetch_local(self, path):
        """A request to the login server with the cookie of /login, as from the browser that
        opened it."""
        if self.cookie is None:
            self.open_login()
        return fetch(self.local(path), cookie=self.cookie)

    def console_url(self):
        return ("https://%s/api/consolelogin?callback=http%%3A%%2F%%2F127.0.0.1%%3A%d%%2Fcallback"
                % (self.auth.name, self.port))

    def browse(self):
        """Follows the printed URL as a browser does: /login, the console login page, the
        callback it sends the browser to and, when the callback sends it on to the result page,
        that page (kept in `page`). Returns the callback's answer."""
        status, headers, _ = self.open_login()
        assert status == 302
        assert headers["location"] == self.console_url()
        ctx = ssl.create_default_context(cafile=self.auth.pki.root_ca_file)
        status, headers, _ = fetch(headers["location"], context=ctx)
        assert status == 302
        callback = headers["location"]
        assert callback.startswith(self.local("/callback?"))
        answer = fetch(callback, cookie=self.cookie)
        status, headers, _ = answer
        self.page = None
        if status == 302 and headers["location"] in (self.local("/success"),
                                                     self.local("/failure")):
            self.page = fetch(headers["location"], cookie=self.cookie)
        return answer

    def finish(self, timeout=120):
        rest, err = self.proc.communicate(timeout=timeout)
        self.out += rest
        self.err = err
        return self.proc.returncode

    def stdout(self):
        return self.out.decode()

    def log(self):
        with open(self.home / ".vkt" / "velkari.log") as f:
            return f.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def login(home, auth_server):
    """Starts `vkt login` (trusting the Auth Server's root as after `init`) and stops it at
    the end of the test if it still runs."""
    (home / ".vkt").mkdir()
    (home / ".vkt" / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    started = []

    def start(*args, **kw):
        run = Login(home, auth_server, args, **kw)
        started.append(run)
        return run
    yield start
    for run in started:
        run.kill()


def listening_addresses(port):
    """The IPv4 and IPv6 addresses with a socket listening on `port`, from /proc/net."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                local, state = row.split()[1], row.split()[3]
                addr, hexport = local.split(":")
                if state == "0A" and int(hexport, 16) == port:
                    raw = bytes.fromhex(addr)
                    if len(raw) == 4:
                        found.append(socket.inet_ntop(socket.AF_INET, raw[::-1]))
                    else:
                        found.append(socket.inet_ntop(socket.AF_INET6, b"".join(
                            raw[i:i + 4][::-1] for i in range(0, 16, 4))))
    return found


def set_cookie_pair(headers):
    """The "name=value" of a Set-Cookie header, checked for the attributes that keep it from
    other pages."""
    pair, *attributes = headers["set-cookie"].split("; ")
    assert sorted(attributes) == ["HttpOnly", "Path=/", "SameSite=Lax"], attributes
    return pair


def user_requests(auth):
    return [r.header("Authorization") for r in auth.requests_to(USER_PATH)]


def test_no_redirect_login_by_the_printed_url(login, auth_server, home):
    run = login("--no-redirect")
    run.read_login_url()
    status, headers, body = run.browse()
    assert (status, headers["location"], body) == (302, run.local("/success"), b"")
    assert run.finish() == 0
    assert run.stdout() == BANNER + "\n " + run.url + " \n\n" + SUCCEEDED + DOWNLOADED
    assert run.err == b""
    assert user_requests(auth_server) == ["Bearer test-token"]
    for name in USER_FILES:
        assert (home / ".vkt" / name).stat().st_size > 0, name
    log = run.log()
    assert "test-token" not in log
    assert ('level=debug msg="Redirecting browser to show the success page:  %s"'
            % run.local("/success")) in log
    assert log.rstrip("\n").endswith('level=debug msg="Login HTTP server shutdown."')
    # The server is gone with the process.
    with pytest.raises(ConnectionRefusedError):
        fetch(run.url)


def test_routes_pages_and_404_before_the_login(login, auth_server):
    run = login("--no-redirect")
    run.read_login_url()
    for method in ("GET", "POST", "PUT", "DELETE", "HEAD"):
        status, headers, _ = fetch(run.url, method=method)
        assert (status, headers["location"]) == (302, run.console_url()), method
    for path in ("/login/", "/", "/callback/x", "/LOGIN"):
        assert fetch(run.local(path))[0] == 404, path
    for path, heading in (("/success", b"Login Succeeded!"), ("/failure", b"Login Failed!")):
        status, headers, body = fetch(run.local(path))
        assert status == 200
        assert headers["content-type"] == "text/html; charset=utf-8"
        assert body.startswith(b"<!DOCTYPE html>") and heading in body
    # The server listens on the loopback address only.
    assert listening_addresses(run.port) == ["127.0.0.1"]
    assert run.proc.poll() is None and user_requests(auth_server) == []
    run.browse()
    assert run.finish() == 0


# Callbacks that do not complete the login, each followed in the same run by a successful
# login through the console page: the run ends with exactly one download.
CALLBACKS = [
    # (name, query, status, redirect, console, log line)
    ("error", "error=denied", 302, "/failure", FAILED, 'level=error msg="Login failed:  denied"'),
    ("empty-error", "error=", 302, "/failure", FAILED, 'level=error msg="Login failed:  "'),
    ("token-and-error", "token=test-token&error=no", 302, "/failure", FAILED,
     'level=error msg="Login failed:  no"'),
    ("no-query", "", 200, None, MISSING,
     'level=error msg="Missing authtoken in the success response from proxy."'),
    ("no-token", "state=1&tokens=x", 200, None, MISSING,
     'level=error msg="Missing authtoken in the success response from proxy."'),
]


@pytest.mark.parametrize("name,query,status,redirect,console,log_line", CALLBACKS,
                         ids=[c[0] for c in CALLBACKS])
def test_failed_callback_keeps_waiting(login, auth_server, name, query, status, redirect,
                                       console, log_line):
    run = login("--no-redirect")
    run.read_login_url()
    got, headers, body = run.fetch_local("/callback" + ("?" + query if query else ""))
    assert got == status
    if redirect:
        assert headers["location"] == run.local(redirect)
    else:
        assert "location" not in headers and body == b""
    assert run.proc.poll() is None
    run.browse()
    assert run.finish() == 0
    assert run.stdout() == BANNER + "\n " + run.url + " \n\n" + console + SUCCEEDED + DOWNLOADED
    assert user_requests(auth_server) == ["Bearer test-token"]
    assert log_line in run.log()


def test_failed_login_at_the_console_then_success(login, auth_server):
    auth_server.settings.console_error = "access denied"
    run = login("--no-redirect")
    run.read_login_url()
    status, headers, _ = run.browse()
    assert (status, headers["location"]) == (302, run.local("/failure"))
    auth_server.settings.console_error = None
    run.browse()
    assert run.finish() == 0
    assert run.stdout().endswith(FAILED + SUCCEEDED + DOWNLOADED)
    assert user_requests(auth_server) == ["Bearer test-token"]
    assert 'level=error msg="Login failed:  access denied"' in run.log()


@pytest.mark.parametrize("query,authorization", [
    ("token=", "Bearer"),
    ("token", "Bearer"),
    ("token=test-token&token=other", "Bearer test-token"),
], ids=["empty-token", "bare-token", "two-tokens"])
def test_successful_callback_variants(login, auth_server, query, authorization):
    run = login("--no-redirect")
    run.read_login_url()
    status, headers, _ = run.fetch_local("/callback?" + query)
    assert (status, headers["location"]) == (302, run.local("/success"))
    assert run.finish() == 0
    assert run.stdout().endswith(SUCCEEDED + DOWNLOADED)
    assert user_requests(auth_server) == [authorization]


# Callbacks that do not come from the browser that opened /login: a web page's image or script
# request, or a local process, with the token of another account. Each is refused with the
# failure page; the login goes on and ends with the user's own token.
FORGED = {
    "no cookie": lambda run: None,
    "wrong value": lambda run: run.cookie.split("=")[0] + "=" + "0" * 64,
    "another port's": lambda run: "vkt_login_%d=%s" % (run.port + 1, run.cookie.split("=")[1]),
}


@pytest.mark.parametrize("case", list(FORGED))
def test_forged_callback_is_refused(login, auth_server, case):
    auth_server.settings.tokens["planted"] = "mallory"
    run = login("--no-redirect")
    run.read_login_url()
    run.open_login()
    status, headers, _ = fetch(run.local("/callback?token=planted"), cookie=FORGED[case](run))
    assert (status, headers["location"]) == (302, run.local("/failure"))
    assert run.proc.poll() is None
    run.browse()
    assert run.finish() == 0
    assert user_requests(auth_server) == ["Bearer test-token"]
    assert run.stdout().count(SUCCEEDED) == 1
    assert ('level=error msg="Login callback without the cookie of this login: refused."'
            in run.log())


ANOTHER_USER = """
import http.client, sys
for target in ("/login", "/callback?token=planted"):
    conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
    try:
        conn.request("GET", target)
        print(conn.getresponse().status)
    except (http.client.RemoteDisconnected, ConnectionError):
        print("closed")
"""


def test_another_user_cannot_reach_the_login_server(login, auth_server, other_user):
    """Another local user could fetch /login for the cookie, then send a token of their own
    with it: the server closes their connections before reading a byte."""
    auth_server.settings.tokens["planted"] = "mallory"
    run = login("--no-redirect")
    run.read_login_url()
    got = other_user.run(["/usr/bin/python3", "-c", ANOTHER_USER, str(run.port)])
    assert got.stdout.split() == ["closed", "closed"], got
    run.browse()
    assert run.finish() == 0
    assert user_requests(auth_server) == ["Bearer test-token"]


def test_concurrent_successful_callbacks_download_once(login, auth_server):
    run = login("--no-redirect")
    run.read_login_url()
    run.open_login()
    results = [None] * 4

    def browser(i):
        try:
            results[i] = run.fetch_local("/callback?token=test-token")[0]
        except OSError as e:  # the server may be gone once the download is done
            results[i] = e
    threads = [threading.Thread(target=browser, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert run.finish() == 0
    assert user_requests(auth_server) == ["Bearer test-token"]
    assert 302 in results
    assert all(r == 302 or isinstance(r, ConnectionError) for r in results), results
    assert run.stdout().count("Successfully downloaded") == 1


def wait_for(condition):
    """Waits until `condition()` holds; a bound against hanging, not a measure."""
    for _ in range(6000):
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError("never happened")


@pytest.mark.parametrize("refused", [False, True], ids=["download done", "download refused"])
def test_reloaded_callback_waits_for_the_download_too(login, auth_server, refused):
    """The tab is reloaded while the first callback's download runs: the second callback starts
    no download and is answered with the outcome's page, like the first, once it is known."""
    held = threading.Event()
    auth_server.fault(USER_PATH, hold=held, status=403 if refused else None,
                      body=b"refused" if refused else None)
    run = login("--no-redirect")
    run.read_login_url()
    run.open_login()
    answers = {}

    def callback(name):
        answers[name] = run.fetch_local("/callback?token=test-token")
    first = threading.Thread(target=callback, args=("first",))
    first.start()
    wait_for(lambda: auth_server.requests_to(USER_PATH))
    second = threading.Thread(target=callback, args=("reload",))
    second.start()
    wait_for(lambda: "the token of this callback is not used" in run.log())
    assert answers == {}
    held.set()
    first.join()
    second.join()
    page = run.local("/failure" if refused else "/success")
    assert [(a[0], a[1]["location"]) for a in answers.values()] == [(302, page)] * 2
    assert run.finish() == (1 if refused else 0)
    assert user_requests(auth_server) == ["Bearer test-token"]


@pytest.mark.parametrize("fault,status,output", [
    (None, 0, SUCCEEDED + DOWNLOADED),
    (dict(status=500, body=b"server down"), 1,
     SUCCEEDED + "Downloading client certificates... Please wait.\nError:  server down\n"),
], ids=["download done", "download failed"])
def test_stuck_connection_does_not_hold_the_end(login, auth_server, fault, status, output):
    """A client that never finishes its request does not hold the end: the run ends as the
    download ended it all the same (the server cuts the head off, or gives up on it after the
    download's grace)."""
    if fault:
        auth_server.fault(USER_PATH, **fault)
    run = login("--no-redirect")
    run.read_login_url()
    stuck = socket.create_connection(("127.0.0.1", run.port))
    stop = threading.Event()

    def dribble():
        stuck.sendall(b"GET /success HTTP/1.1\r\n")
        while not stop.wait(1):
            try:
                stuck.sendall(b"X")
            except OSError:
                return
    t = threading.Thread(target=dribble)
    t.start()
    try:
        run.browse()
        assert run.finish(timeout=60) == status
    finally:
        stop.set()
        t.join()
        stuck.close()
    assert run.stdout().endswith(output)


def write_opener(bindir, body):
    bindir.mkdir(exist_ok=True)
    opener = bindir / "xdg-open"
    opener.write_text("#!/bin/sh\n" + body + "\n")
    opener.chmod(0o755)


def wait_for_file(path):
    for _ in range(300):
        if path.exists() and path.read_text().endswith("\n"):
            return path.read_text()
        time.sleep(0.1)
    return None


def test_opener_gets_the_login_url(login, auth_server, tmp_path):
    record = tmp_path / "opened"
    write_opener(tmp_path / "bin", 'for a in "$@"; do echo "$a" >> "%s"; done' % record)
    run = login(path=str(tmp_path / "bin") + ":" + os.environ["PATH"])
    url = run.read_login_url()
    assert wait_for_file(record) == url + "\n"
    run.browse()
    assert run.finish() == 0
    assert 'Failed to' not in run.log()


@pytest.mark.parametrize("opener,log_line", [
    ("exit 1", 'level=info msg="Failed to wait for open browser command to finish due to error '
               'exit status 1"'),
    (None, 'level=info msg="Failed to open browser due to error exec: \\"xdg-open\\": '
           'executable file not found in $PATH"'),
], ids=["opener-fails", "no-opener"])
def test_login_works_where_no_browser_opens(login, auth_server, tmp_path, opener, log_line):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    if opener:
        write_opener(bindir, opener)
    run = login(path=str(bindir))
    run.read_login_url()
    for _ in range(300):  # the opener runs beside the server; wait until it has given up
        if log_line in run.log():
            break
        time.sleep(0.1)
    assert log_line in run.log()
    run.browse()
    assert run.finish() == 0
    assert run.stdout() == BANNER + "\n " + run.url + " \n\n" + SUCCEEDED + DOWNLOADED
    assert run.err == b""


def sanitised_build():
    cache = os.path.join(os.environ.get("VKT_BUILD_DIR", ""), "CMakeCache.txt")
    return os.path.isfile(cache) and "VKT_SANITIZE:BOOL=ON" in open(cache).read()


# A sanitised build cannot run out of descriptors: its check of an object's dynamic type tests
# that the object's memory is readable through a pipe, and takes a failed pipe for a bad object
# (a report that no suppression can silence); its leak check at exit needs descriptors too.
@pytest.mark.skipif(sanitised_build(), reason="the sanitisers need descriptors of their own")
def test_no_free_port_ends_with_status_1(login, auth_server):
    # Standard streams, the state directory and the log file take descriptors 0 to 4: no socket
    # can be made.
    run = login("--no-redirect", limit_files=5)
    assert run.finish() == 1, run.err
    assert run.stdout() == ""
    assert 'level=error msg="Error finding a free port:  socket: too many open files"' in run.log(), \
        run.err
    log = str(run.home / ".vkt" / "velkari.log").encode()
    assert run.err == (b"Error: could not find a free port for the login server: socket: too many "
                       b"open files (details in %s)\n" % log)
    assert user_requests(auth_server) == []


@pytest.mark.parametrize("name", ["auth server", "auth.example/x", "user@auth.example",
                                  "auth.example:port"])
def test_bad_auth_server_name_serves_nothing(run_vkt, name):
    r = run_vkt("login", "--auth-server", name, "--user", "alice", "--no-redirect")
    assert r.returncode == 1
    assert r.stdout == ('Error: invalid Auth Server name "%s": want a host name with an optional '
                        ':port\n' % name)
    assert "127.0.0.1" not in r.stdout
