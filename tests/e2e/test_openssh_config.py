"""`vkt config`: OpenSSH's own ssh, scp and sftp reach a target through the bastion with vkt's
certificate and trust only hosts certified by vkt's host CA; OpenSSH's parser reads the block's
paths and patterns as meant; refusals write nothing."""
import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from sshstack import make_key, sign  # noqa: E402

from enrol_support import env_for, run, state  # noqa: E402
from ssh_fixture import USER, copy_home, login_home, stack  # noqa: E402,F401

# A program, not internal-sftp: the stack's forced command runs the subsystem's command line.
SFTP = ["Subsystem sftp /usr/lib/openssh/sftp-server"]


@pytest.fixture(scope="module")
def targets(stack):
    """A target that serves SFTP with a host certificate from vkt's host CA, and one whose host
    certificate comes from another CA."""
    trusted = stack.sshd(host_keys=[stack.host_key(name="sftp_host")], extra=SFTP)
    other_ca = make_key(stack.dir / "other_host_ca")
    pair = sign(other_ca, make_key(stack.dir / "stranger_host"), "host", ["127.0.0.1"], host=True)
    stranger = stack.sshd(host_keys=[pair], extra=SFTP)
    return trusted, stranger


@pytest.fixture
def home(tmp_path, login_home):
    return copy_home(tmp_path, login_home)


@pytest.fixture
def odd_home(tmp_path, login_home):
    """A home whose path holds what OpenSSH's quoting and % tokens would change if left as it is:
    a blank, "%d" (the local home directory), a double quote and a backslash."""
    return copy_home(tmp_path, login_home, 'odd home %d "q" \\x')


def port_of(server):
    return server.address.rsplit(":", 1)[1]


def vkt_config(home, stack, target, *extra):
    return run(home, "config", "-J", "127.0.0.1", "--proxy-ssh-port", port_of(stack.proxy),
               "--port", port_of(target), "--hosts", "127.0.0.1", *extra)


def openssh(home, tool, config, *args, input=None):
    """OpenSSH's `tool` with only the given configuration and no prompts."""
    return subprocess.run([tool, "-F", str(config), "-o", "BatchMode=yes", *args],
                          env=env_for(home), capture_output=True, text=True, input=input,
                          timeout=60)


def accepted(server):
    return server.log_text().count("Accepted publickey for %s " % USER)


def test_ssh_scp_sftp_through_the_bastion(odd_home, stack, targets, tmp_path):
    home = odd_home
    trusted, _ = targets
    r = vkt_config(home, stack, trusted)
    assert (r.returncode, r.stderr) == (0, "")
    config = tmp_path / "ssh_config"
    config.write_text(r.stdout)
    proxy_logins, target_logins = accepted(stack.proxy), accepted(trusted)

    ssh = openssh(home, "ssh", config, "127.0.0.1", "echo connected")
    assert (ssh.returncode, ssh.stdout) == (0, "connected\n"), ssh.stderr

    local = tmp_path / "local.txt"
    local.write_text("from here\n")
    remote = tmp_path / "remote"
    remote.mkdir()
    up = openssh(home, "scp", config, str(local), "127.0.0.1:%s/up.txt" % remote)
    assert up.returncode == 0, up.stderr
    assert (remote / "up.txt").read_text() == "from here\n"
    (remote / "there.txt").write_text("from there\n")
    down = openssh(home, "scp", config, "127.0.0.1:%s/there.txt" % remote, str(tmp_path / "got"))
    assert down.returncode == 0, down.stderr
    assert (tmp_path / "got").read_text() == "from there\n"

    sftp = openssh(home, "sftp", config, "-b", "-", "127.0.0.1",
                   input="put %s %s/put.txt\nget %s/there.txt %s/sftp-got\n" % (
                       local, remote, remote, tmp_path))
    assert sftp.returncode == 0, sftp.stderr
    assert (remote / "put.txt").read_text() == "from here\n"
    assert (tmp_path / "sftp-got").read_text() == "from there\n"

    # Every connection went through the bastion, both with vkt's certificate.
    assert accepted(stack.proxy) - proxy_logins == 4
    assert accepted(trusted) - target_logins == 4
    assert "ID %s (serial" % USER in stack.proxy.log_text()
    # Trusting hosts wrote nothing of them down.
    assert (state(home) / "known_hosts").read_text() == known_hosts_text(stack)


def known_hosts_text(stack):
    return "@cert-authority * %s\n" % " ".join(stack.host_ca.pub_line().split()[:2])


def test_a_host_certified_by_another_ca_is_refused(home, stack, targets, tmp_path):
    _, stranger = targets
    r = vkt_config(home, stack, stranger)
    config = tmp_path / "ssh_config"
    config.write_text(r.stdout)
    for tool, args in (("ssh", ["127.0.0.1", "true"]),
                       ("sftp", ["-b", "-", "127.0.0.1"]),
                       ("scp", ["127.0.0.1:/etc/hostname", str(tmp_path / "x")])):
        refused = openssh(home, tool, config, *args, input="")
        assert refused.returncode != 0
        assert "Host key verification failed." in refused.stderr, refused.stderr
    assert not (tmp_path / "x").exists()
    assert "Accepted publickey" not in stranger.log_text()
    assert (state(home) / "known_hosts").read_text() == known_hosts_text(stack)


