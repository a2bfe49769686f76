"""A deliberately hostile SSH server for the tests.

It speaks the real wire format (curve25519-sha256 with strict key exchange, an ssh-ed25519 host
certificate, aes128-ctr with hmac-sha2-256) well enough to take a client through the handshake,
user authentication (anything is accepted) and a session channel, and lets a test bend one step at
a time: the certificate it presents, the exchange-hash signature, what comes before its KEXINIT,
a banner during user authentication, whether it refuses the session channel, whether it answers
the pty and shell requests, and what it does once the shell runs (`session`,
a function given the server and the open channel). With `relay`, it is a jump host instead: the
client's direct-tcpip channel is joined to the address it names, and after the next piece it
passes on it can stall: start a re-key that it never finishes, or stop giving the client's window
back (`stall_after_next_relay`).

    server = HostileServer(host_key, cert_line, session=lambda s, ch: s.rekey(stall=True))
    server.start()        # one connection on a free loopback port, served on a thread
    ... connect to server.address ...
    server.join()         # re-raises what went wrong on the server's side
"""
import hashlib
import hmac
import os
import socket
import struct
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

VERSION = b"SSH-2.0-HostileTest_1.0"
KEX = "curve25519-sha256"
STRICT = "kex-strict-s-v00@openssh.com"
HOST_KEY_ALG = "ssh-ed25519-cert-v01@openssh.com"
CIPHER = "aes128-ctr"
MAC = "hmac-sha2-256"

MSG_DISCONNECT, MSG_IGNORE, MSG_SERVICE_REQUEST, MSG_SERVICE_ACCEPT = 1, 2, 5, 6
MSG_KEXINIT, MSG_NEWKEYS, MSG_KEX_ECDH_INIT, MSG_KEX_ECDH_REPLY = 20, 21, 30, 31
MSG_USERAUTH_REQUEST, MSG_USERAUTH_SUCCESS, MSG_USERAUTH_BANNER = 50, 52, 53
MSG_CHANNEL_OPEN, MSG_CHANNEL_OPEN_CONFIRMATION, MSG_CHANNEL_OPEN_FAILURE = 90, 91, 92
MSG_CHANNEL_WINDOW_ADJUST, MSG_CHANNEL_DATA, MSG_CHANNEL_EXTENDED_DATA = 93, 94, 95
MSG_CHANNEL_EOF, MSG_CHANNEL_CLOSE, MSG_CHANNEL_REQUEST = 96, 97, 98
MSG_CHANNEL_SUCCESS, MSG_CHANNEL_FAILURE = 99, 100
KEX_MESSAGES = {MSG_KEXINIT, MSG_NEWKEYS, MSG_KEX_ECDH_INIT, MSG_KEX_ECDH_REPLY}

MAX_WINDOW = 0xFFFFFFFF


def u32(n):
    return struct.pack(">I", n)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def mpint(data):
    """An unsigned big-endian number as an SSH mpint."""
    data = data.lstrip(b"\0")
    if data and data[0] & 0x80:
        data = b"\0" + data
    return string(data)


def name_list(*names):
    return string(",".join(names))


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short packet")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def byte(self):
        return self.take(1)[0]

    def bool(self):
        return self.byte() != 0

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())

    def text(self):
        return self.string().decode()


def cert_blob(cert_line):
    """The binary certificate from an OpenSSH certificate line."""
    import base64
    return base64.b64decode(cert_line.split()[1])


class Closed(Exception):
    """The client closed the connection."""


class _Direction:
    """One direction's packet protection: none before the first NEWKEYS."""

    def __init__(self):
        self.ctr = None
        self.mac_key = None
        self.seq = 0

    @property
    def block(self):
        return 16 if self.ctr else 8


