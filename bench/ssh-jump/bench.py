#!/usr/bin/python3
"""`vkt ssh` through the SSH proxy against OpenSSH's `ssh -J`, same two sshd on loopback, same
user certificate, same host CA trust (a known_hosts @cert-authority line for OpenSSH).

  (a) a whole session whose input is "exit": connection set-up and two handshakes
  (b) a session that writes 256 MiB to standard output
  (c) a remote command (`cat`) that takes 256 MiB from standard input, one way: the command mode

The target runs /bin/sh for the session, without the login user's start-up files (the test stack's
sessions, tools/sshstack.py): a machine's own profile can take longer than both clients together
(half a second on a host whose .bashrc starts pyenv), the same for both, and would hide what the
clients cost.

Runs are interleaved (ours, theirs, ours, ...); the medians are printed with the ratio
ours / OpenSSH, the median client CPU time (user + system, of all the client's processes; steadier
than wall time on a busy machine, where the servers' share dominates), and the peak resident
memory of each over all runs of the case (for OpenSSH the largest single process, `ssh` or the
`ssh -W` it starts for the jump, counted also when `ssh` leaves it behind) with its ratio; then
the shared objects each maps while a session runs.

Standard input comes from a file, as a shell's `<` gives it: fed through a pipe by this script
(Python writes 4 KiB at a time) on a 2-core machine, both clients' CPU in (c) was mostly their
contention with the feeding process for the pipe and the cores, and varied by two times from run
to run.

    bench/ssh-jump/bench.py [--vkt build/vkt] [--runs 9] [--big-runs 5]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
from sshstack import Stack  # noqa: E402

BIG = 256 * 1024 * 1024


# Runs a command under GNU time as a subreaper, so that the processes a client leaves behind
# (OpenSSH's `ssh -W` for the jump, which its parent does not always wait for) are counted too:
# writes the wall time until the command ended, the CPU time of every process under it and the
# peak resident memory of the largest (GNU time's for the command and what it waited for; the
# kernel's for each process left behind, which forked from the client and not from Python, so
# its peak is its own).
REAPER = """
import ctypes, os, subprocess, sys, time
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
out, cmd = sys.argv[1], sys.argv[2:]
start = time.perf_counter()
timer = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "-o", out + ".time", *cmd])
status = timer.wait()
wall = time.perf_counter() - start
cpu, rss = 0.0, 0
while True:
    try:
        _, _, ru = os.wait4(-1, 0)
    except ChildProcessError:
        break
    cpu, rss = cpu + ru.ru_utime + ru.ru_stime, max(rss, ru.ru_maxrss)
user, system, peak = open(out + ".time").read().split()[-3:]
os.unlink(out + ".time")
with open(out, "w") as f:
    f.write(f"{wall} {cpu + float(user) + float(system)} {max(rss, int(peak))}")