def test_known_hosts_file(home, stack, targets):
    trusted, _ = targets
    kh = state(home) / "known_hosts"
    kh.write_text("stale\n")
    os.chmod(kh, 0o644)
    assert vkt_config(home, stack, trusted).returncode == 0
    assert kh.read_text() == known_hosts_text(stack)
    assert stat.S_IMODE(kh.stat().st_mode) == 0o600
    assert not (state(home) / "known_hosts.tmp").exists()


def ssh_settings(home, config, host):
    """What OpenSSH makes of the configuration for `host` (ssh -G), key by key."""
    out = subprocess.run(["ssh", "-G", "-F", str(config), host], env=env_for(home),
                         capture_output=True, text=True, timeout=30).stdout
    settings = {}
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        settings.setdefault(key, []).append(value)
    return settings


def test_openssh_reads_the_block_as_meant(odd_home, tmp_path):
    home = odd_home
    (state(home) / "config.json").write_text(
        '{"gateway_domain":"a","user_email":"","ssh_proxy_addr":"proxy.velkari.example:2222"}')
    r = run(home, "config")
    assert (r.returncode, r.stderr) == (0, "")
    config = tmp_path / "ssh_config"
    config.write_text(r.stdout)
    alias = "vkt-proxy-proxy.velkari.example"
    # (ssh -G shows the identity and certificate files before their % tokens are expanded; the
    # connections above show that those are read as meant.)
    trust = {"userknownhostsfile": [str(state(home) / "known_hosts")],
             "globalknownhostsfile": [str(state(home) / "known_hosts")],
             "stricthostkeychecking": ["true"], "identitiesonly": ["yes"]}
    target = ssh_settings(home, config, "db1.velkari.example")
    assert {k: target[k] for k in trust} == trust
    assert (target["port"], target["proxyjump"], target["hostname"]) == (
        ["4022"], [alias], ["db1.velkari.example"])
    bastion = ssh_settings(home, config, alias)
    assert {k: bastion[k] for k in trust} == trust
    assert (bastion["port"], bastion["hostname"], bastion["user"]) == (
        ["2222"], ["proxy.velkari.example"], [USER])
    assert "proxyjump" not in bastion
    # One identity each, not one per block that matches.
    assert len(target["identityfile"]) == len(bastion["identityfile"]) == 1
    # Names outside the proxy's domain are left alone.
    elsewhere = ssh_settings(home, config, "github.com")
    assert "proxyjump" not in elsewhere and elsewhere["port"] == ["22"]


@pytest.mark.parametrize("args,change,line", [
    ([], "no proxy",
     "Error: no SSH proxy to reach the hosts through: give one with --proxy, or log in to "
     "remember one\n"),
    (["-J", "127.0.0.1"], None,
     "Error: cannot tell which hosts are behind the proxy 127.0.0.1; name them with --hosts "
     "PATTERN (for example --hosts '*.example.com', or --hosts '*' for every host)\n"),
    (["-J", "velkari.example"], None,
     "Error: cannot tell which hosts are behind the proxy velkari.example; name them with "
     "--hosts PATTERN (for example --hosts '*.example.com', or --hosts '*' for every host)\n"),
    (["-J", "p.velkari.example", "--hosts", ""], None, "Error: invalid --hosts: no host pattern "
     "given\n"),
    (["-J", "p.velkari.example", "--hosts", "a\"b"], None,
     "Error: invalid --hosts: host pattern a\"b: quotes, \"#\", backslashes and control "
     "characters are not allowed\n"),
    (["-J", "p velkari"], None, "Error: invalid SSH proxy address p velkari:4020\n"),
    (["-J", "p.velkari.example", "-p", "70000"], None, "Error: invalid --port 70000\n"),
    (["-J", "p.velkari.example"], "no host CA",
     "Error: no host CA to trust in {state}/ssh_host_ca-cert.pub; log in first with: vkt login\n"),
    (["-J", "p.velkari.example"], "no user certificate",
     "Error: no usable user certificate at {state}/ssh_user-cert.pub; log in first with: "
     "vkt login\n"),
], ids=["no proxy", "address", "two labels", "empty hosts", "quote in hosts", "blank in proxy",
        "port", "no host CA", "no user certificate"])
def test_refusals_write_nothing(home, args, change, line):
    s = state(home)
    if change == "no proxy":
        (s / "config.json").unlink()
    elif change == "no host CA":
        (s / "ssh_host_ca-cert.pub").unlink()
    elif change == "no user certificate":
        (s / "ssh_user-cert.pub").unlink()
    r = run(home, "config", *args)
    # Standard output is what gets appended to ~/.ssh/config: nothing goes there.
    assert (r.returncode, r.stdout, r.stderr) == (1, "", line.format(state=s))
    assert not (s / "known_hosts").exists()


def test_every_host_only_when_asked(home):
    r = run(home, "config", "-J", "10.0.0.1", "--hosts", "*")
    assert r.returncode == 0, r.stderr
    assert re.search(r"^Host \* !vkt-proxy-10\.0\.0\.1$", r.stdout, re.M)
