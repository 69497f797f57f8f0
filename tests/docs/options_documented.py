#!/usr/bin/env python3
"""Every program answers --help and --version, and every option that
README.md or a man page names is in the --help of the program it belongs to.

usage: options_documented.py --version V --readme README.md [--man-dir DIR]
                             [--commands NAME=CMD,CMD...] NAME=PATH...

An option in a README paragraph or command line that names one of the
programs must be in the help of one of the programs named there; elsewhere
in the help of any of them. Options of other commands (redis-cli --pipe,
systemctl --now, ...) are accepted where their command is named. A man page
NAME.N is checked against the help of NAME.
"""
import argparse
import os
import re
import subprocess
import sys

# Options of commands that are not ours, each with the command that takes it.
FOREIGN = {
    "pipe": "redis-cli",
    "now": "systemctl",
    "system": "useradd",
    "no-create-home": "useradd",
    "shell": "useradd",
    "test-dir": "ctest",
    "output-on-failure": "ctest",
    "build": "cmake",
    "check": "format.sh",
}

OPTION = re.compile(r"(?<![\w/.-])--([a-z][a-z0-9]*(?:-[a-z0-9]+)*)")


def run(path, *args):
    env = {"PATH": "/usr/bin:/bin", "BM_CONFIG_FILE": ""}
    p = subprocess.run([path, *args], capture_output=True, text=True, env=env, timeout=30)
    return p.returncode, p.stdout, p.stderr


def in_help(option, help_text):
    return re.search(r"(?<![\w-])--?%s(?![\w-])" % re.escape(option), help_text) is not None


def readme_chunks(text):
    """Paragraphs of prose, and the logical lines of code blocks."""
    chunks, para, in_code, logical = [], [], False, ""
    for line in text.splitlines():
        if line.startswith("```"):
            if para:
                chunks.append(" ".join(para))
                para = []
            in_code = not in_code
            continue
        if in_code:
            logical += line.rstrip("\\") + " "
            if not line.rstrip().endswith("\\"):
                chunks.append(logical)
                logical = ""
        elif line.strip():
            para.append(line)
        elif para:
            chunks.append(" ".join(para))
            para = []
    if para:
        chunks.append(" ".join(para))
    return chunks


def named(program, chunk):
    return re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(program), chunk) is not None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--man-dir")
    ap.add_argument("--commands", action="append", default=[],
                    help="a program's commands, each of which answers --help and --version too")
    ap.add_argument("programs", nargs="+")
    a = ap.parse_args()

    failures = []
    helps = {}
    for spec in a.programs:
        name, path = spec.split("=", 1)
        rc, out, err = run(path, "--help")
        if rc != 0 or not out.strip():
            failures.append("%s --help: status %d, %r" % (name, rc, (err or out)[:200]))
        helps[name] = out
        rc, out, err = run(path, "--version")
        want = "%s version %s" % (name, a.version)
        if rc != 0 or out.strip() != want:
            failures.append("%s --version: status %d, %r (want %r)" % (name, rc, (out or err)[:200], want))
    paths = dict(spec.split("=", 1) for spec in a.programs)
    for spec in a.commands:
        name, commands = spec.split("=", 1)
        for command in commands.split(","):
            for arg in ("--help", "--version"):
                rc, out, err = run(paths[name], command, arg)
                if rc != 0 or not out.strip():
                    failures.append("%s %s %s: status %d, %r" % (name, command, arg, rc, (err or out)[:200]))

    with open(a.readme) as f:
        for chunk in readme_chunks(f.read()):
            ours = [p for p in helps if named(p, chunk)]
            for option in sorted(set(OPTION.findall(chunk))):
                if option in FOREIGN and named(FOREIGN[option], chunk):
                    continue
                where = ours if ours else list(helps)
                if not any(in_help(option, helps[p]) for p in where):
                    failures.append("README.md names --%s, which no --help of %s lists:\n    %s"
                                    % (option, ", ".join(where), chunk.strip()[:300]))

    if a.man_dir and os.path.isdir(a.man_dir):
        pages = sorted(os.listdir(a.man_dir))
        if not pages:
            failures.append("no man page in %s" % a.man_dir)
        for page in pages:
            name = page.rsplit(".", 1)[0]
            with open(os.path.join(a.man_dir, page)) as f:
                text = f.read().replace("\\-", "-").replace("\\fB", " ").replace("\\fR", " ").replace("\\fI", " ")
            if name not in helps:
                failures.append("man page %s belongs to no program given" % page)
                continue
            for option in sorted(set(OPTION.findall(text))):
                if not in_help(option, helps[name]):
                    failures.append("man page %s names --%s, which %s --help does not list" % (page, option, name))

    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("ok: %d programs, README.md%s" % (len(helps), " and man pages" if a.man_dir else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
