#!/usr/bin/env python3
"""A stand-in for the Velkari Auth Server, for tests and demos.

It speaks the real wire format over HTTPS on 127.0.0.1 and really signs what clients send:
  GET /v1/certificates/tls/rootca   the root CA bundle
  GET /v1/certificates/user         OpenSSH user certificate + X.509 client certificate
  GET /v1/certificates/host         OpenSSH host certificate + X.509 server certificate
  GET /api/consolelogin?callback=U  the browser login page: 302 to U with token=... or error=...

In-process control (tests): AuthServer(...).start(), then set_chain(), fault(), recorded
requests in .requests, reset(). Standalone: authserver.py --port N --state DIR.
"""
import argparse
import datetime
import functools
import gzip
import http.server
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pki import Pki, b64, fingerprint  # noqa: E402

ROOTCA_PATH = "/v1/certificates/tls/rootca"
USER_PATH = "/v1/certificates/user"
HOST_PATH = "/v1/certificates/host"
CONSOLE_PATH = "/api/consolelogin"


class Recorded:
    """One request as the server saw it."""

    def __init__(self, method, target, raw_headers, body):
        self.method = method
        self.target = target
        self.path = urllib.parse.urlsplit(target).path
        self.query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        self.raw_headers = raw_headers  # header lines exactly as received, without CRLF
        self.body = body

    def header(self, name):
        """Value of the first header of that name (case-insensitive), raw; None when absent."""
        for line in self.raw_headers:
            k, _, v = line.partition(":")
            if k.lower() == name.lower():
                return v[1:] if v.startswith(" ") else v
        return None

    def header_names(self):
        return [line.partition(":")[0].lower() for line in self.raw_headers]

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Recorded(%s %s)" % (self.method, self.target)


class _TeeReader:
    """Wraps the request stream to keep the raw header lines."""

    def __init__(self, raw):
        self.raw = raw
        self.lines = []

    def readline(self, *a):
        line = self.raw.readline(*a)
        self.lines.append(line)
        return line

    def read(self, *a):
        return self.raw.read(*a)

    def __getattr__(self, name):
        return getattr(self.raw, name)


class Settings:
    """What the server answers; tests change these between runs."""

    def __init__(self):
        self.tokens = {"test-token": "alice"}   # token -> user
        self.allow_no_auth = True               # "Bearer" alone is accepted
        self.principals = None                  # SSH principals; default: the user
        self.roles = ["admin", "dev"]
        self.expires = "3600"
        self.ssh_proxy_addr = "127.0.0.1:4020"
        self.reverse_proxy_addr = "rproxy.velkari.test:8443"
        self.host_ids = {}                      # domain -> assigned host id
        self.host_not_before = None             # validity of issued TLS server certificates
        self.host_not_after = None
        self.console_token = "test-token"
        self.console_error = None
        self.faults = {}                        # path -> fault dict, see AuthServer.fault


