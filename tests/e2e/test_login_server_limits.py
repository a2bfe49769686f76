"""The browser login's loopback server against what a browser with many cookies and what a
hostile client or web page send: large heads log in, oversized heads are refused without the
memory they ask for, slow clients and more of them than the server has places do not keep the
browser out, and requests under a foreign name are not served. Each case ends with a real login through the console page."""
import http.client
import select
import socket
import ssl
import threading

import pytest

from test_browser_login import (DOWNLOADED, SUCCEEDED, fetch, login,  # noqa: F401
                                set_cookie_pair, user_requests)

MIB = 1 << 20


def fetch_with(url_port, target, headers):
    """One GET on 127.0.0.1 with extra header lines; returns (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", url_port, timeout=60)
    try:
        conn.putrequest("GET", target)
        for name, value in headers:
            conn.putheader(name, value)
        conn.endheaders()
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def browse_with(run, headers):
    """The browser's way through the login with `headers` on every request to vkt's port."""
    status, got, _ = fetch_with(run.port, "/login", headers)
    assert status == 302, status
    assert got["location"] == run.console_url()
    # One Cookie header, as a browser sends it: the login's cookie among the others.
    ours = set_cookie_pair(got)
    cookies = [v + "; " + ours for n, v in headers if n == "Cookie"] or [ours]
    headers = [(n, v) for n, v in headers if n != "Cookie"] + [("Cookie", cookies[0])]
    ctx = ssl.create_default_context(cafile=run.auth.pki.root_ca_file)
    status, got, _ = fetch(got["location"], context=ctx)
    assert status == 302
    callback = got["location"]
    assert callback.startswith(run.local("/callback?"))
    return fetch_with(run.port, callback[len(run.local("")):], headers)


def status_of(answer):
    """The status code of a raw HTTP answer, or None when there is none."""
    if not answer.startswith(b"HTTP/1."):
        return None
    return int(answer.split(b" ", 2)[1])


def send_raw(port, head, filler=b"", filler_total=0):
    """Sends `head`, then `filler` again and again up to `filler_total` bytes, on a new
    connection, and returns what the server answered before it closed the connection. Sending
    stops when the server stops reading."""
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    try:
        try:
            s.sendall(head)
            sent = 0
            while sent < filler_total:
                s.sendall(filler)
                sent += len(filler)
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered and closed before all of it was read
        answer = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
        return answer
    finally:
        s.close()


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def finish_login(run, auth_server):
    """A real login still completes, with the real token and exactly one download."""
    status, headers, _ = run.browse()
    assert (status, headers["location"]) == (302, run.local("/success"))
    assert run.finish() == 0
    assert run.stdout().endswith(SUCCEEDED + DOWNLOADED)
    assert user_requests(auth_server) == ["Bearer test-token"]


# Heads that a browser may send: cookies of other web applications on 127.0.0.1 reach vkt's port
# too. Up to 1 MiB, however it is split into lines (the exact limit: tests/unit).
LARGE_HEADS = [
    ("cookies-64KiB", [("Cookie", "; ".join("c%d=%s" % (i, "v" * 3000) for i in range(22)))]),
    ("one-line-1MiB", [("Cookie", "c=" + "v" * (MIB - 1024))]),
    ("256-lines-1MiB", [("X-Pad-%d" % i, "p" * 4000) for i in range(256)]),
    ("8192-lines-1MiB", [("X-Pad-%d" % i, "p" * 110) for i in range(8192)]),
]


@pytest.mark.parametrize("headers", [h for _, h in LARGE_HEADS], ids=[n for n, _ in LARGE_HEADS])
def test_large_head_logs_in(login, auth_server, headers):
    run = login("--no-redirect")
    run.read_login_url()
    status, got, body = browse_with(run, headers)
    assert (status, got["location"], body) == (302, run.local("/success"), b"")
    assert run.finish() == 0
    assert run.stdout().endswith(SUCCEEDED + DOWNLOADED)
    assert user_requests(auth_server) == ["Bearer test-token"]


# Heads far over the limit, sent as fast as the server reads them: each is refused once the
# limit is passed, and vkt's memory does not follow what is sent.
OVERSIZED = [
    # (name, start, filler, status)
    ("many-lines", b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"X-Fill: " + b"a" * 8000 + b"\r\n",
     431),
    ("endless-line", b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ", b"c" * 65536, 431),
    ("endless-target", b"GET /login?", b"q" * 65536, 414),
]


@pytest.mark.parametrize("start,filler,status", [c[1:] for c in OVERSIZED],
                         ids=[c[0] for c in OVERSIZED])
def test_oversized_head_is_refused_with_memory_bounded(login, auth_server, start, filler, status):
    run = login("--no-redirect")
    run.read_login_url()
    before = memory_kib(run.proc.pid, "VmRSS")
    answers = [None] * 4

    def attack(i):
        answers[i] = send_raw(run.port, start, filler, 128 * MIB)
    attackers = [threading.Thread(target=attack, args=(i,)) for i in range(len(answers))]
    for t in attackers:
        t.start()
    for t in attackers:
        t.join()
    assert [status_of(a) for a in answers] == [status] * len(answers), answers
    # 4 x 128 MiB were offered; what stays with vkt is its pools of a few MiB each, far below.
    grown_mib = (memory_kib(run.proc.pid, "VmHWM") - before) / 1024
    assert grown_mib < 64, grown_mib
    assert run.proc.poll() is None
    finish_login(run, auth_server)


class Crowd:
    """`size` connections kept open to a port by another local user, each sending a byte of a
    head that never ends every second (never silent, never whole); one that the server closes
    is opened again at once. `closed` counts those the server closed."""

    def __init__(self, port, size):
        self.port, self.closed = port, 0
        self.conns = [self._open() for _ in range(size)]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._trickle)
        self.thread.start()

    def _open(self):
        """A new connection, or None when the server refused or closed it at once (tried again
        later; once the login is over, nothing listens on the port)."""
        try:
            s = socket.create_connection(("127.0.0.1", self.port))
        except OSError:
            return None
        try:
            s.sendall(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % self.port)
            return s
        except OSError:
            s.close()
            return None

    def _trickle(self):
        while not self.stop.wait(1):
            for i, s in enumerate(self.conns):
                try:
                    if s is not None:
                        s.sendall(b"x")
                        continue
                except OSError:
                    s.close()
                    self.closed += 1
                self.conns[i] = self._open()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        for s in self.conns:
            if s is not None:
                s.close()


def test_a_crowd_of_slow_clients_does_not_keep_the_browser_out(login, auth_server):
    """More trickling connections than the server has places, while the browser logs in: the
    browser's connections take the places of the oldest ones that have no whole head."""
    run = login("--no-redirect")
    run.read_login_url()
    with Crowd(run.port, 300) as crowd:
        finish_login(run, auth_server)
    assert crowd.closed > 0


