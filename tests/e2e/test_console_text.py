"""Text that others wrote reaches the console as the terminal can show it safely: escaped for a
terminal whose locale is not UTF-8, with the characters that reorder or hide text escaped, and at
most a screenful, the rest in the log."""
import pytest

from authserver_fixture import USER_PATH
from enrol_support import log_entries, run, state, stdout_lines

DOWNLOADING = "Downloading client certificates... Please wait."
DONE = "Successfully downloaded short-lived client certificates."
SCREENFUL = 4096


@pytest.fixture
def trusted_home(home, auth_server):
    state(home).mkdir()
    (state(home) / "tls_root_ca.crt").write_bytes(auth_server.root_pem)
    return home


def roles_line(text):
    return "Your roles are: [%s].  Your access expires in 3600s." % text


def log_pointer(home, n):
    return " [%d more bytes in %s]" % (n, state(home) / "velkari.log")


# name -> (roles, locale variables, the roles as shown)
ROLES = {
    # A right-to-left override, isolates, a zero-width space, a line separator and a byte order
    # mark would make the line read otherwise than it is.
    "reordering and invisible": (["adm\u202eved", "\u2066x\u2069", "zw\u200bsp", "a\u2028b\ufeff"],
                                 {}, "adm\\342\\200\\256ved \\342\\201\\246x\\342\\201\\251 "
                                     "zw\\342\\200\\213sp a\\342\\200\\250b\\357\\273\\277"),
    "utf-8 terminal": (["caf\u00e9"], {"LANG": "en_US.utf8"}, "caf\u00e9"),
    "C locale": (["caf\u00e9"], {"LANG": "C"}, "caf\\303\\251"),
    "no locale at all": (["caf\u00e9"], {"LANG": ""}, "caf\\303\\251"),
    "LC_ALL over LANG": (["caf\u00e9"], {"LC_ALL": "en_US.ISO-8859-1"}, "caf\\303\\251"),
    "LC_CTYPE over LANG": (["caf\u00e9"], {"LANG": "C", "LC_CTYPE": "C.UTF-8"}, "caf\u00e9"),
}


@pytest.mark.parametrize("case", list(ROLES))
def test_roles_escaped_for_the_terminal(trusted_home, auth_server, case):
    roles, env, shown = ROLES[case]
    auth_server.fault(USER_PATH, set={"Roles": roles})
    r = run(trusted_home, "login", "--auth-server", auth_server.name, "--token", "test-token",
            env=env, text=False)
    assert r.returncode == 0
    assert r.stdout.decode().splitlines() == [DOWNLOADING, DONE, roles_line(shown)]


# A 4 MiB refusal and a 1.6 MiB roles line: a screenful on the console, the whole in the log.
# name -> (fault, the text as sent, what comes before it on its line, bytes of it shown: the cut
# falls before a character that would not fit whole)
LONG = {
    "body": (lambda text: dict(status=403, body=text.encode()), "caf\u00e9 " * 699_000,
             "Error:  ", SCREENFUL - 1),
    "roles": (lambda text: dict(set={"Roles": [text[17:-33]]}), roles_line("r" * 1_600_000), "",
              SCREENFUL),
}


@pytest.mark.parametrize("case", list(LONG))
def test_long_text_shows_a_screenful_and_points_at_the_log(trusted_home, auth_server, case):
    fault, text, before, shown_bytes = LONG[case]
    auth_server.fault(USER_PATH, **fault(text))
    r = run(trusted_home, "login", "--auth-server", auth_server.name, "--token", "test-token")
    shown = text.encode()[:shown_bytes].decode()
    left = len(text.encode()) - shown_bytes
    assert stdout_lines(r)[-1] == before + shown + log_pointer(trusted_home, left)
    assert ("info", "Text cut short on the console: " + text) in log_entries(trusted_home)


def test_config_error_quotes_the_file_escaped(home):
    # The JSON parser quotes what it last read: a C1 control and a right-to-left override here.
    state(home).mkdir(mode=0o700)
    (state(home) / "config.json").write_bytes(b'{"gateway_domain":"\xc2\x85\xe2\x80\xae\\ud800x"}')
    r = run(home, "login", "--token", "x", text=False)
    first = r.stdout.decode().splitlines()[0]
    assert first.startswith("Error reading config fle:  parse error")
    assert first.endswith("last read: '\"\\302\\205\\342\\200\\256\\ud800x'")
