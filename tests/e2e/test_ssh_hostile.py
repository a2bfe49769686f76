"""`vkt ssh` against a hostile server (hostile_ssh.py) that bends one step of the protocol at a
time: what must be refused is refused with its reason, nothing the server does makes vkt hold
unbounded memory or keeps the user from getting out, and an abnormal end leaves its reason in the
log."""
import base64
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

import pexpect
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import sshstack  # noqa: E402
from sshstack import Stack, make_key  # noqa: E402

from conftest import VKT_BIN  # noqa: E402
from enrol_support import assert_error_line, env_for, log_entries, run, state  # noqa: E402
import hostile_ssh  # noqa: E402
from hostile_ssh import HostileServer  # noqa: E402
from terminal_support import finish, spawn_in_terminal  # noqa: E402

USER = sshstack.current_user()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """Host CA, two host keys it certified, a user key with its certificate."""
    st = Stack(tmp_path_factory.mktemp("hostile"))
    st.host = st.host_key("ed25519", name="hostile_host")
    st.other_host = st.host_key("ed25519", name="hostile_other_host")
    st.user = st.user_key("ed25519", "openssh")
    yield st
    st.stop()


@pytest.fixture
def home(tmp_path, pki):
    """A home whose ~/.vkt trusts the test host CA (through a certificate it signed)."""
    h = tmp_path / "home"
    d = state(h)
    d.mkdir(parents=True)
    shutil.copy(pki.user.key, d / "ssh_user")
    shutil.copy(pki.user.cert, d / "ssh_user-cert.pub")
    shutil.copy(pki.host.cert, d / "ssh_host_ca-cert.pub")
    return h


def serve(pki, **bends):
    return HostileServer(pki.host.key, pki.host.cert.read_text(), **bends).start()


@pytest.fixture(scope="module")
def proxy(pki):
    """A real sshd as the proxy in front of a hostile target."""
    return pki.sshd(host_keys=[pki.host_key(name="hostile_proxy")])


def vkt_args(server, route, proxy=None):
    """`vkt ssh` to the hostile server: "direct", through the real sshd `proxy` ("via proxy"), or
    with the hostile server as the proxy itself ("as proxy")."""
    if route == "as proxy":
        return ["ssh", f"{USER}@127.0.0.1", "-p", "1", "-J", "127.0.0.1",
                "--proxy-ssh-port", str(server.port)]
    args = ["ssh", f"{USER}@127.0.0.1", "-p", str(server.port)]
    if route == "via proxy":
        args += ["-J", "127.0.0.1", "--proxy-ssh-port", str(proxy.port)]
    return args


def completed(entries):
    return entries[-1] == ("info", "SSH Session Completed.")


def test_well_behaved(pki, home):
    """The server itself: with no bend, a whole session runs."""
    server = serve(pki)
    r = run(home, *vkt_args(server, "direct"), input="")
    server.join()
    assert (r.stdout, r.stderr, r.returncode) == ("hello from the hostile server\n", "", 0)
    assert server.requests == ["shell"]
    assert [lvl for lvl, _ in log_entries(home)] == ["info", "info"]


# ---- refused handshakes ----------------------------------------------------------------------

def _tampered_ca_signature(pki):
    kind, blob = pki.host.cert.read_text().split()[:2]
    raw = bytearray(base64.b64decode(blob))
    raw[-1] ^= 1  # the last byte of the CA's signature
    return f"{kind} {base64.b64encode(bytes(raw)).decode()}"


def _sha1_ca_certificate(pki):
    """The host key certified by an RSA CA that signed with ssh-rsa (SHA-1)."""
    ca = pki.dir / "rsa_host_ca"
    if not ca.exists():
        make_key(ca, "rsa")
    pub = pki.dir / "sha1_host.pub"
    shutil.copy(pki.host.pub, pub)
    subprocess.run(["ssh-keygen", "-q", "-s", str(ca), "-t", "ssh-rsa", "-h", "-I", "sha1",
                    "-n", "127.0.0.1", "-V", "-5m:+1h", str(pub)], check=True, capture_output=True)
    return (pki.dir / "sha1_host-cert.pub").read_text().strip()


