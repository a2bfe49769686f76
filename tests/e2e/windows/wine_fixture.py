"""pytest fixture `wine` for running the Windows build, vkt.exe (VKT_EXE), under wine.

One fresh wine prefix serves the session; each run gets its own
home through HOMEDRIVE and HOMEPATH, which wine would otherwise set to its own profile. Wine's
output goes to files, never pipes: its helper processes inherit pipes and hold them open."""
import os
import re
import subprocess
from pathlib import Path

import pexpect
import pytest

VKT_EXE = os.environ.get("VKT_EXE")
WINE_RUN = str(Path(__file__).resolve().parents[3] / "tools" / "windows" / "wine-run")


def windows_path(path):
    """The path of a Linux file as a Windows program sees it (wine's Z: drive is /)."""
    return "Z:" + str(path).replace("/", "\\")


class Wine:
    def __init__(self, prefix, scratch):
        # The locale fixes wine's code pages: cmd reads batch files in the OEM one, 437.
        self.env = dict(os.environ, WINEPREFIX=str(prefix), LC_ALL="C.UTF-8")
        self.scratch = scratch
        self.runs = 0

    def start_exe(self, home, args, stdin=b"", env=None):
        """Starts vkt.exe with `args` and the given home; returns a Run. A batch file sets the
        variables, so that no argument passes through a second layer of quoting."""
        return Run(self, self._batch(home, args, stdin, env))

    def console_text(self, home, *args, timeout=120):
        """Runs vkt.exe on a wine console in a pseudo-terminal; returns what the terminal got,
        without the console's cursor hiding and showing."""
        base = self._batch(home, args, b"", None)
        child = pexpect.spawn(WINE_RUN, ["cmd", "/c", windows_path(base.with_suffix(".bat"))],
                              env=self.env, timeout=timeout)
        child.expect(pexpect.EOF)
        child.close()
        return re.sub(rb"\x1b\[\?25[lh]", b"", child.before)

    def _batch(self, home, args, stdin, env):
        variables = {"HOMEDRIVE": "", "HOMEPATH": "", "USERPROFILE": ""}
        if home is not None:
            drive, _, rest = windows_path(home).partition(":")
            variables.update(HOMEDRIVE=drive + ":", HOMEPATH=rest)
        variables.update(env or {})
        quoted = " ".join(f'"{a}"' if a == "" or any(c in a for c in ' \t&|<>^') else a
                          for a in args)
        lines = [f"set {k}={v}" for k, v in variables.items()]
        lines += [f'"{windows_path(VKT_EXE)}" {quoted.replace("%", "%%")}',
                  "exit /b %ERRORLEVEL%"]
        return self._write_batch(lines, stdin)

    def _write_batch(self, lines, stdin=b""):
        self.runs += 1
        base = self.scratch / f"run{self.runs}"
        text = "\r\n".join(["@echo off", *lines]) + "\r\n"
        (base.with_suffix(".bat")).write_bytes(text.encode("cp437"))
        (base.with_suffix(".in")).write_bytes(stdin)
        return base

    def run_batch(self, *lines, timeout=300):
        """Runs the lines as a batch file in a new cmd; returns the finished Run."""
        return Run(self, self._write_batch(lines)).finish(timeout)

    def set_browser(self, program):
        """Makes `program` (a Linux executable, given the URL) the prefix's web browser: what
        `cmd /c start <url>` ends up running through wine's browser bridge."""
        subprocess.run([WINE_RUN, "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v",
                        "Browsers", "/d", str(program), "/f"], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def run_exe(self, home, *args, stdin=b"", env=None, timeout=120):
        return self.start_exe(home, args, stdin=stdin, env=env).finish(timeout)


class Run:
    """A running vkt.exe; stdout and stderr are bytes once finished."""

    def __init__(self, wine, base):
        self.base = base
        self.stdout_path = base.with_suffix(".out")
        with open(base.with_suffix(".in"), "rb") as fin, \
                open(self.stdout_path, "wb") as fout, \
                open(base.with_suffix(".err"), "wb") as ferr:
            self.proc = subprocess.Popen(
                [WINE_RUN, "cmd", "/c", windows_path(base.with_suffix(".bat"))],
                stdin=fin, stdout=fout, stderr=ferr, env=wine.env)

    def output_so_far(self):
        return self.stdout_path.read_bytes()

    def finish(self, timeout=120):
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self.stdout = self.stdout_path.read_bytes()
        self.stderr = self.base.with_suffix(".err").read_bytes()
        return self

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="session")
def wine(tmp_path_factory):
    """A fresh wine prefix, booted once, with its server kept running for the session so that
    every run starts quickly."""
    prefix = tmp_path_factory.mktemp("wineprefix")
    w = Wine(prefix, tmp_path_factory.mktemp("wineruns"))
    with open(prefix / "boot.log", "wb") as log:
        subprocess.run(["wineserver", "-p"], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                       env=w.env, timeout=60, check=True)
        subprocess.run([WINE_RUN, "wineboot", "-i"], stdin=subprocess.DEVNULL, stdout=log,
                       stderr=log, env=w.env, timeout=600, check=True)
    yield w
    subprocess.run(["wineserver", "-k"], env=w.env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
