"""Running vkt in a real terminal (pexpect) and checking that the terminal is put back."""
from pathlib import Path

import pexpect

from conftest import VKT_BIN
from enrol_support import env_for


def spawn_in_terminal(home, args, rows=33, cols=101, prefix=()):
    """Runs vkt (after the words of `prefix`) inside bash in a pseudo-terminal, with the
    terminal's settings saved before and after as `stty -g` into files of the home."""
    # The shell outlives a Ctrl-C meant for vkt, however late it comes, so that vkt's status
    # (130 when the signal ended it) and the terminal's settings are always reported. vkt
    # itself starts with the usual handling of SIGINT: a trapped signal is not inherited.
    inner = (f"trap : INT; stty -g > {home}/stty.before; {' '.join([*prefix, VKT_BIN, *args])}; "
             f"echo VKT-EXIT=$?; stty -g > {home}/stty.after")
    child = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "-c", inner], env=env_for(home),
                          dimensions=(rows, cols), encoding="utf-8", timeout=30)
    return child


def finish(child, home):
    """Waits for the end; checks that the terminal is back as it was; returns vkt's status."""
    child.expect(r"VKT-EXIT=(\d+)")
    status = int(child.match.group(1))
    child.expect(pexpect.EOF)
    before = (Path(home) / "stty.before").read_text()
    after = (Path(home) / "stty.after").read_text()
    assert after == before, "terminal not restored"
    return status