class AuthServer:
    def __init__(self, state_dir, port=0, host="127.0.0.1"):
        self.pki = Pki(state_dir)
        self.settings = Settings()
        self.requests = []
        self._lock = threading.Lock()
        self._chain_name = "default"
        self._contexts = {}
        outer = self

        class Handler(_Handler):
            server_ref = outer

        self._httpd = _TLSServer((host, port), Handler, self)
        self.port = self._httpd.server_address[1]
        self._thread = None

    # ---- control ----

    @property
    def name(self):
        """Auth Server name as a client is given it."""
        return "localhost:%d" % self.port

    @property
    def root_fingerprint(self):
        return fingerprint(self.pki.root)

    @property
    def root_pem(self):
        with open(self.pki.root_ca_file, "rb") as f:
            return f.read()

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    def reset(self):
        with self._lock:
            self.settings = Settings()
            self.requests = []
            self._chain_name = "default"

    def set_chain(self, name):
        """Serve the named chain variant (Pki.VARIANTS) from the next connection on."""
        self.pki.variant(name)
        self._chain_name = name

    def chain_fingerprints(self):
        return self.pki.variant(self._chain_name).fingerprints()

    def fault(self, path, status=None, body=None, drop=(), set=None, redirect=None, hold=None,
              stream=None, gzip_zeros=None):
        """Script the answers on `path` until reset: a status, a raw body (bytes, b"" for none),
        keys to drop from the JSON answer, keys to set to raw JSON values (mistyped fields, bad
        Base64 strings), or one redirect (302) to the given URL, for the next request only.
        `hold` (a threading.Event) keeps each answer back until it is set; `stream` answers 200
        with that many bytes, sent as they are made; `gzip_zeros` answers 200 with that many zero
        bytes gzip-compressed (about a thousandth of the size on the wire)."""
        if gzip_zeros is not None:
            # Compressed here, not while the client's request waits: on a busy machine that could
            # take longer than the client's time limit.
            gzip_zeros = _gzip_of_zeros(gzip_zeros)
        self.settings.faults[path] = dict(status=status, body=body, drop=list(drop),
                                          set=dict(set or {}), redirect=redirect, hold=hold,
                                          stream=stream, gzip_zeros=gzip_zeros)

    def requests_to(self, path):
        return [r for r in self.requests if r.path == path]

    def ssl_context(self):
        name = self._chain_name
        ctx = self._contexts.get(name)
        if ctx is None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            cert_file, key_file = self.pki.variant(name).write(self.pki.dir, "chain-" + name)
            ctx.load_cert_chain(cert_file, key_file)
            self._contexts[name] = ctx
        return ctx

    # ---- answers ----

    def _config(self, user):
        return {"SSHProxyAddr": self.settings.ssh_proxy_addr,
                "UserEmail": "%s@velkari.test" % user if user else ""}

    def answer(self, req):
        """Returns (status, body bytes) for one request."""
        s = self.settings
        if req.path == ROOTCA_PATH:
            status, doc = 200, {"CACertBundle": b64(self.root_pem), "Config": self._config(""),
                                "ErrorMsg": ""}
        elif req.path in (USER_PATH, HOST_PATH):
            status, doc = self._certificates(req)
        else:
            return 404, b"404 page not found\n"
        fault = s.faults.get(req.path)
        if fault:
            if fault["status"] is not None:
                status = fault["status"]
            if fault["body"] is not None:
                return status, fault["body"]
            for k in fault["drop"]:
                doc.pop(k, None)
            doc.update(fault["set"])
        return status, json.dumps(doc).encode()

    def _user_of(self, req):
        auth = req.header("Authorization")
        if auth is None:
            return None, "missing Authorization header"
        if auth == "Bearer":
            return ("", None) if self.settings.allow_no_auth else (None, "authentication required")
        if not auth.startswith("Bearer "):
            return None, "bad Authorization header"
        user = self.settings.tokens.get(auth[len("Bearer "):])
        return (user, None) if user is not None else (None, "invalid token")

    def _certificates(self, req):
        user, err = self._user_of(req)
        if err:
            return 401, {"ErrorMsg": err}
        try:
            body = req.json()
            ssh_key = _b64decode(body["SSHPublicKey"])
            tls_key = _b64decode(body["TLSPublicKey"])
        except (ValueError, KeyError, TypeError) as e:
            return 400, {"ErrorMsg": "bad request: %s" % e}
        try:
            if req.path == USER_PATH:
                return 200, self._user_certs(body, user, ssh_key, tls_key)
            return 200, self._host_certs(body, ssh_key, tls_key)
        except ValueError as e:
            return 400, {"ErrorMsg": "bad key: %s" % e}

    def _user_certs(self, body, token_user, ssh_key, tls_key):
        s = self.settings
        user = body.get("UserName") or token_user or "nobody"
        principals = s.principals or [user]
        ssh_cert = self.pki.sign_ssh(ssh_key, user, principals, host=False, validity="-5m:+1h")
        tls_cert = self.pki.sign_tls(tls_key, user, server=False)
        return {"SSHCertificate": b64(ssh_cert), "SSHHostCACertBundle": b64(self.pki.host_ca_bundle),
                "TLSCertificate": b64(tls_cert), "TLSCACertBundle": b64(self.root_pem),
                "Config": self._config(user), "Roles": s.roles, "Expires": s.expires,
                "ErrorMsg": ""}

    def _host_certs(self, body, ssh_key, tls_key):
        s = self.settings
        domain = body.get("DomainName") or "host.velkari.test"
        host_id = body.get("HostId") or s.host_ids.setdefault(domain, "host-" + secrets.token_hex(6))
        ssh_cert = self.pki.sign_ssh(ssh_key, domain, [domain], host=True, validity="-5m:+365d")
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        tls_cert = self.pki.sign_tls(tls_key, domain, server=True,
                                     not_before=s.host_not_before or now,
                                     not_after=s.host_not_after or now + datetime.timedelta(days=90))
        return {"HostId": host_id, "SSHCertificate": b64(ssh_cert),
                "SSHHostCACertBundle": b64(self.pki.host_ca_bundle),
                "SSHUserCAPublicKey": b64(self.pki.user_ca_pub),
                "TLSCertificate": b64(tls_cert), "TLSCACertBundle": b64(self.root_pem),
                "ReverseProxyAddr": s.reverse_proxy_addr, "ErrorMsg": ""}

    def console_redirect(self, req):
        callback = (req.query.get("callback") or [""])[0]
        if not callback:
            return None
        s = self.settings
        param = {"error": s.console_error} if s.console_error else {"token": s.console_token}
        sep = "&" if "?" in callback else "?"
        return callback + sep + urllib.parse.urlencode(param)


