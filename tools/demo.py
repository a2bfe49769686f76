#!/usr/bin/env python3
"""The whole main job of vkt against a local stack on loopback.

Starts a development Auth Server (tools/authserver) with a fresh CA chain, enrols a bastion and a
target machine with `vkt login --host` and serves SSH from them with real OpenSSH sshd, then runs
as a user would: `vkt init`, `vkt login --token`, the browser login with `--no-redirect`, and
`vkt ssh` through the bastion. Every step is printed as the command a user would type, checked,
and named when it fails. Everything lives in a temporary directory (its own HOME), and the stack
is torn down on every way out.

    tools/demo.py [--vkt build/vkt] [--shell] [--keep]
"""
import argparse
import os
import re
import secrets
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.request
from pathlib import Path

TOOLS = Path(__file__).resolve().parent
sys.path.insert(0, str(TOOLS))
sys.path.insert(0, str(TOOLS / "authserver"))
from authserver import AuthServer  # noqa: E402
from sshstack import Sshd, current_user, sshd_config  # noqa: E402


class StepFailed(Exception):
    pass


def say(text):
    print(text, flush=True)


class Demo:
    def __init__(self, vkt, workdir):
        self.vkt = str(Path(vkt).resolve())
        self.dir = Path(workdir)
        self.user = current_user()
        self.token = "demo-" + secrets.token_hex(8)
        self.auth = None
        self.servers = []

    # ---- running vkt as a user would ----

    def env(self, home):
        e = {k: v for k, v in os.environ.items() if k not in ("HOMEDRIVE", "HOMEPATH", "USERPROFILE")}
        e["HOME"] = str(home)
        return e

    def vkt_run(self, step, home, args, stdin=None, expect=(), status=0, shown=None):
        """Runs one vkt command, prints it and its output, and checks status and expected lines."""
        say(f"\n## {step}")
        say("$ " + (shown or "vkt " + " ".join(shlex.quote(a) for a in args)))
        proc = subprocess.run([self.vkt, *args], env=self.env(home), input=stdin, text=True,
                              capture_output=True, timeout=180)
        for line in (proc.stdout + proc.stderr).splitlines():
            say("  " + line)
        if proc.returncode != status:
            raise StepFailed(f"{step}: exit status {proc.returncode}, expected {status}\n"
                             f"log:\n{self.log_tail(home)}")
        for pattern in expect:
            if not re.search(pattern, proc.stdout + proc.stderr, re.M):
                raise StepFailed(f"{step}: output lacks /{pattern}/\nlog:\n{self.log_tail(home)}")
        return proc

    @staticmethod
    def log_tail(home, lines=15):
        log = Path(home) / ".vkt" / "velkari.log"
        return "\n".join(log.read_text().splitlines()[-lines:]) if log.exists() else "(no log)"

    def home(self, name):
        h = self.dir / name
        h.mkdir(exist_ok=True)
        return h

    # ---- the stack ----

    def start_auth_server(self):
        self.auth = AuthServer(str(self.dir / "authserver")).start()
        self.auth.settings.tokens = {self.token: self.user}
        self.auth.settings.console_token = self.token
        say(f"Auth Server:          https://{self.auth.name}")
        say(f"Root CA fingerprint:  {self.auth.root_fingerprint}")
        say(f"Login user:           {self.user}")

    def enrol_host(self, name):
        """A machine's own enrolment: init, then login --host; its files serve sshd."""
        home = self.home(name)
        self.init(f"{name}: trust the Auth Server", home)
        self.vkt_run(f"{name}: enrol the machine", home,
                     ["login", "--auth-server", self.auth.name, "--host", "127.0.0.1",
                      "--token", self.token],
                     expect=[r"^Successfully downloaded long-lived server certificates\.$"],
                     shown=f"vkt login --auth-server {self.auth.name} --host 127.0.0.1 --token $TOKEN")
        return home / ".vkt"

    def start_sshd(self, state, forwarding):
        sshd = Sshd(self.dir, sshd_config([state / "ssh_host"], [state / "ssh_host-cert.pub"],
                                          state / "ssh_user_ca.pub", forwarding=forwarding))
        self.servers.append(sshd)
        sshd.start()
        return sshd

    def stop(self):
        for s in self.servers:
            s.stop()
        if self.auth:
            self.auth.stop()

    # ---- the user's steps ----

    def init(self, step, home):
        self.vkt_run(step, home, ["init", "--auth-server", self.auth.name,
                                  "--fingerprint", self.auth.root_fingerprint],
                     expect=[r"^Successfully downloaded RootCA TLS certificates\.$"])

    def browser_login(self, home):
        """`vkt login --no-redirect`: follow the printed URL as a browser would."""
        step = "user: log in through the browser"
        args = ["login", "--auth-server", self.auth.name, "--no-redirect"]
        say(f"\n## {step}")
        say("$ vkt " + " ".join(args))
        proc = subprocess.Popen([self.vkt, *args], env=self.env(home), text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = []
        url = None
        for line in proc.stdout:
            out.append(line)
            say("  " + line.rstrip("\n"))
            m = re.search(r"(http://127\.0\.0\.1:\d+/login)\b", line)
            if m and url is None:
                url = m.group(1)
                say(f"  [browser] GET {url}")
                threading.Thread(target=self.follow, args=(url,), daemon=True).start()
        if proc.wait(timeout=180) != 0 or url is None:
            raise StepFailed(f"{step}: exit status {proc.returncode}, login URL {url}\n"
                             f"log:\n{self.log_tail(home)}")
        if not any("Successfully downloaded short-lived client certificates." in l for l in out):
            raise StepFailed(f"{step}: no download\nlog:\n{self.log_tail(home)}")

    def follow(self, url):
        # The console login page of the Auth Server answers with a redirect to the callback, which
        # the login server takes only with the cookie its /login gave; the pinned root is not in
        # this process's trust store, so trust it for this fetch only.
        import http.cookiejar
        import ssl
        ctx = ssl.create_default_context(cafile=self.auth.pki.root_ca_file)
        opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()),
            urllib.request.HTTPSHandler(context=ctx))
        try:
            with opener.open(url, timeout=60) as r:
                say(f"  [browser] landed on {r.geturl()} ({r.status})")
        except Exception as e:  # the login's own output tells whether it worked
            say(f"  [browser] {e}")

    def run(self, shell):
        self.start_auth_server()
        bastion = self.start_sshd(self.enrol_host("bastion"), forwarding=True)
        target = self.start_sshd(self.enrol_host("target"), forwarding=False)
        say(f"\nSSH bastion: {bastion.address}   target: {target.address}")

        home = self.home("user")
        self.init("user: trust the Auth Server", home)
        self.vkt_run("user: log in with a token", home,
                     ["login", "--auth-server", self.auth.name, "--token", self.token],
                     expect=[r"^Successfully downloaded short-lived client certificates\.$",
                             r"^Your roles are: "],
                     shown=f"vkt login --auth-server {self.auth.name} --token $TOKEN")
        self.browser_login(home)

        ssh_args = ["ssh", "--proxy", "127.0.0.1", "--proxy-ssh-port", str(bastion.port),
                    "--port", str(target.port), f"{self.user}@127.0.0.1"]
        if shell:
            say("\n## user: an interactive shell through the bastion (exit to end the demo)")
            say("$ vkt " + " ".join(ssh_args))
            status = subprocess.call([self.vkt, *ssh_args], env=self.env(home))
            if status != 0:
                raise StepFailed(f"interactive ssh: exit status {status}")
            return
        commands = "hostname; whoami; echo \"via $SSH_CONNECTION\"; exit\n"
        proc = self.vkt_run("user: run commands through the bastion", home, ssh_args,
                            stdin=commands, expect=[rf"^{re.escape(self.user)}$", r"^via 127\.0\.0\.1 "],
                            shown="echo 'hostname; whoami; exit' | vkt " + " ".join(ssh_args))
        if "SSH Session Completed." not in self.log_tail(home, 50):
            raise StepFailed("ssh: the log does not record the completed session")
        del proc


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vkt", default=str(TOOLS.parent / "build" / "vkt"))
    ap.add_argument("--shell", action="store_true", help="end with an interactive session")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    if not Path(args.vkt).exists():
        sys.exit(f"demo: {args.vkt} not found; run `make build` first")

    workdir = tempfile.mkdtemp(prefix="vkt-demo-")
    demo = Demo(args.vkt, workdir)
    try:
        demo.run(args.shell)
    except StepFailed as e:
        say(f"\nDEMO FAILED at step: {e}")
        return 1
    finally:
        demo.stop()
        if args.keep:
            say(f"(kept {workdir})")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    say("\nDemo complete: every step did what it should.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