# name -> (bends: certificate line (also what the client trusts), server options; the reason the
# handshake fails with)
HANDSHAKE_REFUSALS = {
    "CA signature tampered": (lambda pki: (_tampered_ca_signature(pki), {}),
                              "ssh: certificate signature does not verify"),
    "CA signature SHA-1": (lambda pki: (_sha1_ca_certificate(pki), {}),
                           'ssh: certificate signature algorithm "ssh-rsa" not accepted (SHA-1)'),
    "exchange hash signature wrong": (lambda pki: (None, dict(bad_hash_signature=True)),
                                      "ssh: signature did not verify"),
    "strict kex: message before KEXINIT": (
        lambda pki: (None, dict(ignore_before_kexinit=True)),
        "ssh: strict key exchange: unexpected message before KEXINIT"),
}


@pytest.mark.parametrize("route", ["direct", "as proxy"])
@pytest.mark.parametrize("case", list(HANDSHAKE_REFUSALS))
def test_handshake_refused(pki, home, case, route):
    """Refused like any host certificate: a console line without reason when direct, the reason
    in the log and on the error stream when the server is the proxy; status 1 both ways."""
    bend, reason = HANDSHAKE_REFUSALS[case]
    cert_line, options = bend(pki)
    if cert_line:
        (state(home) / "ssh_host_ca-cert.pub").write_text(cert_line + "\n")
    server = HostileServer(pki.host.key, cert_line or pki.host.cert.read_text(), **options).start()
    r = run(home, *vkt_args(server, route), input="echo not-here\n")
    server.join()
    assert r.returncode == 1
    entries = log_entries(home)
    if route == "direct":
        assert r.stdout == f"Error: Failed connecting to:  {server.address}\n"
        assert r.stderr == ""
    else:
        assert r.stdout == ""
        assert_error_line(r.stderr, home)
        assert reason in r.stderr
        assert ("error", f"ssh connection to server failed:  {server.address} "
                         f"ssh: handshake failed: {reason}") in entries
    assert completed(entries)


# ---- what reaches the console ------------------------------------------------------------------

def _extended_data_types(server, channel):
    server.extended_data(2, "type-2 text\n")
    server.extended_data(1, "standard error text\n")
    server.extended_data(0xFFFFFFFF, "type-4294967295 text\n")
    server.data("standard output text\n")
    server.finish()


@pytest.mark.parametrize("route", ["direct", "via proxy"])
def test_only_extended_data_type_1_reaches_standard_error(pki, home, proxy, route):
    server = serve(pki, session=_extended_data_types)
    r = run(home, *vkt_args(server, route, proxy), input="")
    server.join()
    assert (r.stdout, r.stderr, r.returncode) == ("standard output text\n",
                                                  "standard error text\n", 0)
    assert [lvl for lvl, _ in log_entries(home)].count("error") == 0


# Server texts on the console: terminal controls (C0, DEL, C1, invalid UTF-8) shown escaped in
# octal, well-formed text byte for byte. name -> (server options, standard output, standard error)
SESSION_SAYS = "hello from the hostile server\n"
SERVER_TEXTS = {
    "plain banner": (dict(banner="Authorized use only.\n\tcaf\u00e9 \u4e2d\r\n"),
                     SESSION_SAYS, "Authorized use only.\n\tcaf\u00e9 \u4e2d\r\n"),
    "hostile banner": (dict(banner=b"Hi\x1b]0;title\x07\x1b[1A\x1b[2Kforged\rline\x9b2J\xc2\x9b"
                                   b"\x7f\n"),
                       SESSION_SAYS, "Hi\\033]0;title\\007\\033[1A\\033[2Kforged\\015line"
                                     "\\2332J\\302\\233\\177\n"),
    "plain refusal": (dict(refuse_open=(1, "sessions are off, caf\u00e9")),
                      "Error: Failed creating new SSH session:  ssh: rejected: administratively "
                      "prohibited (sessions are off, caf\u00e9)\n", ""),
    "hostile refusal": (dict(refuse_open=(4, b"full\x1b[2J\n\x1b]52;c;SGk=\x07\xff")),
                        "Error: Failed creating new SSH session:  ssh: rejected: resource "
                        "shortage (full\\033[2J\\012\\033]52;c;SGk=\\007\\377)\n", ""),
    "hostile disconnect": (dict(before_confirm=lambda s: s.disconnect(
                               11, b"bye\x1b[31m\xc2\x85\x9b\tnow")),
                           "Error: Failed creating new SSH session:  ssh: disconnect, reason 11: "
                           "bye\\033[31m\\302\\205\\233\\011now\n", ""),
}