sys.exit(status)
"""


def timed(cmd, env, stdin, stdout):
    """Wall time, CPU seconds and peak RSS (KiB) of one run, standard input from the file
    `stdin`; fails loudly on a non-zero exit."""
    with tempfile.NamedTemporaryFile("r") as usage, open(stdin, "rb") as source:
        r = subprocess.run([sys.executable, "-c", REAPER, usage.name, *cmd], env=env,
                           stdin=source, stdout=stdout, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise SystemExit(f"{cmd[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
        elapsed, cpu, rss = usage.read().split()
        return float(elapsed), float(cpu), int(rss)


def shared_objects(pid):
    """The shared objects a process maps (its own program not counted)."""
    names = {line.split()[-1] for line in Path(f"/proc/{pid}/maps").read_text().splitlines()
             if ".so" in line.split()[-1]}
    return len(names)


def mapped_in_session(cmd, env):
    """The most shared objects mapped by one process of a client while its session runs."""
    proc = subprocess.Popen([*cmd, "echo ready; cat"], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        if proc.stdout.readline() != b"ready\n":
            raise SystemExit(f"{cmd[0]}: the session did not start")
        pids = [proc.pid, *map(int, Path(f"/proc/{proc.pid}/task/{proc.pid}/children")
                               .read_text().split())]
        return max(shared_objects(pid) for pid in pids)
    finally:
        proc.communicate(b"", timeout=60)


def output(cmd, env, stdin):
    return subprocess.run(cmd, env=env, input=stdin, capture_output=True, check=True).stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vkt", default=str(ROOT / "build" / "vkt"))
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--big-runs", type=int, default=5)
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="ssh-jump-"))
    st = Stack(work / "stack")
    try:
        proxy = st.sshd(host_keys=[st.host_key(name="proxy_host")])
        target = st.sshd(host_keys=[st.host_key(name="target_host")])
        # The key and certificate a user login leaves: RSA, PEM.
        user = st.user_key("rsa", "pem", name="ssh_user")
        bundle = st.host_key(name="bundle", principals=("host-ca",))

        home = work / "home"
        state = home / ".vkt"
        state.mkdir(parents=True)
        shutil.copy(user.key, state / "ssh_user")
        shutil.copy(user.cert, state / "ssh_user-cert.pub")
        shutil.copy(bundle.cert, state / "ssh_host_ca-cert.pub")
        env = {k: v for k, v in os.environ.items()
               if k not in ("HOMEDRIVE", "HOMEPATH", "USERPROFILE")}
        env["HOME"] = str(home)

        # OpenSSH reads options for the jump host from a file only.
        known = work / "known_hosts"
        known.write_text(st.known_hosts_line())
        config = work / "ssh_config"
        config.write_text("\n".join([
            "Host *",
            f"  User {st.user}",
            f"  IdentityFile {user.key}",
            f"  CertificateFile {user.cert}",
            "  IdentitiesOnly yes",
            f"  UserKnownHostsFile {known}",
            "  GlobalKnownHostsFile /dev/null",
            "  StrictHostKeyChecking yes",
            "  BatchMode yes",
            "  RequestTTY no",
            "  LogLevel ERROR",
        ]) + "\n")

        ours = [args.vkt, "ssh", f"{st.user}@127.0.0.1", "-p", str(target.port),
                "-J", "127.0.0.1", "--proxy-ssh-port", str(proxy.port)]
        theirs = ["ssh", "-F", str(config), "-J", f"127.0.0.1:{proxy.port}",
                  "-p", str(target.port), "127.0.0.1"]

        big = f"head -c {BIG} /dev/zero; exit\n".encode()
        upload = bytes(BIG)
        for name, cmd in (("vkt", ours), ("OpenSSH", theirs)):
            got = len(output(cmd, env, big))
            if got != BIG:
                raise SystemExit(f"{name} delivered {got} bytes instead of {BIG}")
            got = int(output([*cmd, "wc", "-c"], env, upload))
            if got != BIG:
                raise SystemExit(f"{name} passed on {got} bytes instead of {BIG}")

        # label, words after the destination, standard input, runs
        cases = [("(a) session 'exit'", [], b"exit\n", args.runs),
                 ("(b) 256 MiB to stdout", [], big, args.big_runs),
                 ("(c) 256 MiB into cat", ["cat", ">/dev/null"], upload, args.big_runs)]
        for i, (label, words, stdin, runs) in enumerate(cases):
            path = work / f"stdin-{i}"
            path.write_bytes(stdin)
            cases[i] = (label, words, path, runs)
        print(f"{'case':<24}{'vkt s':>8}{'OpenSSH s':>11}{'ratio':>7}{'vkt cpu':>9}{'OpenSSH cpu':>13}"
              f"{'ratio':>7}{'vkt RSS MiB':>13}{'OpenSSH RSS MiB':>17}{'RSS ratio':>11}")
        for label, words, stdin, runs in cases:
            commands = (("vkt", [*ours, *words]), ("OpenSSH", [*theirs, *words]))
            times = {"vkt": [], "OpenSSH": []}
            cpus = {"vkt": [], "OpenSSH": []}
            rss = {"vkt": 0, "OpenSSH": 0}
            for _, cmd in commands:  # warm caches for both
                timed(cmd, env, stdin, subprocess.DEVNULL)
            for _ in range(runs):
                for name, cmd in commands:
                    t, c, m = timed(cmd, env, stdin, subprocess.DEVNULL)
                    times[name].append(t)
                    cpus[name].append(c)
                    rss[name] = max(rss[name], m)
            a, b = statistics.median(times["vkt"]), statistics.median(times["OpenSSH"])
            ca, cb = statistics.median(cpus["vkt"]), statistics.median(cpus["OpenSSH"])
            print(f"{label:<24}{a:>8.3f}{b:>11.3f}{a / b:>7.2f}{ca:>9.3f}{cb:>13.3f}{ca / max(cb, 0.001):>7.2f}"
                  f"{rss['vkt'] / 1024:>13.1f}{rss['OpenSSH'] / 1024:>17.1f}{rss['vkt'] / rss['OpenSSH']:>11.2f}",
                  flush=True)
        print(f"shared objects mapped in a session: vkt {mapped_in_session(ours, env)}, "
              f"OpenSSH {mapped_in_session(theirs, env)} (its largest process)")
    finally:
        st.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
