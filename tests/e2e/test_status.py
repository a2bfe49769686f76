"""`vkt status`: what the state directory holds after a real login (and a host enrolment), for a
person and as JSON, and its exit status: 0 only while the user certificate is valid."""
import datetime
import fcntl
import json
import re
import subprocess

import pytest

from conftest import VKT_BIN
from enrol_support import env_for, keygen, resign_user_cert, run, state
from ssh_fixture import USER, copy_home, user_home  # noqa: F401

# A zone one hour east of UTC, without summer time, so that local times are known.
ZONE = {"TZ": "XYZ-1"}
UTC = datetime.timezone.utc
DOMAIN = "web1.velkari.test"


@pytest.fixture
def home(tmp_path, user_home):
    return copy_home(tmp_path, user_home)


def status(home, *args):
    return run(home, "status", *args, env=ZONE)


def cert_validity(path):
    """(from, to) of an OpenSSH certificate as ssh-keygen -L shows them, in RFC 3339 UTC."""
    m = re.search(r"Valid: from (\S+) to (\S+)", keygen("-L", "-f", str(path)))
    return m.group(1) + "Z", m.group(2) + "Z"


def fingerprint(pub):
    return keygen("-l", "-E", "sha256", "-f", str(pub)).split()[1]


SPAN = r"(\d+[dhm] \d+[hms]|\d+s)"
LOG_IN_AGAIN = "; log in again with: vkt login\n"


# ---- the user certificate: each standing, in both forms, with its exit status -------------------

CASES = [
    # name, change, status, JSON status, standard error (a pattern)
    ("fresh login", None, 0, "valid", ""),
    ("expired", ("20200101:20200102",), 1, "expired",
     re.escape("Error: your certificate expired at 2020-01-02 01:00:00 +01:00 (") + SPAN +
     re.escape(" ago)" + LOG_IN_AGAIN)),
    ("not yet valid", ("20990101:20990102",), 1, "not_yet_valid",
     re.escape("Error: your certificate is not valid before 2099-01-01 01:00:00 +01:00 (in ") +
     SPAN + re.escape(")" + LOG_IN_AGAIN)),
    ("missing", "remove", 1, "missing",
     re.escape("Error: not logged in: no user certificate at {cert}; log in with: vkt login\n")),
    ("unparsable", "garbage", 1, "unusable",
     re.escape("Error: your certificate cannot be used: no OpenSSH key in it" + LOG_IN_AGAIN)),
    ("a host certificate", ("-5m:+1h", "host"), 1, "unusable",
     re.escape("Error: your certificate cannot be used: a host certificate, not a user's" +
               LOG_IN_AGAIN)),
]


@pytest.mark.parametrize("name,change,code,standing,stderr", CASES, ids=[c[0] for c in CASES])
def test_user_certificate(home, tmp_path, auth_server, name, change, code, standing, stderr):
    cert = state(home) / "ssh_user-cert.pub"
    if change == "remove":
        cert.unlink()
    elif change == "garbage":
        cert.write_text("not a certificate\n")
    elif change:
        resign_user_cert(home, tmp_path, auth_server.pki.user_ca, USER, change[0],
                         host=len(change) > 1)
    text, js = status(home), status(home, "--format", "json")
    for r in (text, js):
        assert r.returncode == code, r.stderr
        assert re.fullmatch(stderr.replace(re.escape("{cert}"), re.escape(str(cert))), r.stderr)
    doc = json.loads(js.stdout)
    user = doc["user_certificate"]
    assert (doc["logged_in"], user["status"], user["path"]) == (code == 0, standing, str(cert))
    lines = text.stdout.splitlines()
    if standing in ("missing", "unusable"):
        assert "key_id" not in user
        headline = "none (log in with: vkt login)" if standing == "missing" else "unusable: "
        assert [line for line in lines if line.startswith("User certificate:")] == [
            "User certificate:       " + headline + stderr_reason(js.stderr)]
        return
    valid_after, valid_before = cert_validity(cert)
    assert (user["valid_after"], user["valid_before"]) == (valid_after, valid_before)
    assert (user["key_id"], user["principals"], user["key_type"]) == (USER, [USER], "ssh-rsa")
    assert user["ca_key_fingerprint"] == fingerprint(auth_server.pki.user_ca + ".pub")
    left = user["seconds_left"]
    assert left > 3000 if standing == "valid" else (left < 0 if standing == "expired" else
                                                    left > 3000 * 24 * 3600)
    headline = {"valid": "valid for 59m", "expired": "expired ",
                "not_yet_valid": "not yet valid (starts in "}[standing]
    assert any(line.startswith("User certificate:       " + headline) and
               line.endswith(" (%s)" % cert) for line in lines), lines
    assert "  Key ID:               " + USER in lines
    assert "  Principals:           " + USER in lines
    assert "  CA key:               " + user["ca_key_fingerprint"] in lines
    until = datetime.datetime.fromisoformat(valid_before[:-1]) + datetime.timedelta(hours=1)
    assert "  Valid until:          " + until.strftime("%Y-%m-%d %H:%M:%S +01:00") in lines


