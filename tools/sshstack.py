"""A throw-away OpenSSH server stack on loopback for tests, benchmarks and demos.

Makes certificate authorities, host and user keys with their certificates (ssh-keygen), writes
an sshd_config that trusts the user CA and presents a host certificate, starts /usr/bin's sshd on
a free loopback port and stops it again. Standard library only.

    from sshstack import Stack
    with Stack(tmpdir) as st:                 # host CA, user CA, one ed25519 host key + cert
        user = st.user_key("ecdsa")           # key + certificate for the current user
        sshd = st.sshd()                      # started, listening
        ... connect to sshd.address as st.user with user.key / user.cert, trust st.host_ca.pub
"""
import base64
import getpass
import os
import pwd
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

SSHD = "/usr/sbin/sshd"

# Key types by short name: ssh-keygen arguments.
KEY_TYPES = {
    "ed25519": ["-t", "ed25519"],
    "ecdsa": ["-t", "ecdsa", "-b", "256"],
    "ecdsa256": ["-t", "ecdsa", "-b", "256"],
    "ecdsa384": ["-t", "ecdsa", "-b", "384"],
    "ecdsa521": ["-t", "ecdsa", "-b", "521"],
    "rsa": ["-t", "rsa", "-b", "2048"],
}


def current_user():
    """The login name of the user running the tests (principal of user certificates)."""
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        return getpass.getuser()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@dataclass
class KeyPair:
    key: Path          # private key
    pub: Path          # public key line
    cert: Path = None  # certificate line, once signed

    def pub_line(self):
        return self.pub.read_text().strip()


def _ed25519_pem(path):
    """An Ed25519 key in PKCS#8 PEM (OpenSSL), which ssh-keygen cannot write, and its .pub."""
    _run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(path)])
    os.chmod(path, 0o600)
    der = subprocess.run(["openssl", "pkey", "-in", str(path), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    raw = der[-32:]
    name = b"ssh-ed25519"
    blob = len(name).to_bytes(4, "big") + name + len(raw).to_bytes(4, "big") + raw
    Path(str(path) + ".pub").write_text("ssh-ed25519 " + base64.b64encode(blob).decode() + "\n")


def make_key(path, kind="ed25519", fmt="openssh"):
    """A key pair at path and path.pub. fmt: "openssh" (ssh-keygen's own format), "pkcs8" or
    "pem" (PKCS#1/SEC 1 for RSA/ECDSA; Ed25519 is written as PKCS#8 by OpenSSL)."""
    path = Path(path)
    for p in (path, Path(str(path) + ".pub")):
        if p.exists():
            p.unlink()
    if kind == "ed25519" and fmt != "openssh":
        _ed25519_pem(path)
    else:
        args = [*KEY_TYPES[kind], "-q", "-N", "", "-C", path.name, "-f", str(path)]
        if fmt == "pkcs8":
            args += ["-m", "PKCS8"]
        elif fmt == "pem":
            args += ["-m", "PEM"]
        _run(["ssh-keygen", *args])
    return KeyPair(path, Path(str(path) + ".pub"))


def sign(ca, pair, identity, principals, host=False, validity="-5m:+1h"):
    """Signs pair.pub with the CA; the certificate is pair.key + "-cert.pub"."""
    args = ["ssh-keygen", "-q", "-s", str(ca.key), "-I", identity, "-V", validity]
    if host:
        args.append("-h")
    if principals:
        args += ["-n", ",".join(principals)]
    _run([*args, str(pair.pub)])
    pair.cert = Path(str(pair.key) + "-cert.pub")
    return pair


# Sessions run /bin/sh and none of the login user's start-up files: a machine's own profile
# (root's ~/.bashrc here starts pyenv, which can wait a minute on a lock) must not decide what a
# test sees or how long it takes. sshd runs the forced command with the user's shell, bash for
# root, which reads ~/.bashrc for sshd unless SHLVL says it is not the first shell; the command
# then runs the client's command with /bin/sh, or for a shell request (SSH_ORIGINAL_COMMAND
# unset) bash without any start-up file: bash, not dash, because it reads a piped script a byte at
# a time, so that a command of the script can read the input that follows its line (dash reads
# ahead in blocks and would take that input for commands). No ~/.ssh/rc either.
SESSION_CONFIG = [
    "SetEnv SHLVL=1",
    'ForceCommand exec /bin/sh -c "${SSH_ORIGINAL_COMMAND-exec /bin/bash --norc --noprofile}"',
    "PermitUserRC no",
]


def sshd_config(host_keys, host_certs, user_ca_pub, extra=(), forwarding=True):
    """sshd_config lines for certificate logins: the host keys and their certificates, the user
    CA trusted, nothing else accepted, sessions as SESSION_CONFIG says. `extra` lines come first,
    so that options restricting algorithms (or a ForceCommand of a test's own) win over the
    defaults."""
    return [
        *extra,
        *(f"HostKey {k}" for k in host_keys),
        *(f"HostCertificate {c}" for c in host_certs),
        f"TrustedUserCAKeys {user_ca_pub}",
        "AuthorizedKeysFile none",
        "PubkeyAuthentication yes",
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "PermitRootLogin yes",
        "UsePAM no",
        "StrictModes no",
        "PidFile none",
        f"AllowTcpForwarding {'yes' if forwarding else 'no'}",
        "LogLevel VERBOSE",
        "MaxStartups 100",
        *SESSION_CONFIG,
    ]


class Sshd:
    """One sshd process: `address` is "127.0.0.1:port"."""

    def __init__(self, workdir, config):
        self.workdir = Path(workdir)
        self.config = list(config)
        self.proc = None
        self._choose_port()

    def _choose_port(self):
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.config_path = self.workdir / f"sshd_config.{self.port}"
        self.log_path = self.workdir / f"sshd.{self.port}.log"
        lines = [f"ListenAddress 127.0.0.1:{self.port}", *self.config]
        self.config_path.write_text("\n".join(lines) + "\n")

    def start(self, timeout=15):
        """Starts sshd and returns once it says that it listens on its port. A port that another
        process took after free_port chose it (a busy machine opens connections all the time) is
        given up for a new one, instead of failing or, worse, talking to that process."""
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # privilege separation directory
        for _ in range(5):
            if self._start_once(timeout):
                return self
            self._choose_port()
        raise RuntimeError(f"sshd found no free port: {self.log_text()}")

    def _start_once(self, timeout):
        """True once sshd listens; False when its port was taken."""
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(self.config_path)],
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        listening = f"Server listening on 127.0.0.1 port {self.port}."
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            exited = self.proc.poll() is not None
            text = self.log_text()
            if listening in text:
                return True
            if exited:
                self.log.close()
                if "Address already in use" in text:
                    return False
                raise RuntimeError(f"sshd exited: {text}")
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"sshd did not listen on {self.address}: {self.log_text()}")

    def log_text(self):
        if not self.log.closed:
            self.log.flush()
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()
        self.proc = None


