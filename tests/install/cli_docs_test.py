#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The command's three descriptions of itself agree with what it accepts: every option that
`lanpeek help COMMAND` lists (what the parser takes) is in `lanpeek help` under that command
and in the man page's synopsis and options, and the man page names no option the command does
not take; the bash completion offers every option of each command, and nothing else.
    cli_docs_test.py LANPEEK PAGE [COMPLETION]"""

import re
import subprocess
import sys

lanpeek, page = sys.argv[1], sys.argv[2]
completion = sys.argv[3] if len(sys.argv) > 3 else None
problems = []


def run(*args):
    r = subprocess.run([lanpeek, *args], capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        sys.exit(f"cli_docs: lanpeek {' '.join(args)} exited {r.returncode}: {r.stderr}")
    return r.stdout


def options_of(command):
    """(short or None, long) for each option the parser takes."""
    found = re.findall(r"^\s+(?:-(\w), )?--([\w-]+)", run("help", command), re.M)
    return [(s or None, l) for s, l in found if l != "help"]


# The usage block of each command: its line and the indented lines that continue it.
usage = {}
current = None
for line in run("help").splitlines():
    m = re.match(r"\s+lanpeek (\w+)", line)
    if m:
        current = m.group(1)
        usage[current] = usage.get(current, "") + line  # a command may have several forms
    elif current and re.match(r"\s{8,}\[", line):
        usage[current] += line
    else:
        current = None

COMMANDS = [c for c in usage if c != "help"]
if not COMMANDS:
    sys.exit("cli_docs: lanpeek help lists no command")

roff = open(page, encoding="utf-8").read().replace("\\-", "-")
synopsis = {}
for block in re.findall(r"^\.SY lanpeek\n(.*?)^\.YS", roff, re.M | re.S):
    synopsis[block.split()[1]] = synopsis.get(block.split()[1], "") + block
options_section = roff.split(".SH OPTIONS", 1)[1].split(".SH EXIT STATUS", 1)[0]

accepted = {"--help", "-h", "--version"}
for command in COMMANDS:
    if command not in synopsis:
        problems.append(f"{page}: no synopsis of {command}")
    for short, long_ in options_of(command):
        accepted.add("--" + long_)
        names = ["--" + long_] + (["-" + short] if short else [])
        if not any(re.search(re.escape(n) + r"(?![\w-])", usage.get(command, "")) for n in names):
            problems.append(f"lanpeek help: the usage of {command} lacks --{long_}")
        if not any(re.search(re.escape(n) + r"(?![\w-])", synopsis.get(command, "")) for n in names):
            problems.append(f"{page}: the synopsis of {command} lacks --{long_}")
        if not re.search(r"^\.TP\n[^\n]*" + re.escape("--" + long_) + r"(?![\w-])",
                         options_section, re.M) and not (
                short and re.search(r"^\.TP\n[^\n]*" + re.escape("-" + short) + r"(?![\w-])",
                                    options_section, re.M)):
            problems.append(f"{page}: OPTIONS has no entry for --{long_}")
        if short:
            accepted.add("-" + short)

for name in sorted(set(re.findall(r"(?<![\w-])--[a-z][\w-]*", roff))):
    if name not in accepted:
        problems.append(f"{page} names {name}, which no command takes")

def completed(command, word):
    """What the completion offers after `lanpeek COMMAND WORD`, run by bash itself."""
    script = (f"source {completion}\nCOMP_WORDS=(lanpeek {command} {word}); COMP_CWORD=2\n"
              "_lanpeek; printf '%s\\n' \"${COMPREPLY[@]}\"")
    r = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True, timeout=20)
    return set(r.stdout.split())


if completion:
    for command in COMMANDS:
        wanted = {"--help"}
        for short, long_ in options_of(command):
            wanted.add("--" + long_)
            if short:
                wanted.add("-" + short)
        offered = completed(command, "-")
        for name in sorted(wanted - offered):
            problems.append(f"{completion}: {command} does not offer {name}")
        for name in sorted(offered - wanted):
            problems.append(f"{completion}: {command} offers {name}, which it does not take")

if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
print(f"cli_docs: {len(accepted)} options agree between the parser, lanpeek help and {page}")
