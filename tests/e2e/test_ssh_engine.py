"""The SSH engine against real OpenSSH servers on loopback, through the ssh_probe driver."""
import hashlib
import os
import re
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from sshstack import Stack  # noqa: E402

BUILD_DIR = os.environ.get("VKT_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
PROBE = os.path.join(BUILD_DIR, "ssh_probe")


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    with Stack(tmp_path_factory.mktemp("sshstack")) as st:
        st.default_user = st.user_key("ed25519")
        yield st


@pytest.fixture
def servers(stack):
    """sshd servers started by a test are stopped at its end."""
    yield stack
    stack.stop()


def probe_cmd(stack, server, *args, user_key=None, jump=None):
    key = user_key or stack.default_user
    cmd = [PROBE, "--addr", server.address, "--user", stack.user, "--key", str(key.key),
           "--cert", str(key.cert), "--host-ca", str(stack.host_ca.pub), "--info"]
    if jump:
        cmd += ["--jump", jump.address]
    return [*cmd, *args]


def probe(stack, server, *args, user_key=None, jump=None, input=None, timeout=120):
    return subprocess.run(probe_cmd(stack, server, *args, user_key=user_key, jump=jump),
                          capture_output=True, input=input, timeout=timeout)


def negotiated(result, which="target"):
    m = re.search(rf"negotiated {which}: (.*)", result.stderr.decode())
    assert m, result.stderr
    return dict(kv.split("=", 1) for kv in m.group(1).split())


def check_echo(stack, server, **kw):
    r = probe(stack, server, "echo out; echo err >&2; exit 7", **kw)
    assert r.returncode == 7, r.stderr
    assert r.stdout == b"out\n"
    assert r.stderr.startswith(b"err\n")
    return negotiated(r)


KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
       "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256",
       "diffie-hellman-group16-sha512"]
CIPHERS = ["aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
           "aes128-ctr", "aes192-ctr", "aes256-ctr"]
MACS = ["hmac-sha2-256", "hmac-sha2-512", "hmac-sha2-256-etm@openssh.com",
        "hmac-sha2-512-etm@openssh.com"]


@pytest.mark.parametrize("kex", KEX)
def test_key_exchange_method(servers, kex):
    server = servers.sshd(extra=[f"KexAlgorithms {kex}"])
    got = check_echo(servers, server)
    assert got["kex"] == kex
    assert got["strict"] == "1"  # kex-strict-s-v00@openssh.com is always on in sshd


@pytest.mark.parametrize("cipher", CIPHERS)
def test_cipher(servers, cipher):
    server = servers.sshd(extra=[f"Ciphers {cipher}"])
    assert check_echo(servers, server)["cipher"] == cipher


@pytest.mark.parametrize("mac", MACS)
def test_mac(servers, mac):
    server = servers.sshd(extra=["Ciphers aes256-ctr", f"MACs {mac}"])
    got = check_echo(servers, server)
    assert (got["cipher"], got["mac"]) == ("aes256-ctr", mac)


@pytest.mark.parametrize("kind,alg", [
    ("ed25519", "ssh-ed25519-cert-v01@openssh.com"),
    ("ecdsa256", "ecdsa-sha2-nistp256-cert-v01@openssh.com"),
    ("ecdsa384", "ecdsa-sha2-nistp384-cert-v01@openssh.com"),
    ("ecdsa521", "ecdsa-sha2-nistp521-cert-v01@openssh.com"),
    ("rsa", "rsa-sha2-512-cert-v01@openssh.com"),
    ("rsa", "rsa-sha2-256-cert-v01@openssh.com"),
])
def test_host_certificate_type(servers, kind, alg):
    server = servers.sshd(host_keys=[servers.host_key(kind)], extra=[f"HostKeyAlgorithms {alg}"])
    assert check_echo(servers, server)["hostkey"] == alg


