"""tools/check_layers.py on a small source tree: low <- mid <- high, main.cpp on top, low with
headers of its own in low/internal/, and a folder net/ named like a system header directory."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / 'tools' / 'check_layers.py'
TABLE = ['low:', 'mid: low', 'high: mid', 'main: high', 'net:', 'platform: low']


def run(src, table=TABLE):
    return subprocess.run([sys.executable, str(SCRIPT), str(src), *table],
                          capture_output=True, text=True)


@pytest.fixture
def src(tmp_path):
    for header in ['low/a.h', 'low/internal/d.h', 'mid/b.h', 'high/c.h', 'net/url.h']:
        (tmp_path / header).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / header).write_text('#pragma once\n')
    return tmp_path


@pytest.mark.parametrize('file, line, problem', [
    ('mid/b.cpp', '#include "low/a.h"', None),
    ('mid/b.cpp', '#include "mid/b.h"', None),
    ('mid/posix/b.cpp', '#include "low/a.h"', None),
    ('main.cpp', '#include "high/c.h"', None),
    ('low/a.cpp', '#include <openssl/evp.h>', None),
    ('low/a.cpp', '#include "build_info.h"', None),
    # A system header under a name that is also a folder of ours.
    ('mid/posix/b.cpp', '#include <net/if.h>', None),
    # Operating-system headers: in platform/ and the posix/ and windows/ folders only.
    ('platform/p.cpp', '#include <unistd.h>', None),
    ('low/windows/a.cpp', '#include <windows.h>', None),
    ('low/a.cpp', '#include <sys/stat.h>', 'src/low/a.cpp:2: includes <sys/stat.h>, an operating-system header'),
    ('high/c.cpp', '#include <unistd.h>', 'includes <unistd.h>, an operating-system header'),
    ('mid/internal/b.cpp', '#include <windows.h>', 'includes <windows.h>, an operating-system header'),
    ('low/a.cpp', '#include <openssl/evp.h>', None),
    ('low/a.cpp', '#include "mid/b.h"', 'src/low/a.cpp:2: includes mid/b.h; low may use nothing'),
    ('mid/posix/b.cpp', '  #  include <high/c.h>', 'includes high/c.h; mid may use low'),
    # Below, but not a folder high may use.
    ('high/c.cpp', '#include "low/a.h"', 'includes low/a.h; high may use mid'),
    ('main.cpp', '#include "mid/b.h"', 'src/main.cpp:2: includes mid/b.h; main may use high'),
    ('mid/b.cpp', '#include "../high/c.h"', 'includes ../high/c.h by a relative path'),
    # A folder's insides are its own, whoever else may use the folder.
    ('low/a.cpp', '#include "internal/d.h"', None),
    ('low/internal/d.cpp', '#include "low/internal/d.h"', None),
    ('mid/b.cpp', '#include "low/internal/d.h"', 'src/mid/b.cpp:2: includes low/internal/d.h, an internal header of low'),
])
def test_includes(src, file, line, problem):
    path = src / file
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('// one line before\n' + line + '\n')
    result = run(src)
    if problem is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1
        assert problem in result.stderr


@pytest.mark.parametrize('file, line, problem', [
    # The reporter and the run's end, the parser and main write to the console; nobody else.
    ('agent/outcome.cpp', 'std::fwrite(p, 1, n, stderr);', None),
    ('cmd/parser.cpp', 'std::cerr << "Error: " << message;', None),
    ('main.cpp', 'std::fflush(stdout);', None),
    ('platform/p.cpp', 'std::fputs(text, stderr);', None),
    ('mid/b.cpp', '// not std::cout: through the reporter', None),
    ('mid/b.cpp', 'reporter.Line("stdout_like");', None),
    ('mid/b.cpp', 'std::cout << "Error: x" << std::endl;', 'src/mid/b.cpp:2: writes to the console'),
    ('high/c.cpp', 'std::fwrite(p, 1, n, stderr);', 'src/high/c.cpp:2: writes to the console'),
    ('low/posix/a.cpp', 'printf("%d", 1);', 'writes to the console'),
    ('mid/b.cpp', 'std::snprintf(buf, sizeof buf, "%d", 1);', None),
    # A run ends by returning its status to main.
    ('mid/b.cpp', 'std::exit(1);', 'src/mid/b.cpp:2: ends the process'),
    ('high/c.cpp', 'if (bad) abort();', 'ends the process'),
    ('low/windows/a.cpp', 'ExitProcess(2);', 'ends the process'),
    ('platform/p.cpp', '_exit(127);', None),
    ('mid/b.cpp', 'session.exit(); raw->Abort(); Exit(x);', None),
])
def test_console_and_process_end(src, file, line, problem):
    path = src / file
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('// one line before\n' + line + '\n')
    table = TABLE + ['agent:', 'cmd:']
    result = run(src, table)
    if problem is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1
        assert problem in result.stderr


@pytest.mark.parametrize('table, problem', [
    (['low: high', 'mid: low', 'high: mid', 'main: high'], 'circle: high -> mid -> low -> high'),
    (['low: low', 'mid: low', 'high: mid', 'main: high'], 'circle: low -> low'),
    (['mid: low', 'high: mid', 'main: high'], 'mid uses low, which has no entry'),
    (['low:', 'low:', 'mid: low', 'high: mid', 'main: high'], "bad layer entry 'low:'"),
    (['low', 'mid: low', 'high: mid', 'main: high'], "bad layer entry 'low'"),
])
def test_table(src, table, problem):
    result = run(src, table)
    assert result.returncode == 1
    assert problem in result.stderr


def test_folder_missing_from_table(src):
    (src / 'extra').mkdir()
    result = run(src)
    assert result.returncode == 1
    assert 'src/extra: folder missing from the layer table' in result.stderr
