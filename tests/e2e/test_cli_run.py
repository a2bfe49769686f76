"""Parser messages, argument checks, exit statuses, version output, and which runs open the log."""
import re

import pytest

RUN_LINE = "Run 'vkt --help' for usage.\n"


@pytest.mark.parametrize("args,stderr", [
    (["logn"], 'Error: unknown command "logn" for "vkt"\n\nDid you mean this?\n\tlogin\n\n'),
    (["SS"], 'Error: unknown command "SS" for "vkt"\n\nDid you mean this?\n\tssh\n\n'),
    (["xyzzy"], 'Error: unknown command "xyzzy" for "vkt"\n'),
    (["-a", "x", "inti", "more"],
     'Error: unknown command "inti" for "vkt"\n\nDid you mean this?\n\tinit\n\n'),
    (["--", "init"], 'Error: unknown command "init" for "vkt"\n\nDid you mean this?\n\tinit\n\n'),
    (["--bogus"], "Error: unknown flag: --bogus\n"),
    (["init", "--bogus"], "Error: unknown flag: --bogus\n"),
    (["init", "-v"], "Error: unknown shorthand flag: 'v' in -v\n"),
    (["init", "-fx", "-qz"], "Error: unknown shorthand flag: 'q' in -qz\n"),
    (["init", "-hq"], "Error: unknown shorthand flag: 'q' in -q\n"),
    (["login", "--token"], "Error: flag needs an argument: --token\n"),
    (["login", "-t"], "Error: flag needs an argument: 't' in -t\n"),
    (["ssh", "a@b", "-p"], "Error: flag needs an argument: 'p' in -p\n"),
    (["ssh", "-p", "abc", "a@b"],
     'Error: invalid argument "abc" for "-p, --port" flag: '
     'strconv.ParseInt: parsing "abc": invalid syntax\n'),
    (["ssh", "--proxy-ssh-port=08", "a@b"],
     'Error: invalid argument "08" for "--proxy-ssh-port" flag: '
     'strconv.ParseInt: parsing "08": invalid syntax\n'),
    (["ssh", "-p0x", "a@b"],
     'Error: invalid argument "0x" for "-p, --port" flag: '
     'strconv.ParseInt: parsing "0x": invalid syntax\n'),
    (["ssh", "--port", "0b12", "a@b"],
     'Error: invalid argument "0b12" for "-p, --port" flag: '
     'strconv.ParseInt: parsing "0b12": invalid syntax\n'),
    (["ssh", "--port", "0o8", "a@b"],
     'Error: invalid argument "0o8" for "-p, --port" flag: '
     'strconv.ParseInt: parsing "0o8": invalid syntax\n'),
    (["ssh", "--port=0x8000000000000000", "a@b"],
     'Error: invalid argument "0x8000000000000000" for "-p, --port" flag: '
     'strconv.ParseInt: parsing "0x8000000000000000": value out of range\n'),
    (["login", "--no-auth=maybe"],
     'Error: invalid argument "maybe" for "--no-auth" flag: '
     'strconv.ParseBool: parsing "maybe": invalid syntax\n'),
    (["--bogus=1", "init"], "Error: unknown flag: --bogus\n" + RUN_LINE),
    (["-x=1", "login"], "Error: unknown shorthand flag: 'x' in -x=1\n" + RUN_LINE),
    (["-v=maybe", "init"],
     'Error: invalid argument "maybe" for "-v, --version" flag: '
     'strconv.ParseBool: parsing "maybe": invalid syntax\n' + RUN_LINE),
])
def test_parser_messages(run_vkt, home, args, stderr):
    r = run_vkt(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", stderr)
    assert not (home / ".vkt").exists()


@pytest.mark.parametrize("args,stdout,opens_log", [
    (["init"], "Error: Specify the Velkari auth server address using the --auth-server option\n", True),
    (["init", "-f", "ab"], "Error: Specify the Velkari auth server address using the --auth-server option\n", True),
    (["init", "-a", "auth.velkari.example"],
     "Error: Specify a valid Root CA fingerprint using the --fingerprint option\n", True),
    (["-a", "auth.velkari.example", "init", "--fingerprint="],
     "Error: Specify a valid Root CA fingerprint using the --fingerprint option\n", True),
    (["login", "--host", "db1.velkari.example"],
     "Error: Specify an authtoken using the --token option\n", True),
    (["login", "--host", "h", "--user", "alice", "--no-auth=false"],
     "Error: Specify an authtoken using the --token option\n", True),
    (["ssh"], "Error: Missing arguments. Specify a login user and a hostname to connect.\n", False),
    (["ssh", ""], "Error: Missing arguments. Specify a login user and a hostname to connect.\n", False),
    (["ssh", "-p", "22"], "Error: Missing arguments. Specify a login user and a hostname to connect.\n", False),
    (["ssh", "alice"], "Error: Invalid argument. Specify a valid user@hostname or user@ip-address\n", False),
    (["ssh", "alice", "bob@db1"],
     "Error: Invalid argument. Specify a valid user@hostname or user@ip-address\n", False),
])
def test_argument_checks(run_vkt, home, args, stdout, opens_log):
    r = run_vkt(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, stdout, "")
    assert (home / ".vkt" / "velkari.log").is_file() == opens_log


BUILD_INFO = re.compile(
    r"Velkari Client Version  1\.1\.0\n"
    r"Built on  (Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"[ 123]\d \d\d:\d\d:\d\d UTC \d{4}\n\Z")


@pytest.mark.parametrize("args", [
    ["-v"], ["--version"], ["--version=false"], ["-v=false"], ["-v=0"], ["--version=true"],
    ["-a", "x", "--version", "-w", "/nowhere"],
])
def test_version(run_vkt, home, args):
    r = run_vkt(*args)
    assert (r.returncode, r.stderr) == (0, "")
    assert BUILD_INFO.match(r.stdout), r.stdout
    assert (home / ".vkt" / "velkari.log").is_file()


def test_version_before_init_has_no_effect(run_vkt):
    r = run_vkt("-v", "init")
    assert r.returncode == 1
    assert r.stdout == "Error: Specify the Velkari auth server address using the --auth-server option\n"


def test_version_output_is_the_same_every_run(run_vkt):
    assert run_vkt("-v").stdout == run_vkt("--version").stdout


@pytest.mark.parametrize("where", ["before", "after"])
def test_auth_server_before_or_after_the_command(run_vkt, where):
    args = ["-a", "auth.velkari.example", "init"] if where == "before" else \
        ["init", "--auth-server=auth.velkari.example"]
    r = run_vkt(*args)
    assert r.stdout == "Error: Specify a valid Root CA fingerprint using the --fingerprint option\n"


def test_work_dir_places_nothing(run_vkt, home, tmp_path):
    work = tmp_path / "work"
    r = run_vkt("--work-dir", str(work), "init")
    assert r.returncode == 1
    assert not work.exists()
    assert (home / ".vkt" / "velkari.log").is_file()