def test_certificate_preferred_over_plain_host_key(servers):
    # Both a plain key and a certified one are on offer: the certificate is what we get.
    plain = servers.host_key("ecdsa256", certify=False, name="host_plain_ecdsa")
    server = servers.sshd(host_keys=[plain, servers.host_key("rsa")])
    assert check_echo(servers, server)["hostkey"] == "rsa-sha2-512-cert-v01@openssh.com"


@pytest.mark.parametrize("kind", ["ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"])
def test_user_certificate_type(servers, kind):
    server = servers.sshd()
    check_echo(servers, server, user_key=servers.user_key(kind))


def test_plain_host_key_refused(servers):
    server = servers.sshd(host_keys=[servers.host_key("ed25519", certify=False, name="host_plain")])
    r = probe(servers, server, "true")
    assert r.returncode == 255
    assert r.stderr.decode().strip() == "ssh: handshake failed: ssh: non-certificate host key"


def test_host_certificate_from_another_ca_refused(servers, tmp_path):
    other = Stack(tmp_path / "other")
    key = other.host_key("ed25519")
    server = servers.sshd(host_keys=[key])
    r = probe(servers, server, "true")
    assert r.returncode == 255
    assert r.stderr.decode().strip() == \
        f"ssh: handshake failed: ssh: no authorities for hostname: {server.address}"


def test_user_certificate_for_another_principal_refused(servers):
    server = servers.sshd()
    key = servers.user_key("ed25519", principals=["somebody-else"], name="user_other")
    r = probe(servers, server, "true", user_key=key)
    assert r.returncode == 255
    assert r.stderr.decode().startswith("ssh: handshake failed: ssh: unable to authenticate")


@pytest.mark.parametrize("args,error", [
    (["--cipher", "aes128-ctr", "--mac", "hmac-sha1"], "ssh: no supported MAC in [hmac-sha1]"),
    (["--cipher", "3des-cbc"], "ssh: no supported cipher in [3des-cbc]"),
    (["--kex", "diffie-hellman-group1-sha1"],
     "ssh: no supported key exchange method in [diffie-hellman-group1-sha1]"),
])
def test_unsupported_algorithms_refused_before_connecting(servers, args, error):
    # Nothing listens on the port: the settings are refused before any connection is tried.
    closed = servers.sshd(start=False)
    r = probe(servers, closed, *args, "true")
    assert (r.returncode, r.stderr.decode().strip()) == (255, error)


def test_jump_through_proxy(servers):
    # (LogLevel DEBUG1 makes the proxy log the direct-tcpip requests it serves.)
    proxy = servers.sshd(host_keys=[servers.host_key("ecdsa256")],
                         extra=["Ciphers chacha20-poly1305@openssh.com", "LogLevel DEBUG1"])
    target = servers.sshd()
    r = probe(servers, target, "echo via jump", jump=proxy)
    assert (r.returncode, r.stdout) == (0, b"via jump\n"), r.stderr
    assert negotiated(r, "jump")["cipher"] == "chacha20-poly1305@openssh.com"
    assert negotiated(r)["hostkey"] == "ssh-ed25519-cert-v01@openssh.com"
    # The target ran one session, and it came through the proxy: the proxy forwarded a
    # direct-tcpip channel (originator 0.0.0.0 port 0) to the target's port.
    assert target.log_text().count("Starting session") == 1
    assert (f"direct_tcpip: originator 0.0.0.0 port 0, target 127.0.0.1 port {target.port}"
            in proxy.log_text())


def test_jump_to_closed_port_fails_with_reason(servers):
    proxy = servers.sshd()
    closed = servers.sshd(start=False)
    r = probe(servers, closed, "true", jump=proxy)
    assert r.returncode == 255
    assert r.stderr.decode().startswith("ssh: rejected: connect failed")


@pytest.fixture(scope="module")
def payload(tmp_path_factory):
    path = tmp_path_factory.mktemp("payload") / "data"
    data = os.urandom(48 * 1024 * 1024 + 12345)
    path.write_bytes(data)
    return path, hashlib.sha256(data).hexdigest(), len(data)