@functools.lru_cache(maxsize=2)
@functools.lru_cache(maxsize=2)
def _gzip_of_zeros(n):
    comp = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    chunk = bytes(1 << 20)
    parts = [comp.compress(chunk[:min(len(chunk), n - done)]) for done in range(0, n, len(chunk))]
    return b"".join(parts) + comp.flush()


def _b64decode(value):
    import base64
    import binascii
    if not isinstance(value, str):
        raise ValueError("key is not a Base64 string")
    try:
        return base64.b64decode(value, validate=True)
    except binascii.Error as e:
        raise ValueError(str(e))


class _TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, auth):
        self.auth = auth
        super().__init__(addr, handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.settimeout(20)
        # The handshake runs on the handler thread, so a slow client holds up no one else.
        return self.auth.ssl_context().wrap_socket(sock, server_side=True,
                                                   do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # clients that refuse our chain close mid-handshake: expected in tests


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_ref = None

    def setup(self):
        self.request.do_handshake()
        super().setup()
        self.rfile = _TeeReader(self.rfile)

    def log_message(self, *args):
        pass

    def do_GET(self):
        auth = self.server_ref
        raw = [l.decode("latin-1").rstrip("\r\n") for l in self.rfile.lines[1:]]
        self.rfile.lines = []
        raw = [l for l in raw if l]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        req = Recorded(self.command, self.path, raw, body)
        with auth._lock:
            auth.requests.append(req)
        if req.path == CONSOLE_PATH:
            target = auth.console_redirect(req)
            if target is None:
                return self._send(400, b"missing callback\n", "text/plain")
            return self._redirect(target)
        fault = auth.settings.faults.get(req.path)
        if fault and fault["redirect"]:
            target, fault["redirect"] = fault["redirect"], None
            return self._redirect(target)
        if fault and fault["hold"] is not None:
            fault["hold"].wait(60)
        if fault and fault["stream"] is not None:
            return self._stream(fault["stream"])
        if fault and fault["gzip_zeros"] is not None:
            return self._send_raw(200, fault["gzip_zeros"], "gzip")
        status, data = auth.answer(req)
        self._send(status, data, "application/json")

    def _redirect(self, target):
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _send(self, status, data, content_type):
        gz = "gzip" in (self.headers.get("Accept-Encoding") or "") and data
        self._send_raw(status, gzip.compress(data) if gz else data, "gzip" if gz else None,
                       content_type)

    def _send_raw(self, status, data, encoding, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            self.close_connection = True  # the client stopped reading

    def _stream(self, n):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(n))
        self.end_headers()
        chunk = b"a" * (1 << 20)
        try:
            for done in range(0, n, len(chunk)):
                self.wfile.write(chunk[:min(len(chunk), n - done)])
        except OSError:
            self.close_connection = True

    do_POST = do_GET
    do_PUT = do_GET


def main():
    ap = argparse.ArgumentParser(description="Test Velkari Auth Server")
    ap.add_argument("--port", type=int, default=8443)
    ap.add_argument("--state", required=True, help="directory for the CA material")
    ap.add_argument("--token", action="append", default=[],
                    help="TOKEN=USER accepted as bearer token (repeatable)")
    args = ap.parse_args()
    server = AuthServer(args.state, port=args.port)
    for t in args.token:
        tok, _, user = t.partition("=")
        server.settings.tokens[tok] = user or "alice"
    print("Auth Server: %s" % server.name)
    print("Root CA fingerprint: %s" % server.root_fingerprint)
    print("SSH user CA: %s.pub" % server.pki.user_ca)
    print("SSH host CA: %s.pub" % server.pki.host_ca)
    sys.stdout.flush()
    try:
        server._httpd.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
