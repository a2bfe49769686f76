"""vkt init: the fingerprint-pinned download of the root CA bundle."""
import pytest

from authserver_fixture import ROOTCA_PATH
from enrol_support import log_entries, run, state, stdout_lines

DOWNLOADING = "Downloading Root CA certificates... Please wait."
STORED = "Successfully downloaded RootCA TLS certificates."
HOST_MISMATCH = "Certificate is not valid for the host"
ISSUER = "Certificate issuer mismatch."
NO_MATCH = "Server certificate didn't match trusted fingerprint."


def init(home, server, fingerprint, host="localhost"):
    return run(home, "init", "--auth-server", "%s:%d" % (host, server.port),
               "--fingerprint", fingerprint)


# (chain served, certificate pinned, host dialled, failure or None, error-level log line)
CHAINS = [
    ("default", "root", "localhost", None, None),
    ("default", "leaf", "localhost", None, None),
    ("default", "ROOT", "localhost", NO_MATCH, None),
    ("no_root", "root", "localhost", NO_MATCH, None),
    ("wildcard", "root", "localhost", HOST_MISMATCH,
     "Certificate is not valid for the host:  [*.localhost] localhost"),
    ("case", "root", "localhost", HOST_MISMATCH,
     "Certificate is not valid for the host:  [LocalHost] localhost"),
    ("default", "root", "127.0.0.1", HOST_MISMATCH,
     "Certificate is not valid for the host:  [localhost] 127.0.0.1"),
    ("ip_dns", "root", "127.0.0.1", None, None),
    ("expired_intermediate", "leaf", "localhost", "Server certificate has expired.", None),
    ("not_yet_valid_leaf", "root", "localhost", "Server certificate is not yet valid.", None),
    ("broken_link", "root", "localhost", ISSUER,
     "Issuer not valid in certificate chain:  Velkari Test Intermediate CA "
     "Velkari Test Intermediate CA"),
    # An end-entity certificate of the right CA must not be able to sign for our server.
    ("non_ca_intermediate", "root", "localhost", ISSUER,
     "Issuer not valid in certificate chain:  Some Service Some Service"),
]


@pytest.mark.parametrize("variant,pinned,host,failure,error_line", CHAINS,
                         ids=["%s-%s-%s" % c[:3] for c in CHAINS])
def test_pinned_chain(home, auth_server, variant, pinned, host, failure, error_line):
    auth_server.set_chain(variant)
    fps = auth_server.chain_fingerprints()
    fp = {"root": auth_server.root_fingerprint, "ROOT": auth_server.root_fingerprint.upper(),
          "leaf": fps[0]}[pinned]

    r = init(home, auth_server, fp, host)

    assert r.returncode == (0 if failure is None else 1)
    assert (r.stderr == "") == (failure is None)
    log = log_entries(home)
    assert ("debug", "Create a new TLS transport with trusted fingerprint: " + fp) in log
    printed = [m[len("Cert Fingerprint:  "):] for lvl, m in log if m.startswith("Cert Fingerprint:")]
    bundle = state(home) / "tls_root_ca.crt"
    if failure is None:
        assert stdout_lines(r) == [DOWNLOADING, STORED]
        assert printed == fps
        assert ("debug", "Server's root CA cert passed fingerprint test") in log
        assert bundle.read_bytes() == auth_server.root_pem
        assert [q.path for q in auth_server.requests] == [ROOTCA_PATH]
    else:
        assert stdout_lines(r) == [DOWNLOADING]
        assert not bundle.exists()
        assert auth_server.requests == []
        url = "https://%s:%d%s" % (host, auth_server.port, ROOTCA_PATH)
        assert ("debug", 'Get "%s": %s' % (url, failure)) in log
        errors = [m for lvl, m in log if lvl == "error"]
        assert errors == ([error_line] if error_line else [])
        # The walk stops at the first failure: only the certificates before it were printed.
        assert printed == fps[:len(printed)]


@pytest.mark.parametrize("target_host,ok", [("localhost", True), ("127.0.0.1", False)])
def test_redirect_target_is_checked_by_its_own_host(home, auth_server, target_host, ok):
    # A new connection to the same server under another name: the pinned checks run again,
    # against the host of the redirect target.
    target = "https://%s:%d%s" % (target_host, auth_server.port, ROOTCA_PATH)
    auth_server.fault(ROOTCA_PATH, redirect=target)
    r = init(home, auth_server, auth_server.root_fingerprint)
    assert r.returncode == (0 if ok else 1)
    log = log_entries(home)
    if ok:
        assert stdout_lines(r) == [DOWNLOADING, STORED]
        assert [q.path for q in auth_server.requests] == [ROOTCA_PATH, ROOTCA_PATH]
    else:
        assert stdout_lines(r) == [DOWNLOADING]
        assert [m for lvl, m in log if lvl == "error"] == [
            "Certificate is not valid for the host:  [localhost] 127.0.0.1"]
        assert log[-1][1] == 'Get "%s": %s' % (target, HOST_MISMATCH)