@pytest.mark.parametrize("case", list(SERVER_TEXTS))
def test_server_text_reaches_the_console_escaped(pki, home, case):
    options, stdout, stderr = SERVER_TEXTS[case]
    server = serve(pki, **options)
    r = run(home, *vkt_args(server, "direct"), input="", text=False)
    server.join()
    # A refused session is a failed run; a banner is only said on the way.
    status = 0 if stdout == SESSION_SAYS else 1
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (stdout, stderr, status)


# ---- sessions that end abnormally ----------------------------------------------------------------

def _then_wait_for_close(act):
    """A session that does `act` once the shell runs and then reads until the client hangs up."""
    def session(server, channel):
        act(server)
        server.read_to_end()
    return session


def _lose_connection(server):
    server.wire.sock.shutdown(socket.SHUT_RDWR)


# name -> (server options, the engine's reason for ending the connection)
ABNORMAL_ENDS = {
    "oversized packet": (dict(session=_then_wait_for_close(
        lambda s: s.wire.send_length_only(512 * 1024 - 4))), "ssh: invalid packet length"),
    "bad tag": (dict(session=_then_wait_for_close(
        lambda s: s.send(hostile_ssh.MSG_CHANNEL_DATA, hostile_ssh.string("x"), flip_mac=True))),
        "ssh: MAC failure"),
    "window adjust past 2^32-1": (dict(session=_then_wait_for_close(
        lambda s: s.send(hostile_ssh.MSG_CHANNEL_WINDOW_ADJUST, hostile_ssh.u32(0xFFFFFFFF - 1000)))),
        "ssh: window adjustment overflows the window"),
    "host key changed in a re-key": (dict(session=_then_wait_for_close(lambda s: s.rekey())),
                                     "ssh: host key changed in a re-key"),
    "connection lost": (dict(session=lambda s, ch: _lose_connection(s)), "EOF"),
}


@pytest.mark.parametrize("route", ["direct", "via proxy"])
@pytest.mark.parametrize("case", list(ABNORMAL_ENDS))
def test_abnormal_end_logs_its_reason(pki, home, proxy, case, route):
    """The connection ends at once with status 1 and one line on the error stream; the log gets
    the engine's reason at error level before the completion line."""
    options, reason = ABNORMAL_ENDS[case]
    server = HostileServer(pki.host.key, pki.host.cert.read_text(),
                           rekey_identity=(pki.other_host.key, pki.other_host.cert.read_text()),
                           **options).start()
    r = run(home, *vkt_args(server, route, proxy), input="")
    server.join()
    assert (r.stdout, r.returncode) == ("", 1), r.stderr
    assert_error_line(r.stderr, home)
    assert "broke off: ssh: connection lost before the session ended: " + reason in r.stderr
    assert log_entries(home)[-2:] == [
        ("error", f"ssh: connection lost before the session ended: {reason}"),
        ("info", "SSH Session Completed.")]


