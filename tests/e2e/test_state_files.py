"""What failures, concurrent runs and hostile answers leave in the state directory: whole sets of
keys and certificates that belong together, owner-only private keys, bounded answer reads, and a
log file that can neither block a run nor take the console's place.

Write failures are injected with strace on the staged copy (<name>.tmp) of one file at a time, as
a full disk would make them."""
import base64
import fcntl
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from authserver_fixture import HOST_PATH, ROOTCA_PATH, USER_PATH
from conftest import VKT_BIN
from enrol_support import env_for, log_entries, mode, run, state, stdout_lines

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import sshstack  # noqa: E402
from ssh_fixture import stack  # noqa: E402,F401

USER = sshstack.current_user()
DOMAIN = "web1.velkari.test"
USER_DOWNLOADING = "Downloading client certificates... Please wait."
USER_DONE = "Successfully downloaded short-lived client certificates."
HOST_DOWNLOADING = "Downloading server certificates... Please wait."
HOST_DONE = "Successfully downloaded long-lived server certificates."
INIT_DOWNLOADING = "Downloading Root CA certificates... Please wait."
NOT_DUE = "Certificate renewal not due yet.  Skip downloading Host certificates."

USER_FILES = ["ssh_user-cert.pub", "ssh_user", "ssh_host_ca-cert.pub", "tls_client.crt",
              "tls_client.key", "tls_root_ca.crt", "config.json"]
HOST_FILES = ["host_id", "ssh_host-cert.pub", "ssh_host", "ssh_host_ca-cert.pub",
              "ssh_user_ca.pub", "tls_server.key", "tls_server.crt", "tls_root_ca.crt"]
PRIVATE = {"ssh_user", "tls_client.key", "ssh_host", "tls_server.key"}
# (private key, certificate) pairs of each kind of login.
USER_PAIRS = [("ssh_user", "ssh_user-cert.pub"), ("tls_client.key", "tls_client.crt")]
HOST_PAIRS = [("ssh_host", "ssh_host-cert.pub"), ("tls_server.key", "tls_server.crt")]
UTC = __import__("datetime").timezone.utc


# ---- what the state directory holds --------------------------------------------------------------

def snapshot(home):
    """Content and bits of every state file but the log and the lock file."""
    return {p.name: (p.read_bytes(), mode(p)) for p in sorted(state(home).iterdir())
            if p.name not in ("velkari.log", "vkt.lock")}


def ssh_fingerprint(*args):
    out = subprocess.run(["ssh-keygen", *args], capture_output=True, text=True, check=True).stdout
    return out


def ssh_pair_matches(key, cert):
    key_fp = ssh_fingerprint("-l", "-f", str(key)).split()[1]
    listing = ssh_fingerprint("-L", "-f", str(cert))
    (line,) = [l for l in listing.splitlines() if l.strip().startswith("Public key:")]
    return line.split()[-1] == key_fp


def tls_pair_matches(key, cert):
    spki = serialization.PublicFormat.SubjectPublicKeyInfo
    private = serialization.load_pem_private_key(key.read_bytes(), None)
    certified = x509.load_pem_x509_certificate(cert.read_bytes()).public_key()
    return (private.public_key().public_bytes(serialization.Encoding.DER, spki) ==
            certified.public_bytes(serialization.Encoding.DER, spki))


def assert_sound_set(home, pairs):
    """No staged leftovers, no empty file, owner-only keys, each key with its certificate."""
    s = state(home)
    for p in s.iterdir():
        assert not p.name.endswith(".tmp"), p.name
        if p.name != "vkt.lock":
            assert p.stat().st_size > 0, p.name
        if p.name in PRIVATE:
            assert not p.is_symlink() and mode(p) == 0o600, p.name
    (ssh_key, ssh_cert), (tls_key, tls_cert) = pairs
    assert ssh_pair_matches(s / ssh_key, s / ssh_cert)
    assert tls_pair_matches(s / tls_key, s / tls_cert)


# ---- running vkt ---------------------------------------------------------------------------------

def strace_env(home):
    e = env_for(home)
    # LeakSanitizer cannot run under a tracer; the sanitised build still checks everything else.
    e["ASAN_OPTIONS"] = e.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return e