class Stack:
    """Host CA, user CA and the sshd servers made from them, all under one directory."""

    def __init__(self, workdir, ca_kind="ed25519"):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.user = current_user()
        self.host_ca = make_key(self.dir / "host_ca", ca_kind)
        self.user_ca = make_key(self.dir / "user_ca", ca_kind)
        self.servers = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        for s in self.servers:
            s.stop()
        self.servers = []

    def user_key(self, kind="ed25519", fmt="pkcs8", principals=None, name=None, validity="-5m:+1h"):
        """A user key with a certificate for the current user (or `principals`)."""
        pair = make_key(self.dir / (name or f"user_{kind}_{fmt}"), kind, fmt)
        return sign(self.user_ca, pair, "user-" + self.user,
                    [self.user] if principals is None else principals, validity=validity)

    def host_key(self, kind="ed25519", principals=("127.0.0.1",), certify=True, name=None):
        pair = make_key(self.dir / (name or f"host_{kind}"), kind)
        if certify:
            sign(self.host_ca, pair, "host", list(principals), host=True)
        return pair

    def known_hosts_line(self):
        """A known_hosts line that trusts the host CA for every host (OpenSSH clients)."""
        return "@cert-authority * " + self.host_ca.pub_line() + "\n"

    def sshd(self, host_keys=None, extra=(), start=True):
        """Starts an sshd with the given host key pairs (default: one ed25519 with certificate).
        `extra` holds further sshd_config lines (KexAlgorithms ..., Banner ..., RekeyLimit ...)."""
        if host_keys is None:
            host_keys = [self.host_key("ed25519")]
        config = sshd_config([k.key for k in host_keys], [k.cert for k in host_keys if k.cert],
                             self.user_ca.pub, extra=extra)
        server = Sshd(self.dir, config)
        self.servers.append(server)
        if start:
            server.start()
        return server