def test_request_has_no_credentials_and_no_body(home, auth_server):
    r = init(home, auth_server, auth_server.root_fingerprint)
    assert r.returncode == 0
    (req,) = auth_server.requests
    assert req.method == "GET"
    assert req.header("Authorization") is None
    assert req.header("Content-Type") is None
    assert req.body == b""
    assert req.header("Accept-Encoding") == "gzip"


@pytest.mark.parametrize("status,body,line", [
    (404, b"not found", "Error:  not found"),
    (500, b"", "Error:  "),
    (403, b'{"ErrorMsg":"denied"}', 'Error:  {"ErrorMsg":"denied"}'),
    # terminal controls of the server's shown escaped, the rest as sent
    (403, b"no\x1b]0;t\x07\x1b[2J\x9b\tcaf\xc3\xa9",
     "Error:  no\\033]0;t\\007\\033[2J\\233\tcaf\u00e9"),
])
def test_non_200_prints_the_body_and_exits_1(home, auth_server, status, body, line):
    auth_server.fault(ROOTCA_PATH, status=status, body=body)
    r = init(home, auth_server, auth_server.root_fingerprint)
    assert r.returncode == 1
    assert stdout_lines(r) == [DOWNLOADING, line]
    assert not (state(home) / "tls_root_ca.crt").exists()


@pytest.mark.parametrize("fault,log_line", [
    (dict(body=b""), "Invalid user certificate/key received from server:  {[] { } }"),
    (dict(drop=["CACertBundle"]),
     "Invalid user certificate/key received from server:  {[] {127.0.0.1:4020 } }"),
    (dict(set={"CACertBundle": "%%%"}), None),
    (dict(set={"Config": "proxy"}), None),
    (dict(body=b"{not json"), None),
])
def test_unusable_answers_store_nothing(home, auth_server, fault, log_line):
    old = b"-----BEGIN CERTIFICATE-----\nold\n-----END CERTIFICATE-----\n"
    state(home).mkdir()
    (state(home) / "tls_root_ca.crt").write_bytes(old)
    auth_server.fault(ROOTCA_PATH, **fault)

    r = init(home, auth_server, auth_server.root_fingerprint)

    assert r.returncode == 1
    assert stdout_lines(r) == [DOWNLOADING]
    assert (state(home) / "tls_root_ca.crt").read_bytes() == old
    last = log_entries(home)[-1]
    assert last[0] == "debug"
    if log_line:
        assert last[1] == log_line
    else:
        assert last[1].startswith(("json:", "illegal base64", "invalid character")), last


def test_second_init_replaces_the_bundle_and_keeps_its_bits(home, auth_server):
    state(home).mkdir()
    bundle = state(home) / "tls_root_ca.crt"
    bundle.write_bytes(b"stale " * 100)
    bundle.chmod(0o640)
    r = init(home, auth_server, auth_server.root_fingerprint)
    assert r.returncode == 0
    assert bundle.read_bytes() == auth_server.root_pem
    assert oct(bundle.stat().st_mode & 0o777) == oct(0o640)


def test_new_bundle_is_0644_before_the_umask(home, auth_server):
    r = run(home, "init", "-a", auth_server.name, "-f", auth_server.root_fingerprint, umask=0)
    assert r.returncode == 0
    assert oct((state(home) / "tls_root_ca.crt").stat().st_mode & 0o777) == oct(0o644)


def test_refused_connection_is_logged_as_a_dial_failure(home, unused_port):
    r = run(home, "init", "-a", "localhost:%d" % unused_port, "-f", "00" * 32)
    assert r.returncode == 1
    assert stdout_lines(r) == [DOWNLOADING]
    log = log_entries(home)
    errors = [m for lvl, m in log if lvl == "error"]
    assert len(errors) == 1 and errors[0].startswith("Unable to connect to localhost:%d: " % unused_port)
    assert log[-1][1].startswith('Get "https://localhost:%d%s": ' % (unused_port, ROOTCA_PATH))


@pytest.fixture
def unused_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
