#!/usr/bin/env python3
"""Checks the options of portrelay and modemchat against their reference pages.

Every option named in a program's usage text (--help) must be on its page, and every option
the page lists under OPTIONS (a list item that starts with the option in backticks) must be
one the program takes: the program is run with it, and one that it does not know is told
apart by its own refusal (portrelay: "Unknown option"; modemchat --verbose: the talk part
starts at the first word that is not an option). A made-up option must be refused the same
way, so that the probe itself is shown to work. The usage text the page shows (its ```usage
block) must be the one --help prints, line by line (the program's path read as its name,
trailing blanks aside).
Usage: doc_options_test.py BUILD_DIR DOC_DIR [EMULATOR...]
"""
import os
import re
import subprocess
import sys

build, doc, emulator = sys.argv[1], sys.argv[2], sys.argv[3:]
failures = []
NOWHERE = "/nonexistent/doc-options-probe"


def run(program, args):
    path = os.path.join(build, "tools", program, program)
    r = subprocess.run(emulator + [path] + args, capture_output=True, text=True, timeout=20)
    return r.returncode, r.stdout, r.stderr


def page_options(program):
    text = open(os.path.join(doc, program + ".md"), encoding="utf-8").read()
    section = re.search(r"^# OPTIONS\n(.*?)^# ", text, re.S | re.M)
    if not section:
        failures.append("%s.md has no OPTIONS section" % program)
        return []
    return re.findall(r"^- `(-[-a-z]+)`", section.group(1), re.M)


def usage_options(program):
    status, out, _ = run(program, ["--help"])
    if status != 0 or "Usage:" not in out:
        failures.append("%s --help: status %d, no usage text" % (program, status))
    # The options of the synopsis lines (the usage's first lines, up to the first empty one).
    synopsis = out.split("\n\n")[0]
    return set(re.findall(r"(?<![\w-])(-{1,2}[a-z]+)\b", synopsis))


def check_usage_block(program):
    text = open(os.path.join(doc, program + ".md"), encoding="utf-8").read()
    shown = re.findall(r"^```usage\n(.*?)^```$", text, re.S | re.M)
    if len(shown) != 1:
        failures.append("%s.md has %d ```usage blocks, not 1" % (program, len(shown)))
        return
    status, out, _ = run(program, ["--help"])
    path = os.path.join(build, "tools", program, program)
    printed = [line.rstrip() for line in out.replace(path, program).split("\n")]
    on_page = [line.rstrip() for line in shown[0].split("\n")]
    if status != 0 or printed != on_page:
        failures.append("%s --help (status %d) prints\n%s\nthe page shows\n%s"
                        % (program, status, "\n".join(printed), "\n".join(on_page)))


def portrelay_takes(option):
    for args in ([option], [option, "1"]):
        status, out, err = run("portrelay", args)
        if status == 0 and out:
            return True
        if not err.startswith("Unknown option"):
            return True
    return False


def modemchat_takes(option, talk_words):
    if option in talk_words:
        return True
    # An option in front of -p moves -p into the talk part when it is not one.
    for args in ([option, "-p", NOWHERE], [option, "1", "-p", NOWHERE]):
        status, out, err = run("modemchat", ["--verbose"] + args)
        if status == 0 and out:
            return True
        if "cannot open " + NOWHERE[:30] in err:
            return True
    return False


for program in ("portrelay", "modemchat"):
    listed = page_options(program)
    usage = usage_options(program)
    check_usage_block(program)
    if not listed:
        failures.append("%s.md lists no option" % program)
    for option in sorted(usage - set(listed)):
        failures.append("%s: option %s of the usage text is not on its page" % (program, option))
    talk_words = {"--say", "-e"} & usage
    takes = portrelay_takes if program == "portrelay" else (lambda o: modemchat_takes(o, talk_words))
    if takes("--no-such-option"):
        failures.append("%s: the probe does not tell an unknown option apart" % program)
    for option in listed:
        if not takes(option):
            failures.append("%s: option %s on its page is not taken by the program" % (program, option))
    print("%s: %d options on the page, %d in the usage text" % (program, len(listed), len(usage)))

for f in failures:
    print("FAIL: " + f)
sys.exit(1 if failures else 0)