def test_failed_rekey_of_the_proxy_is_told_as_the_proxys(pki, home):
    """The jump host presents another host key in a re-key: the line and the log give the proxy's
    connection and its reason, not the end of stream that the target's connection saw."""
    jump = HostileServer(pki.host.key, pki.host.cert.read_text(), relay=True,
                         rekey_identity=(pki.other_host.key, pki.other_host.cert.read_text())).start()

    def session(server, channel):
        # The client's end of input follows the shell's answer: the jump host has passed that on,
        # and the next piece it passes is this one.
        server.read_until(lambda: channel.eof)
        jump.stall_after_next_relay("new key")
        server.data("before the re-key\n")
        server.read_to_end()

    target = serve(pki, session=session)
    args = ["ssh", f"{USER}@127.0.0.1", "-p", str(target.port), "-J", "127.0.0.1",
            "--proxy-ssh-port", str(jump.port)]
    r = run(home, *args, input="")
    jump.join()
    target.join()
    reason = "ssh: re-key failed: ssh: host key changed in a re-key"
    assert (r.stdout, r.returncode) == ("before the re-key\n", 1)
    assert_error_line(r.stderr, home)
    assert f"the connection to the SSH proxy {jump.address} broke off: {reason} (" in r.stderr
    assert log_entries(home)[-2:] == [("error", reason), ("info", "SSH Session Completed.")]


def test_command_without_an_exit_status_ends_with_255(pki, home):
    """The server closes the command's channel without saying how the command ended."""
    def session(server, channel):
        server.data("no status follows\n")
        server.send(hostile_ssh.MSG_CHANNEL_EOF)
        server.send(hostile_ssh.MSG_CHANNEL_CLOSE)
        server.read_until(lambda: server.channel.closed)

    server = serve(pki, session=session)
    r = run(home, *vkt_args(server, "direct"), "some", "command", input="")
    server.join()
    assert (r.stdout, r.stderr, r.returncode) == ("no status follows\n", "", 255)
    assert server.requests == ["exec"]


def test_window_adjust_up_to_2_32_minus_1_is_taken(pki, home):
    def session(server, channel):
        server.send(hostile_ssh.MSG_CHANNEL_WINDOW_ADJUST, hostile_ssh.u32(0xFFFFFFFF - server.window))
        HostileServer.say_hello(server, channel)

    server = serve(pki, session=session)
    r = run(home, *vkt_args(server, "direct"), input="")
    server.join()
    assert (r.stdout, r.returncode) == ("hello from the hostile server\n", 0)
    assert [lvl for lvl, _ in log_entries(home)].count("error") == 0


# ---- a key exchange that stalls while data is piped in -------------------------------------------

PIPED = 128 * 1024 * 1024
MEMORY_BOUND = 32 * 1024 * 1024


def memory(pid):
    """VmRSS and VmHWM of a process, in bytes."""
    fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return tuple(int(fields[k].split()[0]) * 1024 for k in ("VmRSS", "VmHWM"))