class Wire:
    """The binary packet protocol over one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.pos = 0  # start of what is still to be read in buf
        self.out = _Direction()
        self.inp = _Direction()
        self.sending = threading.Lock()  # a relay sends from two threads

    def _fill(self, n):
        """At least n unread bytes in buf."""
        if len(self.buf) - self.pos >= n:
            return
        del self.buf[:self.pos]
        self.pos = 0
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise Closed()
            self.buf += chunk

    def _take(self, n):
        self._fill(n)
        out = bytes(self.buf[self.pos:self.pos + n])
        self.pos += n
        return out

    def read_line(self):
        while b"\n" not in self.buf[self.pos:]:
            self._fill(len(self.buf) - self.pos + 1)
        end = self.buf.index(b"\n", self.pos)
        line = self._take(end + 1 - self.pos)
        return line.rstrip(b"\r\n")

    def _seal(self, packet, flip_mac=False):
        d = self.out
        if d.ctr:
            mac = hmac.new(d.mac_key, u32(d.seq) + packet, hashlib.sha256).digest()
            if flip_mac:
                mac = bytes([mac[0] ^ 1]) + mac[1:]
            packet = d.ctr.update(packet) + mac
        d.seq = (d.seq + 1) & 0xFFFFFFFF
        return packet

    def send(self, payload, flip_mac=False):
        block = self.out.block
        pad = block - (5 + len(payload)) % block
        if pad < 4:
            pad += block
        packet = u32(1 + len(payload) + pad) + bytes([pad]) + payload + os.urandom(pad)
        with self.sending:
            self.sock.sendall(self._seal(packet, flip_mac))

    def send_length_only(self, length):
        """The first block of a packet that claims `length` bytes, and nothing more."""
        header = u32(length) + os.urandom(self.out.block - 4)
        self.sock.sendall(self.out.ctr.update(header) if self.out.ctr else header)

    def recv(self):
        d = self.inp
        block = d.block
        first = self._take(block)
        if d.ctr:
            first = d.ctr.update(first)
        length = struct.unpack(">I", first[:4])[0]
        if length > 1 << 20 or (length + 4) % block:
            raise ValueError(f"bad packet length {length}")
        rest = self._take(4 + length - block)
        packet = first + (d.ctr.update(rest) if d.ctr else rest)
        if d.ctr:
            want = hmac.new(d.mac_key, u32(d.seq) + packet, hashlib.sha256).digest()
            if not hmac.compare_digest(want, self._take(32)):
                raise ValueError("bad MAC from client")
        d.seq = (d.seq + 1) & 0xFFFFFFFF
        pad = packet[4]
        return packet[5:4 + length - pad]


class Channel:
    def __init__(self, remote_id, window):
        self.remote_id = remote_id
        self.client_window = window  # what we may still send
        self.received = hashlib.sha256()
        self.received_bytes = 0
        self.head = b""  # the first bytes received
        self.eof = False
        self.closed = False
        self.requests = []


class HostileServer:
    def __init__(self, host_key_path, cert_line, *, rekey_identity=None, bad_hash_signature=False,
                 ignore_before_kexinit=False, answer=("pty-req", "shell", "exec"), window=1 << 20,
                 before_confirm=None, on_open=None, session=None, relay=False, banner=None,
                 refuse_open=None):
        """`rekey_identity`: (host key path, certificate line) presented in re-keys instead.
        `banner`: text (bytes or str) sent as a user-authentication banner. `refuse_open`:
        (reason code, description) with which the session channel's open is refused."""
        self.identity = self._load(host_key_path, cert_line)
        self.rekey_identity = self._load(*rekey_identity) if rekey_identity else self.identity
        self.bad_hash_signature = bad_hash_signature
        self.ignore_before_kexinit = ignore_before_kexinit
        self.answer = answer
        self.window = window
        self.before_confirm = before_confirm  # called when the session channel's open arrives
        self.on_open = on_open  # called once the session channel is open, before its requests
        self.relay = relay
        self.banner = banner
        self.refuse_open = refuse_open
        self._stall_armed = None  # how the relay stalls after the next piece it passes on
        self.session = session or HostileServer.say_hello
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        # Facts for the test to look at, and events it can wait for or set.
        self.requests = []          # channel request names, as they came
        self.kex_stalled = threading.Event()
        self.window_stalled = threading.Event()
        self.release = threading.Event()
        self.shell_started = threading.Event()
        self.request_pending = threading.Event()
        self.client_gone = threading.Event()
        self.channel = None
        self.wire = None
        self.session_id = None
        self._error = None
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @staticmethod
    def _load(host_key_path, cert_line):
        with open(host_key_path, "rb") as f:
            return serialization.load_ssh_private_key(f.read(), None), cert_blob(cert_line)

    # ---- running ---------------------------------------------------------------------------

    def start(self):
        self._thread.start()
        return self

    def join(self, timeout=120):
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "hostile server still running"
        self.listener.close()
        if self._error:
            raise self._error

    def _serve(self):
        self.listener.settimeout(120)
        try:
            sock, _ = self.listener.accept()
        except OSError as e:
            self._error = e
            return
        sock.settimeout(120)
        try:
            self.wire = Wire(sock)
            self._handshake()
            self._authenticate()
            if self.relay:
                self._relay()
            elif self._open_session():
                self.session(self, self.channel)
        except (Closed, ConnectionError):
            pass  # the client hung up
        except Exception as e:  # noqa: BLE001 - handed to the test in join()
            self._error = e
        finally:
            self.client_gone.set()
            sock.close()

    # ---- key exchange ------------------------------------------------------------------------

    @staticmethod
    def _kexinit_payload():
        return (bytes([MSG_KEXINIT]) + os.urandom(16) + name_list(KEX, STRICT)
                + name_list(HOST_KEY_ALG) + name_list(CIPHER) * 2 + name_list(MAC) * 2
                + name_list("none") * 2 + name_list() * 2 + b"\0" + u32(0))

    def _kexinit(self):
        payload = self._kexinit_payload()
        self.wire.send(payload)
        return payload

    def _handshake(self):
        w = self.wire
        w.sock.sendall(VERSION + b"\r\n")
        self.client_version = w.read_line()
        if self.ignore_before_kexinit:
            w.send(bytes([MSG_IGNORE]) + string("a message before KEXINIT"))
        ours = self._kexinit()
        theirs = w.recv()
        assert theirs[0] == MSG_KEXINIT, theirs[0]
        self._exchange(ours, theirs, self.identity)

    def _exchange(self, our_init, client_init, identity, stall=False):
        """From the client's ECDH init to both NEWKEYS."""
        w = self.wire
        host_key, cert = identity
        init = w.recv()
        if init[0] != MSG_KEX_ECDH_INIT:
            raise AssertionError(f"message {init[0]} from the client during the key exchange")
        q_c = Reader(init[1:]).string()
        if stall:
            self.kex_stalled.set()
            assert self.release.wait(120), "never released"
        eph = x25519.X25519PrivateKey.generate()
        q_s = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        k = mpint(eph.exchange(x25519.X25519PublicKey.from_public_bytes(q_c)))
        h = hashlib.sha256(string(self.client_version) + string(VERSION) + string(client_init)
                           + string(our_init) + string(cert) + string(q_c) + string(q_s) + k).digest()
        if self.session_id is None:
            self.session_id = h
        signed = bytes([h[0] ^ 1]) + h[1:] if self.bad_hash_signature else h
        sig = string("ssh-ed25519") + string(host_key.sign(signed))
        w.send(bytes([MSG_KEX_ECDH_REPLY]) + string(cert) + string(q_s) + string(sig))

        def derive(letter, size):
            return hashlib.sha256(k + h + letter + self.session_id).digest()[:size]

        w.send(bytes([MSG_NEWKEYS]))
        w.out.ctr = Cipher(algorithms.AES(derive(b"D", 16)), modes.CTR(derive(b"B", 16))).encryptor()
        w.out.mac_key = derive(b"F", 32)
        w.out.seq = 0  # strict key exchange: numbering starts afresh after every NEWKEYS
        reply = w.recv()
        if reply != bytes([MSG_NEWKEYS]):
            raise AssertionError(f"message {reply[0]} from the client instead of NEWKEYS")
        w.inp.ctr = Cipher(algorithms.AES(derive(b"C", 16)), modes.CTR(derive(b"A", 16))).decryptor()
        w.inp.mac_key = derive(b"E", 32)
        w.inp.seq = 0

    def rekey(self, stall=False):
        """A key exchange started by the server. With `stall`, the server stops after the client's
        ECDH init until the test sets `release`. Channel data that the client sent before its
        KEXINIT is taken as usual; anything else between its KEXINIT and NEWKEYS is a fault."""
        ours = self._kexinit()
        while True:
            p = self.wire.recv()
            if p[0] == MSG_KEXINIT:
                break
            self._channel_message(p)
        self._exchange(ours, p, self.rekey_identity, stall=stall)

    # ---- user authentication and the session channel -------------------------------------------

    def _authenticate(self):
        w = self.wire
        p = w.recv()
        assert p[0] == MSG_SERVICE_REQUEST, p[0]
        w.send(bytes([MSG_SERVICE_ACCEPT]) + string("ssh-userauth"))
        p = w.recv()
        assert p[0] == MSG_USERAUTH_REQUEST, p[0]
        if self.banner is not None:
            w.send(bytes([MSG_USERAUTH_BANNER]) + string(self.banner) + string(""))
        w.send(bytes([MSG_USERAUTH_SUCCESS]))

    def _channel_open(self, kind):
        """The client's CHANNEL_OPEN of `kind`, taken as the channel; the reader is left at the
        type-specific fields."""
        p = Reader(self.wire.recv())
        assert p.byte() == MSG_CHANNEL_OPEN
        assert p.text() == kind
        remote, window, _ = p.u32(), p.u32(), p.u32()
        self.channel = Channel(remote, window)
        self.granted = self.window
        return p

    def _confirm_open(self):
        self.wire.send(bytes([MSG_CHANNEL_OPEN_CONFIRMATION]) + u32(self.channel.remote_id) + u32(0)
                       + u32(self.window) + u32(32768))

    def _open_session(self):
        """The session channel up to the shell or exec request; False when its open was
        refused."""
        w = self.wire
        self._channel_open("session")
        if self.refuse_open:
            code, description = self.refuse_open
            w.send(bytes([MSG_CHANNEL_OPEN_FAILURE]) + u32(self.channel.remote_id) + u32(code)
                   + string(description) + string(""))
            self.read_to_end()
            return False
        if self.before_confirm:
            self.before_confirm(self)
        self._confirm_open()
        if self.on_open:
            self.on_open(self)
        while "shell" not in self.requests and "exec" not in self.requests:
            self._channel_message(w.recv())
        return True

    def _channel_message(self, payload):
        """Handles one message of the connection protocol from the client."""
        r = Reader(payload)
        kind = r.byte()
        ch = self.channel
        if kind in KEX_MESSAGES:
            raise AssertionError(f"unexpected key exchange message {kind}")
        if kind in (MSG_IGNORE, MSG_CHANNEL_WINDOW_ADJUST):
            return
        r.u32()
        if kind == MSG_CHANNEL_DATA:
            data = r.string()
            ch.received.update(data)
            ch.received_bytes += len(data)
            if len(ch.head) < 1024:
                ch.head += data[:1024]
            self._took(len(data))
        elif kind == MSG_CHANNEL_EOF:
            ch.eof = True
        elif kind == MSG_CHANNEL_CLOSE:
            ch.closed = True
        elif kind == MSG_CHANNEL_REQUEST:
            name = r.text()
            want_reply = r.bool()
            self.requests.append(name)
            if name in self.answer:
                if want_reply:
                    self.wire.send(bytes([MSG_CHANNEL_SUCCESS]) + u32(ch.remote_id))
                if name in ("shell", "exec"):
                    self.shell_started.set()
            else:
                self.request_pending.set()  # left unanswered
        else:
            raise AssertionError(f"unexpected message {kind}")

    def _took(self, n):
        """Gives the window back early: only a key exchange may hold the client up (unless the
        window is what stalls)."""
        self.granted -= n
        if self.granted < self.window // 2 and not self.window_stalled.is_set():
            self.wire.send(bytes([MSG_CHANNEL_WINDOW_ADJUST]) + u32(self.channel.remote_id)
                           + u32(self.window - self.granted))
            self.granted = self.window

    # ---- as a jump host ------------------------------------------------------------------------

    def stall_after_next_relay(self, how):
        """After the next piece passed on to the client: "rekey", a re-key follows it, stalled
        after the client's ECDH init until the test sets `release`, and nothing more is passed on;
        "new key", a re-key follows it that presents the re-key identity; "window", the client's
        window is no longer given back."""
        assert how in ("rekey", "new key", "window")
        self._stall_armed = how

    def _relay(self):
        w = self.wire
        p = self._channel_open("direct-tcpip")
        host, port = p.text(), p.u32()
        far = socket.create_connection((host, port))
        try:
            self._confirm_open()
            ours = []
            threading.Thread(target=self._pass_on, args=(far, ours), daemon=True).start()
            while True:
                payload = w.recv()
                r = Reader(payload)
                kind = r.byte()
                if kind == MSG_KEXINIT:  # the answer to ours
                    if self._stall_armed == "new key":
                        self._exchange(ours[0], payload, self.rekey_identity)
                    else:
                        self._exchange(ours[0], payload, self.identity, stall=True)
                    return
                if kind == MSG_CHANNEL_DATA:
                    r.u32()
                    data = r.string()
                    far.sendall(data)
                    self._took(len(data))
                elif kind == MSG_CHANNEL_EOF:
                    far.shutdown(socket.SHUT_WR)
                elif kind == MSG_CHANNEL_CLOSE:
                    self.send(MSG_CHANNEL_CLOSE)
                    return
                elif kind not in (MSG_IGNORE, MSG_CHANNEL_WINDOW_ADJUST):
                    raise AssertionError(f"unexpected message {kind}")
        finally:
            try:
                far.shutdown(socket.SHUT_RDWR)  # wakes the thread passing on, and the far end
            except OSError:
                pass  # gone already
            far.close()

    def _pass_on(self, far, ours):
        """What the far end sends, to the client as channel data (the little a handshake and a
        session set-up take: the client's first window is never used up)."""
        try:
            while data := far.recv(32768):
                # Read before passing the piece on: once the client has it, it may act on it and
                # so arm the stall, which is meant for a piece that comes later.
                armed = self._stall_armed
                self.send(MSG_CHANNEL_DATA, string(data))
                if armed == "window":
                    self.window_stalled.set()
                elif armed in ("rekey", "new key"):
                    ours.append(self._kexinit_payload())
                    self.wire.send(ours[0])
                    return
            self.send(MSG_CHANNEL_EOF)
        except OSError:
            pass  # the client or the far end hung up

    # ---- what a session does -------------------------------------------------------------------

    def disconnect(self, code, description):
        """A DISCONNECT with the reason code and description, then the connection is closed."""
        self.wire.send(bytes([MSG_DISCONNECT]) + u32(code) + string(description) + string(""))
        raise Closed()

    def send(self, kind, *fields, flip_mac=False):
        self.wire.send(bytes([kind]) + u32(self.channel.remote_id) + b"".join(fields), flip_mac=flip_mac)

    def data(self, text):
        self.send(MSG_CHANNEL_DATA, string(text))

    def extended_data(self, code, text):
        self.send(MSG_CHANNEL_EXTENDED_DATA, u32(code), string(text))

    def finish(self, status=0):
        """exit-status, EOF and CLOSE, then waits for the client's CLOSE."""
        self.send(MSG_CHANNEL_REQUEST, string("exit-status"), b"\0", u32(status))
        self.send(MSG_CHANNEL_EOF)
        self.send(MSG_CHANNEL_CLOSE)
        self.read_until(lambda: self.channel.closed)

    def read_until(self, done):
        while not done():
            self._channel_message(self.wire.recv())

    def read_to_end(self):
        """Reads until the client closes the connection."""
        try:
            while True:
                self._channel_message(self.wire.recv())
        except (Closed, ConnectionError):
            pass  # the client hung up

    @staticmethod
    def say_hello(server, channel):
        server.data("hello from the hostile server\n")
        server.finish()
