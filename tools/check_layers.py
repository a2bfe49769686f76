#!/usr/bin/env python3
"""Holds every #include of src/ to the layer table of CMakeLists.txt (VKT_LAYERS).

Usage: check_layers.py SRC_DIR "folder: used used ..." ...

Each argument names a folder of src/ and the folders it may include, the same list its library
links. A file directly in src/ belongs to the layer "main". A folder's internal/ subfolder holds
its insides: no other folder may include from it. The table itself must have no circle, and every
folder of src/ must be in it. Operating-system headers (<unistd.h>, <sys/...>, <windows.h>, ...)
belong to src/platform and to a folder's posix/ and windows/ subfolders alone.

The console has one road: outside src/platform, only the files of CONSOLE_WRITERS name the
standard streams (std::cout, stderr, printf, ...): the reporter and the run's end, the parser's
help and messages, and main. Nothing outside src/platform ends the process itself (exit, abort,
...): a run ends by returning its status to main. Prints each offending line and exits 1; exits 0
when all is in order.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
SOURCE_SUFFIXES = ('.h', '.cpp', '.inc', '.in')
OS_HEADER = re.compile(
    r'(sys|arpa|netinet|net)/.*|'
    r'(unistd|fcntl|poll|pwd|grp|termios|dirent|dlfcn|netdb|pthread|spawn|strings|syslog'
    r'|windows|winsock2|ws2tcpip|io|direct|winver|userenv|tlhelp32|aclapi|sddl|shlobj'
    r'|shellapi|wincrypt|bcrypt|conio)\.h')
OS_FOLDERS = ('posix', 'windows')
CONSOLE_WRITERS = {'agent/outcome.cpp', 'cmd/parser.cpp', 'main.cpp'}
CONSOLE = re.compile(r'\bstd::(cout|cerr|clog)\b|\b(stdout|stderr)\b|'
                     r'(?<![\w:])(printf|puts|fputs|putchar|perror)\s*\(')
PROCESS_END = re.compile(r'(?<![\w.>])(std::)?(exit|_exit|_Exit|abort|quick_exit|ExitProcess|'
                         r'TerminateProcess)\s*\(')
COMMENT = re.compile(r'//.*$')


def parse_table(entries):
    table = {}
    for entry in entries:
        folder, sep, uses = entry.partition(':')
        folder = folder.strip()
        if not sep or not folder or folder in table:
            raise ValueError(f'bad layer entry {entry!r}')
        table[folder] = set(uses.split())
    for folder, uses in table.items():
        missing = uses - table.keys()
        if missing:
            raise ValueError(f'{folder} uses {" ".join(sorted(missing))}, which has no entry')
    return table


def find_circle(table):
    """A list of folders that use each other in a circle, or None."""
    state = {}  # folder -> "open" while on the path, "done" once all below it are seen

    def visit(folder, path):
        if state.get(folder) == 'done':
            return None
        if state.get(folder) == 'open':
            return path[path.index(folder):] + [folder]
        state[folder] = 'open'
        for used in sorted(table[folder]):
            circle = visit(used, path + [folder])
            if circle:
                return circle
        state[folder] = 'done'
        return None

    for folder in sorted(table):
        circle = visit(folder, [])
        if circle:
            return circle
    return None


def check(src, table):
    """The problems found, as printable lines."""
    problems = []
    folders = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    for folder in sorted(folders - table.keys()):
        problems.append(f'src/{folder}: folder missing from the layer table')
    for root, _, names in os.walk(src):
        rel_root = os.path.relpath(root, src)
        parts = [] if rel_root == '.' else rel_root.split(os.sep)
        layer = parts[0] if parts else 'main'
        os_allowed = layer == 'platform' or (len(parts) > 1 and parts[1] in OS_FOLDERS)
        allowed = table.get(layer, set()) | {layer}
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    if layer != 'platform':
                        problems.extend(check_line(rel, number, line))
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    where = f'src/{os.path.relpath(path, src)}:{number}'
                    if '..' in target.split('/'):
                        problems.append(f'{where}: includes {target} by a relative path')
                        continue
                    # A header of src/ (not a system one that shares a folder's name, <net/if.h>).
                    first = target.split('/')[0]
                    ours = first in folders and os.path.isfile(os.path.join(src, target))
                    if not ours and not os_allowed and OS_HEADER.fullmatch(target):
                        problems.append(f'{where}: includes <{target}>, an operating-system '
                                        'header; those belong to src/platform and the posix/ '
                                        'and windows/ folders')
                    elif ours and first not in allowed:
                        uses = ' '.join(sorted(table.get(layer, ()))) or 'nothing'
                        problems.append(f'{where}: includes {target}; {layer} may use {uses}')
                    elif ours and first != layer and target.split('/')[1:2] == ['internal']:
                        problems.append(f'{where}: includes {target}, an internal header of {first}')
    return problems


def check_line(rel, number, line):
    """The console and process-end rules for one line of src/<rel> outside src/platform."""
    code = COMMENT.sub('', line)
    where = f'src/{rel}:{number}'
    if rel not in CONSOLE_WRITERS and CONSOLE.search(code):
        yield (f'{where}: writes to the console; tell the user through the reporter or return an '
               'error for agent::Finish')
    if PROCESS_END.search(code):
        yield f'{where}: ends the process; return the status to main instead'


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        table = parse_table(argv[2:])
    except ValueError as e:
        print(f'layer table: {e}', file=sys.stderr)
        return 1
    circle = find_circle(table)
    if circle:
        print('layer table has a circle: ' + ' -> '.join(circle), file=sys.stderr)
        return 1
    problems = check(argv[1], table)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
