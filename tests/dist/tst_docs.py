#!/usr/bin/python3
"""Holds the manual page to the program: the options that "tolvane --help" lists (and the
switch its description names) and those that the page's OPTIONS section describes must be
the same, each with the same argument; and groff and man must read the page without a
warning.

  tst_docs.py PROGRAM PAGE
"""
import os
import re
import shutil
import subprocess
import sys


def help_options(program):
    """{option: argument or None} from the program's --help."""
    text = subprocess.run([program, "--help"], check=True, capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
    description, _, table = text.partition("\nOptions:\n")
    if not table:
        raise SystemExit("FAIL: no options in --help:\n" + text)
    options = {}
    for line in table.splitlines():
        # "  -h, --help     Displays ..."; continuation lines start with blanks only.
        match = re.match(r"  (-\S.*?)(?:  |$)", line)
        if not match:
            continue
        for name in match.group(1).split(", "):
            option, _, argument = name.partition(" ")
            options[option] = argument.strip("<>") or None
    # The window's switch, named in quotes in the description.
    for switch in re.findall(r'"(-[a-z]+)"', description):
        options[switch] = None
    return options


def roff_text(line):
    """The text of one macro or text line, without fonts, quotes and escapes."""
    line = re.sub(r"^\.[A-Z]+\s*", "", line)
    line = re.sub(r"\\f[BIRP]", "", line).replace('"', "")
    return line.replace(r"\-", "-").replace(r"\c", "").replace(r"\&", "")


def page_options(page):
    """{option: argument or None} from the tags of the page's OPTIONS section."""
    lines = open(page, encoding="utf-8").read().splitlines()
    try:
        start = lines.index(".SH OPTIONS")
    except ValueError:
        raise SystemExit("FAIL: the page has no OPTIONS section")
    options = {}
    for i in range(start + 1, len(lines)):
        if lines[i].startswith(".SH"):
            break
        if lines[i] == ".TP":
            for name in roff_text(lines[i + 1]).split(", "):
                option, _, argument = name.strip().partition(" ")
                options[option] = argument.strip() or None
    return options


def compare(program, page):
    from_help = help_options(program)
    from_page = page_options(page)
    problems = []
    for option in sorted(from_help.keys() - from_page.keys()):
        problems.append("%s is in --help but not in the page" % option)
    for option in sorted(from_page.keys() - from_help.keys()):
        problems.append("%s is in the page but not in --help" % option)
    for option in sorted(from_help.keys() & from_page.keys()):
        if from_help[option] != from_page[option]:
            problems.append("%s takes %r in --help, %r in the page"
                            % (option, from_help[option], from_page[option]))
    return from_help, problems


def warnings(page):
    """What groff (all warnings) and man say about the page; both must say nothing."""
    problems = []
    checks = [["groff", "-ww", "-man", "-z", "-Tutf8", page],
              ["man", "--warnings", "-E", "UTF-8", "-l", page]]
    for command in checks:
        if not shutil.which(command[0]):
            problems.append("%s is missing (groff-base, man-db)" % command[0])
            continue
        run = subprocess.run(command, capture_output=True, text=True,
                             env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
        if run.returncode != 0 or run.stderr:
            problems.append("%s: status %d\n%s" % (" ".join(command[:2]), run.returncode,
                                                  run.stderr))
    return problems


def main():
    program, page = sys.argv[1:3]
    options, problems = compare(program, page)
    problems += warnings(page)
    for problem in problems:
        print("FAIL: " + problem)
    if problems:
        return 1
    print("PASS: %d options agree (%s); groff and man print no warning"
          % (len(options), " ".join(sorted(options))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
