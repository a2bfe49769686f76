"""vkt login for a user with --token or --no-auth: keys, request, files, config and closing lines."""
import base64
import json
import subprocess

import pexpect
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from authserver_fixture import USER_PATH
from conftest import VKT_BIN
from enrol_support import env_for, log_entries, mode, run, state, stdout_lines

DOWNLOADING = "Downloading client certificates... Please wait."
DONE = "Successfully downloaded short-lived client certificates."
ROLES = "Your roles are: [admin dev].  Your access expires in 3600s."
NO_SERVER = "Error:  Specify a auth server to connect using the --auth-server flag"
KEY_ORDER = ["UserName", "SSHPublicKey", "TLSPublicKey", "IssueRSACert"]
FILES = ["ssh_user-cert.pub", "ssh_user", "ssh_host_ca-cert.pub", "tls_client.crt",
         "tls_client.key", "tls_root_ca.crt", "config.json"]


@pytest.fixture
def trusted_home(home, auth_server):
    """A home whose state directory already trusts the Auth Server, as after `vkt init`."""
    state(home).mkdir()
    (state(home) / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    (state(home) / "tls_root_ca.crt").chmod(0o644)
    return home


def login(home, server, *extra, umask=0o022, text=True, env=None):
    return run(home, "login", "--auth-server", server.name, *extra, umask=umask, text=text, env=env)


def public_of_private_pem(pem):
    key = serialization.load_pem_private_key(pem, None)
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def spki(cert_pem):
    return x509.load_pem_x509_certificate(cert_pem).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def ssh_keygen(*args):
    return subprocess.run(["ssh-keygen", *args], capture_output=True, text=True,
                          check=True).stdout


@pytest.mark.parametrize("rsa_cert", [False, True], ids=["ecdsa", "rsa"])
def test_token_login_stores_everything(trusted_home, auth_server, rsa_cert):
    home = trusted_home
    extra = ["--token", "test-token", "--user", "bob"] + (["--rsa-cert"] if rsa_cert else [])
    r = login(home, auth_server, *extra, umask=0)

    assert (r.returncode, r.stderr) == (0, "")
    assert stdout_lines(r) == [DOWNLOADING, DONE, ROLES]
    s = state(home)
    for name in FILES:
        assert mode(s / name) == (0o600 if name in ("ssh_user", "tls_client.key") else 0o644), name

    (req,) = auth_server.requests
    assert (req.method, req.path) == ("GET", USER_PATH)
    assert req.header("Authorization") == "Bearer test-token"
    assert req.header("Content-Type") is None and req.header("Expect") is None
    assert req.header("Content-Length") == str(len(req.body))
    body = json.loads(req.body)
    assert list(body) == KEY_ORDER
    assert req.body == json.dumps(body, separators=(",", ":")).encode()
    assert body["UserName"] == "bob" and body["IssueRSACert"] is rsa_cert
    ssh_der = base64.b64decode(body["SSHPublicKey"], validate=True)
    tls_der = base64.b64decode(body["TLSPublicKey"], validate=True)
    ssh_key = serialization.load_der_public_key(ssh_der)  # PKCS#1 RSAPublicKey
    assert isinstance(ssh_key, rsa.RSAPublicKey)
    assert (ssh_key.key_size, ssh_key.public_numbers().e) == (4096, 65537)
    assert ssh_der == ssh_key.public_bytes(serialization.Encoding.DER,
                                           serialization.PublicFormat.PKCS1)
    if rsa_cert:
        assert tls_der == ssh_der
        assert (s / "tls_client.key").read_bytes() == (s / "ssh_user").read_bytes()
    else:
        assert len(tls_der) == 91
        assert isinstance(serialization.load_der_public_key(tls_der), ec.EllipticCurvePublicKey)
        assert (s / "tls_client.key").read_text().startswith("-----BEGIN EC PRIVATE KEY-----\n")

    # The keys on disk are the halves of what was certified.
    ssh_pem = (s / "ssh_user").read_bytes()
    assert ssh_pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----\n")
    assert all(len(l) <= 64 for l in ssh_pem.decode().splitlines())
    assert public_of_private_pem(ssh_pem) == ssh_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    assert spki((s / "tls_client.crt").read_bytes()) == public_of_private_pem(
        (s / "tls_client.key").read_bytes())
    listed = ssh_keygen("-L", "-f", str(s / "ssh_user-cert.pub"))
    key_fp = ssh_keygen("-l", "-f", str(s / "ssh_user")).split()[1]
    assert "user certificate" in listed and "RSA-CERT " + key_fp in listed
    assert listed.split("Principals:")[1].split()[0] == "bob"
    assert (s / "ssh_host_ca-cert.pub").read_bytes() == auth_server.pki.host_ca_bundle
    assert (s / "tls_root_ca.crt").read_bytes() == auth_server.root_pem
    assert (s / "config.json").read_text() == (
        '{"gateway_domain":"%s","user_email":"bob@velkari.test",'
        '"ssh_proxy_addr":"127.0.0.1:4020"}' % auth_server.name)

    log = log_entries(home)
    assert ("debug", "IssueRSACert:  %s" % ("true" if rsa_cert else "false")) in log
    assert ("debug", "Received user certificates from CA.") in log
    assert not any("test-token" in m for _, m in log)


def test_no_auth_sends_bearer_alone_even_with_a_token(trusted_home, auth_server):
    r = login(trusted_home, auth_server, "--no-auth", "--token", "test-token")
    assert r.returncode == 0 and stdout_lines(r)[-2:] == [DONE, ROLES]
    (req,) = auth_server.requests
    auth = [l for l in req.raw_headers if l.lower().startswith("authorization:")]
    assert auth == ["Authorization: Bearer"]


def test_auth_server_remembered_from_the_last_login(trusted_home, auth_server):
    assert login(trusted_home, auth_server, "--token", "test-token").returncode == 0
    auth_server.reset()
    r = run(trusted_home, "login", "--token", "test-token", "--user", "carol")
    assert r.returncode == 0 and stdout_lines(r) == [DOWNLOADING, DONE, ROLES]
    assert json.loads(auth_server.requests[0].body)["UserName"] == "carol"
    config = json.loads((state(trusted_home) / "config.json").read_text())
    assert config["gateway_domain"] == auth_server.name
    assert config["user_email"] == "carol@velkari.test"


def test_no_auth_server_at_all(home, auth_server):
    r = run(home, "login", "--token", "test-token")
    assert (r.returncode, stdout_lines(r), r.stderr) == (1, [NO_SERVER], "")
    assert auth_server.requests == []
    assert sorted(p.name for p in state(home).iterdir()) == ["velkari.log"]


@pytest.mark.parametrize("status,body", [
    (401, b'{"ErrorMsg":"invalid token"}'),
    (500, b""),
])
def test_non_200_prints_the_raw_body_and_exits_1(trusted_home, auth_server, status, body):
    auth_server.fault(USER_PATH, status=status, body=body)
    r = login(trusted_home, auth_server, "--token", "test-token")
    assert r.returncode == 1
    assert stdout_lines(r) == [DOWNLOADING, "Error:  " + body.decode()]
    assert sorted(p.name for p in state(trusted_home).iterdir()) == ["tls_root_ca.crt", "velkari.log"]


# Texts of the Auth Server on the console: terminal controls (C0, DEL, C1, invalid UTF-8) shown
# escaped in octal, well-formed text byte for byte; line feeds and tabs pass in a body only.
# name -> (fault, lines after the first, exit status)
SERVER_TEXTS = {
    "plain roles": (dict(set={"Roles": ["admin", "caf\u00e9 \u4e2d"], "Expires": "86400"}),
                    [DONE, "Your roles are: [admin caf\u00e9 \u4e2d].  "
                           "Your access expires in 86400s."], 0),
    "hostile roles": (dict(set={"Roles": ["\x1b]52;c;SGk=\x07", "dev\x1b[1A\x1b[2K\u009b"]}),
                      [DONE, "Your roles are: [\\033]52;c;SGk=\\007 dev\\033[1A\\033[2K\\302\\233]."
                             "  Your access expires in 3600s."], 0),
    "hostile expiry": (dict(set={"Expires": "3600\x7f\r\nforged\t\x00"}),
                       [DONE, "Your roles are: [admin dev].  Your access expires in "
                              "3600\\177\\015\\012forged\\011\\000s."], 0),
    "plain body": (dict(status=403,
                        body=b'{"ErrorMsg":"denied: caf\xc3\xa9 \\\\ x"}\r\n\tsee admin'),
                   ['Error:  {"ErrorMsg":"denied: caf\u00e9 \\\\ x"}\r\n\tsee admin'], 1),
    "hostile body": (dict(status=403, body=b"no\x1b]0;t\x07\x1b[2J\x9b\x00\xc2\x80\tx\ny\rz\xff"),
                     ["Error:  no\\033]0;t\\007\\033[2J\\233\\000\\302\\200\tx\ny\\015z\\377"], 1),
}


@pytest.mark.parametrize("case", list(SERVER_TEXTS))
def test_server_text_reaches_the_console_escaped(trusted_home, auth_server, case):
    fault, lines, status = SERVER_TEXTS[case]
    auth_server.fault(USER_PATH, **fault)
    r = login(trusted_home, auth_server, "--token", "test-token", text=False)
    assert (r.stdout.decode(), r.returncode) == ("\n".join([DOWNLOADING, *lines]) + "\n", status)


def test_unknown_token_is_refused_by_the_server(trusted_home, auth_server):
    r = login(trusted_home, auth_server, "--token", "wrong")
    assert r.returncode == 1
    assert stdout_lines(r) == [DOWNLOADING, 'Error:  {"ErrorMsg": "invalid token"}']


def test_empty_200_body_writes_only_the_config(trusted_home, auth_server):
    auth_server.fault(USER_PATH, body=b"")
    r = login(trusted_home, auth_server, "--token", "test-token")
    assert r.returncode == 0
    assert stdout_lines(r) == [DOWNLOADING, DONE, "Your roles are: [].  Your access expires in s."]
    assert sorted(p.name for p in state(trusted_home).iterdir()) == [
        "config.json", "tls_root_ca.crt", "velkari.log", "vkt.lock"]
    assert (state(trusted_home) / "config.json").read_text() == (
        '{"gateway_domain":"%s","user_email":"","ssh_proxy_addr":""}' % auth_server.name)


@pytest.mark.parametrize("fault", [
    dict(set={"SSHCertificate": "not base64!"}),
    dict(set={"Roles": "admin"}),
    dict(set={"Expires": 3600}),
    dict(body=b"<html>"),
], ids=["bad-base64", "roles-not-a-list", "expires-not-text", "not-json"])
def test_unusable_body_writes_nothing(trusted_home, auth_server, fault):
    auth_server.fault(USER_PATH, **fault)
    r = login(trusted_home, auth_server, "--token", "test-token")
    assert (r.returncode, stdout_lines(r)) == (1, [DOWNLOADING])
    assert sorted(p.name for p in state(trusted_home).iterdir()) == ["tls_root_ca.crt", "velkari.log"]
    assert log_entries(trusted_home)[-1][0] == "debug"


# The login roads load the HTTP client and the login server's library when they need them;
# one that cannot be loaded (here an empty file found first on the library path) is named.
@pytest.mark.parametrize("library,args,line", [
    ("libcurl.so.4", ["--token", "test-token"], "could not download the client certificates"),
    ("libmicrohttpd.so.12", [], "could not start the login server"),
], ids=["http-client", "login-server"])
def test_a_library_that_cannot_be_loaded_is_named(trusted_home, auth_server, tmp_path, library,
                                                  args, line):
    (tmp_path / library).write_bytes(b"")
    r = login(trusted_home, auth_server, *args, env={"LD_LIBRARY_PATH": str(tmp_path)})
    assert r.returncode == 1
    assert line in r.stderr and f"cannot load {library}: " in r.stderr
    assert sorted(p.name for p in state(trusted_home).iterdir()) == ["tls_root_ca.crt", "velkari.log"]


def test_lenient_reading_of_the_answer(trusted_home, auth_server):
    # Keys in another letter case still count; unknown keys are ignored; a missing SSH
    # certificate leaves the SSH key unwritten.
    auth_server.fault(USER_PATH, drop=["SSHCertificate", "Roles"],
                      set={"roles": ["ops"], "Extra": {"x": 1}})
    r = login(trusted_home, auth_server, "--token", "test-token")
    assert r.returncode == 0
    assert stdout_lines(r)[-1] == "Your roles are: [ops].  Your access expires in 3600s."
    names = {p.name for p in state(trusted_home).iterdir()}
    assert "ssh_user" not in names and "ssh_user-cert.pub" not in names
    assert {"tls_client.crt", "tls_client.key", "ssh_host_ca-cert.pub"} <= names


def test_existing_files_keep_their_bits_but_keys_end_owner_only(trusted_home, auth_server):
    s = state(trusted_home)
    (s / "ssh_user").write_text("old")
    (s / "ssh_user").chmod(0o640)
    (s / "tls_root_ca.crt").chmod(0o644)
    assert login(trusted_home, auth_server, "--token", "test-token", umask=0).returncode == 0
    assert mode(s / "ssh_user") == 0o600
    assert mode(s / "tls_root_ca.crt") == 0o644
    assert (s / "ssh_user").read_text().startswith("-----BEGIN RSA PRIVATE KEY-----")


@pytest.mark.parametrize("content", [b"", b"garbage\n", b"-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                        b"-----END CERTIFICATE-----\n"])
def test_unusable_trust_bundle_aborts_before_sending(home, auth_server, content):
    state(home).mkdir()
    (state(home) / "tls_root_ca.crt").write_bytes(content)
    r = login(home, auth_server, "--token", "test-token")
    assert (r.returncode, r.stderr) == (2, "invalid cert in PEM\n")
    assert stdout_lines(r) == [DOWNLOADING]
    assert auth_server.requests == []


def test_without_trust_bundle_the_server_is_not_trusted(home, auth_server):
    r = login(home, auth_server, "--token", "test-token")
    assert (r.returncode, stdout_lines(r)) == (1, [DOWNLOADING])
    assert auth_server.requests == []
    assert log_entries(home)[-1][1].startswith('Get "https://%s%s": ' % (auth_server.name, USER_PATH))


def test_trust_comes_from_the_bundle_after_init(home, auth_server):
    r = run(home, "init", "-a", auth_server.name, "-f", auth_server.root_fingerprint)
    assert r.returncode == 0
    r = login(home, auth_server, "--token", "test-token")
    assert stdout_lines(r) == [DOWNLOADING, DONE, ROLES]


def spawn_login(home, server, *extra):
    return pexpect.spawn(VKT_BIN, ["login", "-a", server.name, "--token", "test-token",
                                   "--encrypt-key", *extra],
                         env=env_for(home), encoding="utf-8", timeout=60)


def openssl_decrypt(kind, path, passphrase):
    return subprocess.run(["openssl", kind, "-in", str(path), "-passin", "pass:" + passphrase,
                           "-noout"], capture_output=True, text=True)


PROMPT = "Enter a passphrase to encrypt your private key: "


def check_encrypted_pem(path, pem_type):
    lines = path.read_text().split("\n")
    assert lines[0] == "-----BEGIN %s-----" % pem_type
    assert lines[1] == "Proc-Type: 4,ENCRYPTED"
    assert lines[2].startswith("DEK-Info: AES-256-CBC,")
    iv = lines[2].split(",")[1]
    assert len(iv) == 32 and iv == iv.lower() and int(iv, 16) >= 0
    assert lines[3] == ""
    assert lines[-2] == "-----END %s-----" % pem_type and lines[-1] == ""


def test_encrypted_keys_two_prompts_in_ecdsa_mode(trusted_home, auth_server):
    child = spawn_login(trusted_home, auth_server)
    child.expect_exact(DOWNLOADING)
    child.expect_exact(PROMPT)
    child.sendline("first secret")
    child.expect_exact(PROMPT)
    child.sendline("")  # an empty passphrase still encrypts
    child.expect_exact(DONE)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert "secret" not in child.before
    s = state(trusted_home)
    check_encrypted_pem(s / "ssh_user", "RSA PRIVATE KEY")
    check_encrypted_pem(s / "tls_client.key", "EC PRIVATE KEY")
    assert openssl_decrypt("rsa", s / "ssh_user", "first secret").returncode == 0
    assert openssl_decrypt("rsa", s / "ssh_user", "wrong").returncode != 0
    assert openssl_decrypt("ec", s / "tls_client.key", "").returncode == 0
    assert openssl_decrypt("ec", s / "tls_client.key", "first secret").returncode != 0


def test_encrypted_key_one_prompt_with_rsa_cert(trusted_home, auth_server):
    child = spawn_login(trusted_home, auth_server, "--rsa-cert")
    child.expect_exact(PROMPT)
    child.sendline("pw")
    idx = child.expect_exact([PROMPT, DONE])
    assert idx == 1
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    s = state(trusted_home)
    assert (s / "ssh_user").read_bytes() == (s / "tls_client.key").read_bytes()
    assert openssl_decrypt("rsa", s / "tls_client.key", "pw").returncode == 0


def test_passphrase_needs_a_terminal(trusted_home, auth_server):
    r = run(trusted_home, "login", "-a", auth_server.name, "--token", "test-token",
            "--encrypt-key", input="pw\n")
    assert r.returncode == 1
    assert r.stdout == DOWNLOADING + "\n" + PROMPT + "Error: Failed reading the passphrase.\n"
    assert auth_server.requests == []
