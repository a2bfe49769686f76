"""vkt login --host: host certificates, the host identity file and the renewal rule."""
import datetime
import json

import pytest
from cryptography import x509

from authserver_fixture import HOST_PATH
from enrol_support import log_entries, mode, run, state, stdout_lines

DOWNLOADING = "Downloading server certificates... Please wait."
DONE = "Successfully downloaded long-lived server certificates."
NOT_DUE = "Certificate renewal not due yet.  Skip downloading Host certificates."
DOMAIN = "web1.velkari.test"
UTC = datetime.timezone.utc


@pytest.fixture
def trusted_home(home, auth_server):
    state(home).mkdir()
    (state(home) / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    return home


def host_login(home, server, *extra, umask=0o022):
    return run(home, "login", "-a", server.name, "--host", DOMAIN, *extra, umask=umask)


def cert_time(t):
    return t.strftime("%Y-%m-%d %H:%M:%S +0000 UTC")


def host_id(home):
    return json.loads((state(home) / "host_id").read_text())


def write_host_id(home, **fields):
    record = {"host_id": "host-kept", "reverse_proxy_addr": "kept.example:1",
              "cert_not_before": "2024-01-01 00:00:00 +0000 UTC",
              "cert_not_after": "2024-01-31 00:00:00 +0000 UTC",
              "rotation_end": "0001-01-01T00:00:00Z"}
    record.update(fields)
    (state(home) / "host_id").write_text(json.dumps(record))


@pytest.mark.parametrize("rsa_cert", [False, True], ids=["ecdsa", "rsa"])
def test_first_enrolment(trusted_home, auth_server, rsa_cert):
    home = trusted_home
    r = host_login(home, auth_server, "--token", "test-token", *(["--rsa-cert"] if rsa_cert else []),
                   umask=0)
    assert (r.returncode, r.stderr) == (0, "")
    assert stdout_lines(r) == [DOWNLOADING, DONE]

    (req,) = auth_server.requests
    body = json.loads(req.body)
    assert list(body) == ["HostId", "DomainName", "SSHPublicKey", "TLSPublicKey", "IssueRSACert"]
    assert (body["HostId"], body["DomainName"], body["IssueRSACert"]) == ("", DOMAIN, rsa_cert)
    assert req.header("Authorization") == "Bearer test-token"

    s = state(home)
    for name in ["host_id", "ssh_host-cert.pub", "ssh_host_ca-cert.pub", "ssh_user_ca.pub",
                 "tls_server.crt"]:
        assert mode(s / name) == 0o644, name
    assert mode(s / "ssh_host") == mode(s / "tls_server.key") == 0o600
    assert (s / "ssh_user_ca.pub").read_bytes() == auth_server.pki.user_ca_pub
    assert (s / "ssh_host").read_text().startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    if rsa_cert:
        assert (s / "tls_server.key").read_bytes() == (s / "ssh_host").read_bytes()
    else:
        assert (s / "tls_server.key").read_text().startswith("-----BEGIN EC PRIVATE KEY-----\n")

    cert = x509.load_pem_x509_certificate((s / "tls_server.crt").read_bytes())
    raw = (s / "host_id").read_text()
    info = json.loads(raw)
    assert raw == json.dumps(info, separators=(",", ":"))
    assert list(info) == ["host_id", "reverse_proxy_addr", "cert_not_before", "cert_not_after",
                          "rotation_end"]
    assert info["host_id"] == auth_server.settings.host_ids[DOMAIN]
    assert info["reverse_proxy_addr"] == auth_server.settings.reverse_proxy_addr
    assert info["cert_not_before"] == cert_time(cert.not_valid_before)
    assert info["cert_not_after"] == cert_time(cert.not_valid_after)
    assert info["rotation_end"] == "0001-01-01T00:00:00Z"
    assert ("debug", "Received host certificates from CA.") in log_entries(home)


def test_not_due_skips_the_download(trusted_home, auth_server):
    assert host_login(trusted_home, auth_server, "--token", "test-token").returncode == 0
    before = host_id(trusted_home)
    auth_server.reset()
    r = host_login(trusted_home, auth_server, "--token", "test-token")
    assert (r.returncode, r.stdout) == (0, "")
    assert auth_server.requests == []
    assert host_id(trusted_home) == before
    log = log_entries(trusted_home)
    assert ("info", "SSH certificate already exists.") in log
    assert log[-1] == ("info", NOT_DUE)
    assert any(m.startswith("Cert Validity Period:  2160h0m0s ") for _, m in log)


def test_renewal_keeps_identity_and_rotation_end(trusted_home, auth_server):
    now = datetime.datetime.now(UTC).replace(microsecond=0)
    write_host_id(trusted_home, cert_not_before=cert_time(now - datetime.timedelta(days=61)),
                  cert_not_after=cert_time(now + datetime.timedelta(days=29)),
                  rotation_end="2030-05-01T10:00:00.5+02:00")
    auth_server.fault(HOST_PATH, set={"HostId": "host-new", "ReverseProxyAddr": "new.example:2"})

    r = host_login(trusted_home, auth_server, "--no-auth")
    assert stdout_lines(r) == [DOWNLOADING, DONE]
    (req,) = auth_server.requests
    assert json.loads(req.body)["HostId"] == "host-kept"
    assert req.header("Authorization") == "Bearer"
    info = host_id(trusted_home)
    assert (info["host_id"], info["reverse_proxy_addr"]) == ("host-kept", "kept.example:1")
    assert info["rotation_end"] == "2030-05-01T10:00:00.5+02:00"
    assert info["cert_not_after"] != cert_time(now + datetime.timedelta(days=29))


@pytest.mark.parametrize("content", [
    "null",
    "{not json",
    json.dumps({"host_id": "host-kept", "cert_not_before": "2024-01-01 00:00:00 +0000 UTC",
                "cert_not_after": "2024-01-31 00:00:00 +0000 UTC", "rotation_end": "yesterday"}),
    json.dumps({"host_id": "host-kept", "cert_not_before": "2024-01-01 00:00:00 +0000",
                "cert_not_after": "2024-01-31 00:00:00 +0000 UTC"}),
    json.dumps({"host_id": "host-kept", "cert_not_before": "2024-01-01T00:00:00Z",
                "cert_not_after": "2024-01-31 00:00:00 +0000 UTC"}),
], ids=["null", "syntax", "rotation-end", "no-zone-word", "rfc3339-time"])
def test_unusable_identity_file_downloads_without_an_id(trusted_home, auth_server, content):
    (state(trusted_home) / "host_id").write_text(content)
    r = host_login(trusted_home, auth_server, "--token", "test-token")
    assert stdout_lines(r) == [DOWNLOADING, DONE]
    assert json.loads(auth_server.requests[0].body)["HostId"] == ""
    log = log_entries(trusted_home)
    assert ("info", "SSH certificate already exists.") in log
    info = host_id(trusted_home)
    if "cert_not_before" in content and "yesterday" not in content:
        # A readable file keeps its identifier; only the times change.
        assert info["host_id"] == "host-kept"
    else:
        assert info["host_id"] == auth_server.settings.host_ids[DOMAIN]


def test_expired_certificate_is_due(trusted_home, auth_server):
    write_host_id(trusted_home)  # valid in January 2024 only
    r = host_login(trusted_home, auth_server, "--token", "test-token")
    assert stdout_lines(r) == [DOWNLOADING, DONE]
    assert json.loads(auth_server.requests[0].body)["HostId"] == "host-kept"


@pytest.mark.parametrize("fault", [dict(body=b""), dict(drop=["TLSCertificate"]),
                                   dict(set={"TLSCertificate": "bm90IGEgY2VydA=="})],
                         ids=["empty-body", "no-tls-certificate", "not-pem"])
def test_answer_without_usable_certificate_changes_nothing(trusted_home, auth_server, fault):
    auth_server.fault(HOST_PATH, **fault)
    r = host_login(trusted_home, auth_server, "--token", "test-token")
    assert (r.returncode, stdout_lines(r)) == (1, [DOWNLOADING])
    assert sorted(p.name for p in state(trusted_home).iterdir()) == [
        "tls_root_ca.crt", "velkari.log", "vkt.lock"]
    assert log_entries(trusted_home)[-1] == (
        "debug", "failed to parse PEM block containing the public key")


def test_broken_certificate_in_pem(trusted_home, auth_server):
    import base64
    bad = b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
    auth_server.fault(HOST_PATH, set={"TLSCertificate": base64.b64encode(bad).decode()})
    r = host_login(trusted_home, auth_server, "--token", "test-token")
    assert (r.returncode, stdout_lines(r)) == (1, [DOWNLOADING])
    assert log_entries(trusted_home)[-1] == (
        "debug", "failed to parse certificate from the decoded PEM block")


def test_missing_ssh_certificate_keeps_the_old_ssh_files(trusted_home, auth_server):
    s = state(trusted_home)
    (s / "ssh_host").write_text("old key")
    auth_server.fault(HOST_PATH, drop=["SSHCertificate"])
    r = host_login(trusted_home, auth_server, "--token", "test-token", "--rsa-cert")
    assert stdout_lines(r) == [DOWNLOADING, DONE]
    assert (s / "ssh_host").read_text() == "old key"
    assert not (s / "ssh_host-cert.pub").exists()
    assert (s / "tls_server.key").read_text().startswith("-----BEGIN RSA PRIVATE KEY-----")


def test_non_200_json_body_is_printed_raw(trusted_home, auth_server):
    auth_server.fault(HOST_PATH, status=400, body=b'{"ErrorMsg":"bad host"}')
    r = host_login(trusted_home, auth_server, "--token", "test-token")
    assert r.returncode == 1
    assert stdout_lines(r) == [DOWNLOADING, 'Error:  {"ErrorMsg":"bad host"}']
    assert not (state(trusted_home) / "host_id").exists()


def test_corrupt_trust_bundle_aborts_before_sending(home, auth_server):
    state(home).mkdir()
    (state(home) / "tls_root_ca.crt").write_text("corrupt")
    r = host_login(home, auth_server, "--token", "test-token")
    assert (r.returncode, r.stderr, stdout_lines(r)) == (2, "invalid cert in PEM\n", [DOWNLOADING])
    assert auth_server.requests == []


def test_no_auth_server(home, auth_server):
    r = run(home, "login", "--host", DOMAIN, "--token", "test-token")
    assert (r.returncode, stdout_lines(r)) == (
        1, ["Error:  Specify a auth server to connect using the --auth-server flag"])
    assert auth_server.requests == []