@pytest.mark.parametrize("cipher", ["aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes192-ctr"])
def test_large_download_intact(servers, payload, cipher):
    path, digest, size = payload
    server = servers.sshd(extra=[f"Ciphers {cipher}"])
    r = probe(servers, server, "--sha256", f"cat {path}")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == [digest, str(size)]


def test_upload_through_stdin_ends_with_eof(servers, payload):
    path, digest, size = payload
    server = servers.sshd()
    r = probe(servers, server, "--stdin", "sha256sum", input=path.read_bytes())
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split()[0] == digest


def test_server_forced_rekey(servers, payload):
    path, digest, size = payload
    server = servers.sshd(extra=["RekeyLimit 4M"])
    r = probe(servers, server, "--sha256", f"cat {path}")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == [digest, str(size)]
    assert int(negotiated(r)["kexes"]) > 5


def test_client_rekey_after_limit(servers, payload):
    path, digest, size = payload
    server = servers.sshd()
    r = probe(servers, server, "--rekey-bytes", "3000000", "--sha256", f"cat {path}")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == [digest, str(size)]
    assert int(negotiated(r)["kexes"]) > 5


def test_asyncssh_rekeys_with_data_after_its_kexinit(servers):
    """AsyncSSH goes on sending channel data after its KEXINIT in every re-key it starts; the data
    is taken under the old keys and the stream arrives whole."""
    from asyncssh_server import AsyncSshServer
    host = servers.host_key(name="asyncssh_host")
    size = 8 << 20
    with AsyncSshServer(host.key, host.cert, servers.user_ca.pub, rekey_bytes=1 << 20) as server:
        r = probe(servers, server, "--sha256", f"zeros {size}")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == [hashlib.sha256(bytes(size)).hexdigest(), str(size)]
    assert int(negotiated(r)["kexes"]) > 3


def test_banner_reaches_callback(servers, tmp_path):
    banner = tmp_path / "banner"
    banner.write_bytes(b"Authorised use only\r\n\tno \xc3\xa9xceptions\n")
    server = servers.sshd(extra=[f"Banner {banner}"])
    r = probe(servers, server, "true")
    assert r.returncode == 0
    assert r.stderr.startswith(banner.read_bytes())


def test_exit_signal_reported(servers):
    server = servers.sshd()
    r = probe(servers, server, "kill -TERM $$")
    assert r.returncode == 254
    assert b"remote signal TERM" in r.stderr


def test_pty_request_sets_size_and_modes(servers):
    server = servers.sshd()
    r = probe(servers, server, "--pty", "stty -a; echo TERM=$TERM")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "rows 24; columns 80" in out
    assert "TERM=xterm-256color" in out
    assert re.search(r"(?<!-)\becho\b", out)


def test_shell_reads_stdin_until_eof(servers):
    server = servers.sshd()
    r = probe(servers, server, "--shell", "--stdin", input=b"echo from-shell\nexit 5\n")
    assert r.returncode == 5, r.stderr
    assert b"from-shell" in r.stdout


@pytest.mark.parametrize("via_jump", [False, True])
def test_connection_loss_ends_the_wait(servers, via_jump):
    # The server side of the connection dies mid-session: the wait returns with an error
    # instead of hanging, and every thread winds down.
    proxy = servers.sshd() if via_jump else None
    server = servers.sshd()
    victim = proxy or server
    p = subprocess.Popen(probe_cmd(servers, server, "echo started; sleep 60", jump=proxy),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert p.stdout.readline() == b"started\n"
        children = subprocess.run(["pgrep", "-P", str(victim.proc.pid)], capture_output=True,
                                  text=True).stdout.split()
        assert children
        for pid in children:
            os.kill(int(pid), signal.SIGKILL)
        _, err = p.communicate(timeout=60)
    finally:
        p.kill()
        p.wait()
    assert p.returncode == 255
    assert b"ssh: connection lost before the session ended" in err