class Feeder(threading.Thread):
    """Writes PIPED bytes into a pipe, in numbered chunks so that loss or reordering shows."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.written = 0
        self.digest = hashlib.sha256()
        self.base = os.urandom(1 << 20)

    def run(self):
        for i in range(PIPED // len(self.base)):
            chunk = i.to_bytes(8, "big") + self.base[8:]
            self.digest.update(chunk)
            self.pipe.write(chunk)
            self.written += len(chunk)
        self.pipe.close()

    def wait_for_stall(self, quiet=2.0):
        """Returns once nothing more was taken for `quiet` seconds, or all was."""
        last = -1
        while self.is_alive() and self.written != last:
            last = self.written
            time.sleep(quiet)


@pytest.mark.parametrize("route", ["direct", "via proxy"])
def test_stalled_rekey_keeps_memory_bounded(pki, home, proxy, route):
    """The server starts a re-key and leaves it hanging while the user pipes data in, granting a
    window as large as there is: vkt stops reading its input instead of holding what it reads,
    and once the exchange ends everything arrives, in order."""
    def session(server, channel):
        server.rekey(stall=True)
        server.read_until(lambda: channel.eof)
        server.finish()

    server = serve(pki, window=hostile_ssh.MAX_WINDOW, session=session)
    p = subprocess.Popen([VKT_BIN, *vkt_args(server, route, proxy)], env=env_for(home),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    feeder = Feeder(p.stdin)
    try:
        assert server.kex_stalled.wait(60)
        rss_before, _ = memory(p.pid)
        feeder.start()
        feeder.wait_for_stall()
        _, peak = memory(p.pid)
        held_up_at = feeder.written
        server.release.set()
        feeder.join(300)  # it closes standard input at the end
        out, err = p.stdout.read(), p.stderr.read()
        p.wait(60)
    finally:
        server.release.set()
        p.kill()
        p.wait()
    server.join()
    assert held_up_at < PIPED, "vkt kept reading its input during the key exchange"
    assert peak - rss_before < MEMORY_BOUND, (rss_before, peak)
    assert (out, err, p.returncode) == (b"", b"", 0)
    assert server.channel.received_bytes == PIPED
    assert server.channel.received.hexdigest() == feeder.digest.hexdigest()


# ---- a way out while the server does not start the shell -------------------------------------------

def _never_answering(unanswered):
    return dict(answer=("pty-req",) if unanswered == "shell" else (),
                session=lambda server, channel: server.read_to_end())


def wait_for_raw_mode(child, timeout=60):
    """Until then Ctrl-C has its usual effect; the set-up's way out is in place before raw mode."""
    fd = os.open(os.readlink(f"/proc/{_vkt_pid(child)}/fd/0"), os.O_RDWR | os.O_NOCTTY)
    try:
        deadline = time.monotonic() + timeout
        while termios.tcgetattr(fd)[3] & termios.ECHO:
            assert time.monotonic() < deadline, "terminal never switched to raw mode"
            time.sleep(0.05)
    finally:
        os.close(fd)


def _vkt_pid(child):
    """vkt is the child of the shell that pexpect runs."""
    return int(subprocess.run(["pgrep", "-P", str(child.pid)], capture_output=True, text=True,
                              check=True).stdout.split()[0])


