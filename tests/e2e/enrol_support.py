"""Helpers for the init and login tests: running vkt under a chosen umask, reading the state
directory and the log."""
import json
import os
import re
import shutil
import stat
import subprocess

from conftest import VKT_BIN

LOG_LINE = re.compile(r'^time="[^"]*" level=(\w+)(?: msg=(.*))?$')


def env_for(home):
    e = dict(os.environ)
    for k in ("HOMEDRIVE", "HOMEPATH", "USERPROFILE"):
        e.pop(k, None)
    e["HOME"] = str(home)
    # Proxy settings must not matter: the client never uses a proxy.
    e["HTTPS_PROXY"] = e["https_proxy"] = "http://127.0.0.1:9"
    return e


def run(home, *args, umask=0o022, input=None, timeout=90, text=True, env=None):
    """Runs vkt with the given home and umask, and `env` added to its environment; returns the
    CompletedProcess (with `text`, its output decoded and its line ends translated; otherwise the
    bytes as written)."""
    if not text and isinstance(input, str):
        input = input.encode()
    return subprocess.run([VKT_BIN, *args], env={**env_for(home), **(env or {})}, input=input,
                          capture_output=True, text=text, timeout=timeout,
                          preexec_fn=lambda: os.umask(umask))


def state(home):
    return home / ".vkt"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def log_entries(home):
    """(level, message) of every log line."""
    out = []
    for line in (state(home) / "velkari.log").read_text().splitlines():
        m = LOG_LINE.match(line)
        assert m, "malformed log line: %r" % line
        msg = m.group(2) or ""
        if msg.startswith('"'):
            msg = json.loads(msg)
        out.append((m.group(1), msg))
    return out


def stdout_lines(result):
    return result.stdout.splitlines()


def assert_error_line(stderr, home):
    """The one line on standard error of a failure the console said nothing of: what failed, and
    where the details are."""
    log = str(state(home) / "velkari.log")
    assert stderr.startswith("Error: ") and stderr.endswith(" (details in %s)\n" % log), stderr
    assert stderr.count("\n") == 1, stderr


def log_in(home, auth, user, ssh_proxy_addr=None):
    """`vkt init` and `vkt login --token` into `home` against the Auth Server `auth`, for `user`
    (the certificate's one principal) and, when given, with the proxy that config.json records.
    The Auth Server's settings are reset afterwards."""
    auth.reset()
    auth.settings.principals = [user]
    if ssh_proxy_addr:
        auth.settings.ssh_proxy_addr = ssh_proxy_addr
    for args in (["init", "--auth-server", auth.name, "--fingerprint", auth.root_fingerprint],
                 ["login", "--auth-server", auth.name, "--token", "test-token", "--user", user]):
        r = run(home, *args)
        assert r.returncode == 0, (args, r.stdout, r.stderr)
    auth.reset()
    return home


def keygen(*args, **kw):
    """ssh-keygen in UTC, so that the validity it is given or shows is UTC."""
    return subprocess.run(["ssh-keygen", *args], env=dict(os.environ, TZ="UTC"), check=True,
                          capture_output=True, text=True, **kw).stdout


def resign_user_cert(home, tmp_path, ca, principal, validity, host=False):
    """The user certificate of `home` signed anew by `ca` for the same key, with `validity` (as
    ssh-keygen -V takes it; a host certificate with `host`)."""
    pub = tmp_path / "user.pub"
    pub.write_text(keygen("-y", "-f", str(state(home) / "ssh_user")))
    keygen("-q", "-s", ca, "-I", principal, "-n", principal, "-V", validity,
           *(["-h"] if host else []), str(pub))
    shutil.copy(tmp_path / "user-cert.pub", state(home) / "ssh_user-cert.pub")