def test_head_that_never_ends_is_cut_off(login, auth_server):
    """A byte every second keeps a connection from being idle, but its head never comes whole:
    the server closes it without an answer."""
    run = login("--no-redirect")
    run.read_login_url()
    s = socket.create_connection(("127.0.0.1", run.port))
    try:
        s.sendall(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % run.port)
        for _ in range(120):  # a bound against hanging, far above the server's deadline
            readable, _, _ = select.select([s], [], [], 1)
            if readable:
                assert s.recv(4096) == b""
                break
            s.sendall(b"x")
        else:
            pytest.fail("the server kept a head that never ends")
    finally:
        s.close()
    finish_login(run, auth_server)


def test_silent_connection_is_closed(login, auth_server):
    run = login("--no-redirect")
    run.read_login_url()
    s = socket.create_connection(("127.0.0.1", run.port), timeout=120)
    try:
        s.sendall(b"GET /login HTTP/1.1\r\n")
        assert s.recv(4096) == b""  # closed by the server, without an answer
    finally:
        s.close()
    finish_login(run, auth_server)


# Host headers: only the names of this server with its port are served.
HOSTS = [
    # (name, Host header or None for none, served)
    ("ip", "127.0.0.1:{port}", True),
    ("localhost", "localhost:{port}", True),
    ("localhost-upper", "LocalHost:{port}", True),
    ("rebound-name", "attacker.example:{port}", False),
    ("no-port", "127.0.0.1", False),
    ("other-port", "127.0.0.1:{other}", False),
    ("name-ending-in-ip", "x.127.0.0.1:{port}", False),
    ("none", None, False),
]


@pytest.mark.parametrize("host,served", [h[1:] for h in HOSTS], ids=[h[0] for h in HOSTS])
def test_only_requests_naming_the_server_are_served(login, auth_server, host, served):
    auth_server.settings.tokens["planted"] = "alice"
    run = login("--no-redirect")
    run.read_login_url()
    run.open_login()
    for target in ("/login", "/callback?token=planted"):
        cookie = b"Cookie: %s\r\n" % run.cookie.encode()
        if host is None:  # HTTP/1.0 needs no Host
            head = b"GET %s HTTP/1.0\r\n%s\r\n" % (target.encode(), cookie)
        else:
            name = host.format(port=run.port, other=run.port + 1)
            head = b"GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n" % (
                target.encode(), name.encode(), cookie)
        answer = send_raw(run.port, head)
        if served:
            assert status_of(answer) == 302, answer
        else:
            assert status_of(answer) in (400, 421), answer
            assert b"\r\nLocation:" not in answer
    if served:  # the planted token was taken
        assert run.finish() == 0
        assert user_requests(auth_server) == ["Bearer planted"]
        return
    finish_login(run, auth_server)
    assert run.stdout().count(SUCCEEDED) == 1  # the refused callbacks left no trace