@pytest.mark.parametrize("way", ["Ctrl-C", "SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("unanswered", ["pty-req", "shell"])
def test_unanswered_request_in_terminal(pki, home, unanswered, way):
    """Until the shell runs, Ctrl-C and the usual signals abort the run: the terminal is put back,
    the session closed, the reason on standard error, exit status 2."""
    server = serve(pki, **_never_answering(unanswered))
    child = spawn_in_terminal(home, vkt_args(server, "direct"))
    try:
        assert server.request_pending.wait(60)
        if way == "Ctrl-C":
            child.sendcontrol("c")
        else:
            os.kill(_vkt_pid(child), getattr(signal, way))
        signame = "SIGINT" if way == "Ctrl-C" else way
        child.expect_exact(f"ssh: interrupted by {signame} before the remote shell started")
        status = finish(child, home)
    finally:
        child.close(force=True)
    server.join()
    assert status == 2
    assert server.requests[-1] == unanswered
    assert server.channel.closed  # the clean-ups ran: the session was closed
    assert not completed(log_entries(home))


def _stalling_direct(pki):
    """The server stalls a re-key as soon as the session channel is open."""
    server = serve(pki, answer=(), on_open=lambda s: s.rekey(stall=True))
    return server, server.kex_stalled, server, vkt_args(server, "direct")


def _stalling_jump_host(how, window=1 << 20):
    """The jump host stalls just after passing on the target's confirmation of the session
    channel. A stalled re-key: the target's requests (or, had one got through, the session's
    close) are held back at the jump host, and the first interrupt does it. A window no longer
    given back: the pty request waits for window at the jump host, where an interrupt of the
    session cannot reach; the second interrupt cuts the link."""
    def setup(pki):
        jump = HostileServer(pki.host.key, pki.host.cert.read_text(), relay=True,
                             window=window).start()
        target = serve(pki, answer=(), before_confirm=lambda s: jump.stall_after_next_relay(how),
                       session=lambda server, channel: server.read_to_end())
        args = ["ssh", f"{USER}@127.0.0.1", "-p", str(target.port), "-J", "127.0.0.1",
                "--proxy-ssh-port", str(jump.port)]
        return jump, getattr(jump, f"{'kex' if how == 'rekey' else how}_stalled"), target, args
    return setup


def _window_spent_in_abort(pki):
    """The jump host stops giving window back once the target has the pty request, which it
    leaves unanswered; its window is smaller than any packet. The first interrupt fails the
    request and the abort begins, but the session's close cannot get through: the clean-ups are
    held up until the second interrupt cuts the link."""
    jump = HostileServer(pki.host.key, pki.host.cert.read_text(), relay=True, window=16).start()
    target = serve(pki, answer=(), session=lambda server, channel: server.read_to_end())
    stalled = threading.Event()

    def stall_once_requested():
        if target.request_pending.wait(60):
            jump.window_stalled.set()  # the client waits for the answer: nothing is in flight
            stalled.set()

    threading.Thread(target=stall_once_requested, daemon=True).start()
    args = ["ssh", f"{USER}@127.0.0.1", "-p", str(target.port), "-J", "127.0.0.1",
            "--proxy-ssh-port", str(jump.port)]
    return jump, stalled, target, args


@pytest.mark.parametrize("setup", [
    _stalling_direct, _stalling_jump_host("rekey"), _stalling_jump_host("window", window=64),
    _window_spent_in_abort,
], ids=["direct re-key", "jump host re-key", "jump host window", "jump host window in abort"])
def test_stalled_server_during_setup_in_terminal(pki, home, setup):
    """A server stalls before the shell runs: Ctrl-C still gets the user out (a second press if
    the first could not reach the main thread, or the abort's clean-ups are held up), terminal
    restored, the reason shown, exit status 2. However late the first one's abort shows, a
    second press ends the run the same way, so both paths must pass."""
    staller, stalled, target, args = setup(pki)
    child = spawn_in_terminal(home, args)
    text = "ssh: interrupted by SIGINT before the remote shell started"
    try:
        assert stalled.wait(60)
        wait_for_raw_mode(child)
        child.sendcontrol("c")
        if child.expect_exact([text, pexpect.TIMEOUT], timeout=3) == 1:
            child.sendcontrol("c")
            child.expect_exact(text, timeout=60)
        status = finish(child, home)
    finally:
        child.close(force=True)
        staller.release.set()
    for server in {staller, target}:
        server.join()
    assert status == 2
    assert not completed(log_entries(home))


@pytest.mark.parametrize("sig", ["SIGINT", "SIGTERM"])
def test_unanswered_shell_with_piped_input(pki, home, sig):
    server = serve(pki, **_never_answering("shell"))
    p = subprocess.Popen([VKT_BIN, *vkt_args(server, "direct")], env=env_for(home), text=True,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert server.request_pending.wait(60)
        p.send_signal(getattr(signal, sig))
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
        p.wait()
    server.join()
    assert (out, err, p.returncode) == (
        "", f"ssh: interrupted by {sig} before the remote shell started\n", 2)
    assert server.channel.closed


def test_interrupt_key_reaches_the_shell_once_it_runs(pki, home):
    """Once the shell runs, Ctrl-C is input for the remote side, as any other key."""
    def session(server, channel):
        server.data("shell started\r\n")
        server.read_until(lambda: channel.received_bytes >= 1)
        server.finish()

    server = serve(pki, session=session)
    child = spawn_in_terminal(home, vkt_args(server, "direct"))
    try:
        child.expect_exact("shell started")
        child.sendcontrol("c")
        status = finish(child, home)
    finally:
        child.close(force=True)
    server.join()
    assert status == 0
    assert server.channel.head == b"\x03"
    assert completed(log_entries(home))