def stderr_reason(stderr):
    """The reason in the line for standard error of an unusable certificate, as the headline ends."""
    m = re.match(r"Error: your certificate cannot be used: (.*); log in again", stderr)
    return m.group(1) if m else ""


def test_trust_anchors_and_the_tls_certificate(home, auth_server):
    r = status(home, "--format", "json")
    doc = json.loads(r.stdout)
    # The root CA is the one whose fingerprint `vkt init` was given.
    assert [c["sha256"] for c in doc["root_cas"]["certificates"]] == [auth_server.root_fingerprint]
    assert doc["root_cas"]["certificates"][0]["subject"].startswith("CN=")
    (key,) = doc["host_ca_keys"]["keys"]
    assert key == {"type": "ssh-ed25519",
                   "fingerprint": fingerprint(auth_server.pki.host_ca + ".pub")}
    tls = doc["tls_client_certificate"]
    assert (tls["status"], tls["subject"]) == ("valid", "CN=" + USER)
    assert doc["config"] == {"auth_server": auth_server.name, "ssh_proxy": "127.0.0.1:4020"}
    assert doc["host"] is None
    lines = status(home).stdout.splitlines()
    assert "  SHA-256:              " + auth_server.root_fingerprint in lines
    assert "  Key:                  ssh-ed25519 " + key["fingerprint"] in lines
    assert "Auth Server:            " + auth_server.name in lines
    # Nothing secret: no line of a private key.
    for name in ("ssh_user", "tls_client.key"):
        body = [l for l in (state(home) / name).read_text().splitlines() if "-----" not in l]
        assert not any(l in r.stdout or l in "\n".join(lines) for l in body if len(l) > 16)


# ---- an enrolled machine: its host certificate and when its renewal falls due ------------------

@pytest.mark.parametrize("logged_in", [True, False], ids=["user too", "host only"])
@pytest.mark.parametrize("due", [False, True], ids=["renewal later", "renewal due"])
def test_enrolled_host(home, auth_server, logged_in, due):
    now = datetime.datetime.now(UTC).replace(microsecond=0)
    # 30 days of validity: due once less than 10 remain.
    auth_server.settings.host_not_before = now - datetime.timedelta(days=25 if due else 5)
    auth_server.settings.host_not_after = auth_server.settings.host_not_before + \
        datetime.timedelta(days=30)
    r = run(home, "login", "-a", auth_server.name, "--host", DOMAIN, "--token", "test-token")
    assert r.returncode == 0, r.stdout
    if not logged_in:
        run(home, "logout")
    js, text = status(home, "--format", "json"), status(home)
    assert (js.returncode, text.returncode) == ((0, 0) if logged_in else (1, 1))
    host = json.loads(js.stdout)["host"]
    assert host["certificate"]["status"] == "valid"
    assert host["certificate"]["principals"] == [DOMAIN]
    due_at = auth_server.settings.host_not_after - datetime.timedelta(days=10)
    assert (host["renewal"]["due_at"], host["renewal"]["due"]) == (
        due_at.strftime("%Y-%m-%dT%H:%M:%SZ"), due)
    lines = text.stdout.splitlines()
    assert "  Principals:           " + DOMAIN in lines
    local_due = (due_at + datetime.timedelta(hours=1)).strftime("%Y-%m-%d %H:%M:%S +01:00")
    (renewal,) = [line for line in lines if line.startswith("  Renewal due:")]
    if due:
        assert renewal == "  Renewal due:          " + local_due + " (now)"
    else:
        assert re.fullmatch(re.escape("  Renewal due:          " + local_due + " (in ") +
                            r"1[45]d \d+h\)", renewal)


# ---- the state lock, as a reader -------------------------------------------------------------------

@pytest.mark.parametrize("held", [fcntl.LOCK_SH, fcntl.LOCK_EX], ids=["reader", "writer"])
def test_state_lock(home, held):
    with open(state(home) / "vkt.lock", "a") as lock:
        fcntl.flock(lock, held)
        e = env_for(home)
        p = subprocess.Popen([VKT_BIN, "status"], env=e, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        if held == fcntl.LOCK_EX:
            # A login or logout is under way: status waits for it, and says so.
            notice = p.stderr.readline()
            assert notice.startswith("Waiting for another vkt run to finish (lock file ")
            fcntl.flock(lock, fcntl.LOCK_UN)
        out, err = p.communicate(timeout=90)
    # Another reader is no reason to wait.
    assert (p.returncode, err) == (0, "")
    assert out.startswith("State directory:")