def run_with_full_disk(home, name, *args):
    """Runs vkt with every write to the staged copy of `name` failing with ENOSPC."""
    staged = state(home) / (name + ".tmp")
    return subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=write",
                           "-e", "inject=write:error=ENOSPC", "-P", str(staged), VKT_BIN, *args],
                          env=strace_env(home), capture_output=True, text=True, timeout=180)


def user_login_args(server):
    return ["login", "-a", server.name, "--token", "test-token", "--user", USER]


def host_login_args(server):
    return ["login", "-a", server.name, "--host", DOMAIN, "--token", "test-token"]


def start(home, *args):
    return subprocess.Popen([VKT_BIN, *args], env=env_for(home), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_for(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


# ---- homes: a user logged in, a host enrolled and due for renewal --------------------------------

@pytest.fixture(scope="module")
def user_template(tmp_path_factory, _auth_server_session):
    auth = _auth_server_session
    home = tmp_path_factory.mktemp("user") / "home"
    home.mkdir()
    auth.reset()
    for args in (["init", "-a", auth.name, "-f", auth.root_fingerprint], user_login_args(auth)):
        r = run(home, *args)
        assert r.returncode == 0 and r.stdout.startswith("Downloading"), (args, r.stdout)
    auth.reset()
    return home


@pytest.fixture(scope="module")
def host_template(tmp_path_factory, _auth_server_session):
    """A host enrolled with a certificate that is due for renewal."""
    auth = _auth_server_session
    home = tmp_path_factory.mktemp("host") / "home"
    state(home).mkdir(parents=True)
    (state(home) / "tls_root_ca.crt").write_bytes(auth.root_pem)
    auth.reset()
    now = __import__("datetime").datetime.now(UTC).replace(microsecond=0)
    auth.settings.host_not_before = now - __import__("datetime").timedelta(days=80)
    auth.settings.host_not_after = now + __import__("datetime").timedelta(days=10)
    r = run(home, *host_login_args(auth))
    assert stdout_lines(r) == [HOST_DOWNLOADING, HOST_DONE]
    auth.reset()
    return home


def copy_home(template, tmp_path):
    home = tmp_path / "home"
    shutil.copytree(template, home, symlinks=True)
    (state(home) / "velkari.log").unlink()
    return home


@pytest.fixture
def user_home(user_template, tmp_path, auth_server):
    return copy_home(user_template, tmp_path)


@pytest.fixture
def host_home(host_template, tmp_path, auth_server):
    return copy_home(host_template, tmp_path)


def ssh_works(home, stack):
    """A direct session to the target: config.json, which names a proxy, is put aside meanwhile."""
    config = state(home) / "config.json"
    aside = home / "config.json"
    config.rename(aside)
    try:
        r = run(home, "ssh", f"{USER}@127.0.0.1", "-p", stack.target.address.rsplit(":", 1)[1],
                input="echo still-works\n")
    finally:
        aside.rename(config)
    return r.stdout == "still-works\n"


# ---- a write failure on any one file keeps the previous set --------------------------------------

@pytest.mark.parametrize("name", USER_FILES)
def test_user_login_write_failure_keeps_the_previous_set(user_home, auth_server, stack, name):
    before = snapshot(user_home)
    r = run_with_full_disk(user_home, name, *user_login_args(auth_server))
    assert (r.returncode, stdout_lines(r)) == (1, [USER_DOWNLOADING])
    assert log_entries(user_home)[-1] == (
        "debug", "write %s.tmp: no space left on device" % (state(user_home) / name))
    assert snapshot(user_home) == before
    assert_sound_set(user_home, USER_PAIRS)
    assert ssh_works(user_home, stack)


@pytest.mark.parametrize("name", HOST_FILES)
def test_host_enrolment_write_failure_keeps_the_previous_set(host_home, auth_server, name):
    before = snapshot(host_home)
    r = run_with_full_disk(host_home, name, *host_login_args(auth_server))
    assert (r.returncode, stdout_lines(r)) == (1, [HOST_DOWNLOADING])
    assert log_entries(host_home)[-1] == (
        "debug", "write %s.tmp: no space left on device" % (state(host_home) / name))
    assert snapshot(host_home) == before
    assert_sound_set(host_home, HOST_PAIRS)
    # The identity file still holds the old times, so the retry downloads.
    r = run(host_home, *host_login_args(auth_server))
    assert stdout_lines(r) == [HOST_DOWNLOADING, HOST_DONE]
    assert_sound_set(host_home, HOST_PAIRS)


def test_first_host_enrolment_that_fails_leaves_no_identity(home, auth_server):
    state(home).mkdir()
    (state(home) / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    r = run_with_full_disk(home, "ssh_host", *host_login_args(auth_server))
    assert stdout_lines(r) == [HOST_DOWNLOADING]
    assert sorted(snapshot(home)) == ["tls_root_ca.crt"]
    r = run(home, *host_login_args(auth_server))
    assert stdout_lines(r) == [HOST_DOWNLOADING, HOST_DONE]


def test_init_write_failure_keeps_the_trusted_bundle(user_home, auth_server):
    before = snapshot(user_home)
    r = run_with_full_disk(user_home, "tls_root_ca.crt", "init", "-a", auth_server.name,
                           "-f", auth_server.root_fingerprint)
    assert (r.returncode, stdout_lines(r)) == (1, [INIT_DOWNLOADING])
    assert snapshot(user_home) == before
    r = run(user_home, *user_login_args(auth_server))
    assert (r.returncode, r.stderr, stdout_lines(r)[:2]) == (0, "", [USER_DOWNLOADING, USER_DONE])


# ---- concurrent runs ------------------------------------------------------------------------------

def test_two_user_logins_at_once_end_with_a_matching_set(user_home, auth_server, stack):
    runs = [start(user_home, *user_login_args(auth_server)) for _ in range(2)]
    for p in runs:
        out, _ = p.communicate(timeout=120)
        assert (p.returncode, out.splitlines()[:2]) == (0, [USER_DOWNLOADING, USER_DONE])
    assert_sound_set(user_home, USER_PAIRS)
    assert ssh_works(user_home, stack)


def waiting_notice(home):
    return "Waiting for another vkt run to finish (lock file %s)...\n" % (state(home) / "vkt.lock")


@pytest.mark.parametrize("command", ["init", "user login"])
def test_a_run_replaces_nothing_while_another_run_holds_the_lock(user_home, auth_server, command):
    """The run says once what it waits for, and goes on when the holder lets go."""
    if command == "init":
        args = ["init", "-a", auth_server.name, "-f", auth_server.root_fingerprint]
        (state(user_home) / "tls_root_ca.crt").write_text("an older bundle\n")
    else:
        args = user_login_args(auth_server)
    before = snapshot(user_home)
    with open(state(user_home) / "vkt.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        p = start(user_home, *args)
        assert p.stderr.readline() == waiting_notice(user_home)
        assert p.poll() is None
        assert snapshot(user_home) == before
    out, err = p.communicate(timeout=60)
    assert (p.returncode, err) == (0, "")
    assert snapshot(user_home) != before
    if command == "init":
        assert out.splitlines() == [INIT_DOWNLOADING,
                                    "Successfully downloaded RootCA TLS certificates."]
    else:
        assert out.splitlines()[:2] == [USER_DOWNLOADING, USER_DONE]
        assert_sound_set(user_home, USER_PAIRS)


def test_a_second_host_enrolment_waits_and_then_finds_the_first(home, auth_server):
    state(home).mkdir()
    (state(home) / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    hold = threading.Event()
    auth_server.fault(HOST_PATH, hold=hold)
    first = start(home, *host_login_args(auth_server))
    wait_for(lambda: auth_server.requests_to(HOST_PATH), "the first enrolment's request")
    second = start(home, *host_login_args(auth_server))
    assert second.stderr.readline() == waiting_notice(home)
    assert second.poll() is None and len(auth_server.requests_to(HOST_PATH)) == 1
    hold.set()
    assert first.communicate(timeout=60) == ("\n".join([HOST_DOWNLOADING, HOST_DONE]) + "\n", "")
    assert second.communicate(timeout=60) == ("", "")
    assert len(auth_server.requests_to(HOST_PATH)) == 1
    assert ("info", NOT_DUE) in log_entries(home)
    assert_sound_set(home, HOST_PAIRS)


# ---- answers that must not replace a working set --------------------------------------------------

def other_rsa_key():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.PKCS1)


def other_ec_key():
    return ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


BROKEN_PEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"

# (field, what the answer carries there: made from the server's PKI, field the log names)
USER_ANSWERS = {
    "ssh-cert-for-another-key": ("SSHCertificate", lambda pki: pki.sign_ssh(
        other_rsa_key(), USER, [USER], host=False, validity="-5m:+1h")),
    "ssh-cert-garbage-base64": ("SSHCertificate",
                                lambda pki: "ssh-rsa-cert-v01@openssh.com AAAA!!garbage!!\n"),
    "ssh-cert-plain-key": ("SSHCertificate", lambda pki: pki.user_ca_pub),
    "tls-cert-for-another-key": ("TLSCertificate", lambda pki: pki.sign_tls(
        other_ec_key(), USER, server=False)),
    "tls-cert-not-pem": ("TLSCertificate", lambda pki: "not a certificate\n"),
    "tls-ca-bundle-does-not-parse": ("TLSCACertBundle", lambda pki: BROKEN_PEM),
    "tls-ca-bundle-not-pem": ("TLSCACertBundle", lambda pki: "garbage\n"),
    "host-ca-garbage": ("SSHHostCACertBundle", lambda pki: "garbage\n"),
}
HOST_ANSWERS = {
    "ssh-cert-for-another-key": ("SSHCertificate", lambda pki: pki.sign_ssh(
        other_rsa_key(), DOMAIN, [DOMAIN], host=True, validity="-5m:+1h")),
    "tls-cert-for-another-key": ("TLSCertificate", lambda pki: pki.sign_tls(
        other_ec_key(), DOMAIN, server=True)),
    "user-ca-garbage": ("SSHUserCAPublicKey", lambda pki: "garbage\n"),
    "tls-ca-bundle-does-not-parse": ("TLSCACertBundle", lambda pki: BROKEN_PEM),
}


@pytest.mark.parametrize("case", list(USER_ANSWERS))
def test_user_answer_that_does_not_fit_stores_nothing(user_home, auth_server, stack, case):
    field, make = USER_ANSWERS[case]
    auth_server.fault(USER_PATH, set={field: b64(make(auth_server.pki))})
    before = snapshot(user_home)
    r = run(user_home, *user_login_args(auth_server))
    assert (r.returncode, stdout_lines(r)) == (1, [USER_DOWNLOADING])
    level, message = log_entries(user_home)[-1]
    assert level == "debug" and message.startswith(field + ": ")
    assert snapshot(user_home) == before
    assert ssh_works(user_home, stack)


@pytest.mark.parametrize("case", list(HOST_ANSWERS))
def test_host_answer_that_does_not_fit_stores_nothing(host_home, auth_server, case):
    field, make = HOST_ANSWERS[case]
    auth_server.fault(HOST_PATH, set={field: b64(make(auth_server.pki))})
    before = snapshot(host_home)
    r = run(host_home, *host_login_args(auth_server))
    assert (r.returncode, stdout_lines(r)) == (1, [HOST_DOWNLOADING])
    level, message = log_entries(host_home)[-1]
    assert level == "debug" and message.startswith(field + ": ")
    assert snapshot(host_home) == before


@pytest.mark.parametrize("bundle", [BROKEN_PEM, "garbage\n"], ids=["broken-block", "not-pem"])
def test_init_bundle_that_does_not_parse_stores_nothing(user_home, auth_server, bundle):
    auth_server.fault(ROOTCA_PATH, set={"CACertBundle": b64(bundle)})
    before = snapshot(user_home)
    r = run(user_home, "init", "-a", auth_server.name, "-f", auth_server.root_fingerprint)
    assert (r.returncode, stdout_lines(r)) == (1, [INIT_DOWNLOADING])
    assert log_entries(user_home)[-1] == ("debug", "CACertBundle: not a bundle of PEM certificates")
    assert snapshot(user_home) == before


# ---- private keys end owner-only, links are replaced ----------------------------------------------

@pytest.mark.parametrize("kind,name", [("user", "ssh_user"), ("user", "tls_client.key"),
                                       ("host", "ssh_host"), ("host", "tls_server.key")])
@pytest.mark.parametrize("how", ["mode-0644", "symlink"])
def test_existing_private_key_ends_owner_only_and_links_are_replaced(
        user_template, host_template, tmp_path, auth_server, kind, name, how):
    home = copy_home(user_template if kind == "user" else host_template, tmp_path)
    key = state(home) / name
    outside = tmp_path / "outside"
    if how == "mode-0644":
        key.chmod(0o644)
    else:
        outside.write_text("someone else's file\n")
        outside.chmod(0o644)
        key.unlink()
        key.symlink_to(outside)
    args = user_login_args(auth_server) if kind == "user" else host_login_args(auth_server)
    if kind == "host":
        auth_server.settings.host_not_before = None
    r = run(home, *args)
    assert r.stdout.splitlines()[1] in (USER_DONE, HOST_DONE)
    assert_sound_set(home, USER_PAIRS if kind == "user" else HOST_PAIRS)
    if how == "symlink":
        assert outside.read_text() == "someone else's file\n" and mode(outside) == 0o644


@pytest.mark.parametrize("umask,shared", [(0, 0o644), (0o077, 0o600)], ids=["umask-0", "umask-077"])
def test_new_state_directory_is_owner_only_under_any_umask(home, auth_server, umask, shared):
    for args in (["init", "-a", auth_server.name, "-f", auth_server.root_fingerprint],
                 user_login_args(auth_server)):
        assert run(home, *args, umask=umask).returncode == 0
    s = state(home)
    assert mode(s) == 0o700
    for name in USER_FILES:
        assert mode(s / name) == (0o600 if name in PRIVATE else shared), name
    assert_sound_set(home, USER_PAIRS)


# ---- answer bodies are read up to a bound ----------------------------------------------------------

GIB = 1 << 30
# Far above what vkt needs (the sanitised build included), far below a body read whole.
RSS_BOUND_KIB = 384 * 1024


def run_measuring_peak_memory(home, *args):
    """(CompletedProcess-like stdout lines, return code, peak resident KiB) of one vkt run."""
    out = home.parent / "stdout"
    with open(out, "w") as f:
        p = subprocess.Popen([VKT_BIN, *args], env=env_for(home), stdout=f,
                             stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    return out.read_text().splitlines(), p.returncode, usage.ru_maxrss


@pytest.mark.parametrize("path,fault", [
    (USER_PATH, dict(stream=GIB)),
    (USER_PATH, dict(gzip_zeros=GIB)),
    (ROOTCA_PATH, dict(gzip_zeros=GIB)),
], ids=["user-1GiB", "user-gzip-bomb", "init-gzip-bomb"])
def test_oversized_body_is_a_read_error_in_bounded_memory(user_home, auth_server, path, fault):
    auth_server.fault(path, **fault)
    before = snapshot(user_home)
    if path == USER_PATH:
        args, downloading = user_login_args(auth_server), USER_DOWNLOADING
    else:
        args, downloading = (["init", "-a", auth_server.name, "-f", auth_server.root_fingerprint],
                             INIT_DOWNLOADING)
    lines, code, peak_kib = run_measuring_peak_memory(user_home, *args)
    assert (code, lines) == (1, [downloading])
    assert log_entries(user_home)[-1] == (
        "debug", "http resp read err:  response body larger than 4194304 bytes")
    assert snapshot(user_home) == before
    assert peak_kib < RSS_BOUND_KIB


# ---- closed standard descriptors ---------------------------------------------------------------

@pytest.mark.parametrize("closed", [">&-", "2>&-"])
def test_closed_console_stream_never_becomes_the_log(user_home, stack, closed):
    script = "echo to-out; echo to-err >&2\n"
    port = stack.target.address.rsplit(":", 1)[1]
    (state(user_home) / "config.json").unlink()  # it names a proxy; this session goes direct
    r = subprocess.run(["bash", "-c", 'exec "$@" ' + closed, "bash", VKT_BIN, "ssh",
                        f"{USER}@127.0.0.1", "-p", port], input=script, env=env_for(user_home),
                       capture_output=True, text=True, timeout=60)
    log = (state(user_home) / "velkari.log").read_text()
    assert "to-out" not in log and "to-err" not in log
    assert log_entries(user_home)[-1] == ("info", "SSH Session Completed.")
    assert (r.stdout, r.stderr) == (("", "to-err\n") if closed == ">&-" else ("to-out\n", ""))
