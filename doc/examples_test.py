#!/usr/bin/python3
"""The manual pages against the programs: every example that shows its output
is run and must print just that; every other example of the discovery tool's
and the view's pages must be one that needs the network; the
view's sample table is what the view makes of the recorded lab scan; and each
page's synopsis names the commands its program takes. Runs inside the example
network of doc/testing/example_network.sh, which the pages describe.

  example_network.sh examples_test.py PAGES_DIR BIN_DIR CODESIGN FIXTURES
"""

import json
import os
import re
import subprocess
import sys
import tempfile

PAGES, BIN, CODESIGN, FIXTURES = sys.argv[1:5]
NETWORK = re.compile(r"\b(scan|watch|check-services|vendor-update)\b|^veltrane_devices$")
failures = 0


def check(ok, what):
    global failures
    if not ok:
        failures += 1
        print(f"FAIL {what}")
    return ok


def section(text, name):
    """The text of the section `name`; a "# " line inside a code block is a root prompt, not a heading."""
    lines, inside, code = [], False, False
    for line in text.split("\n"):
        if line.startswith("```"):
            code = not code
        elif not code and line.startswith("# "):
            inside = line == f"# {name}"
            continue
        if inside:
            lines.append(line)
    return "\n".join(lines)


def blocks(text):
    """The code blocks of scdoc text, as lines, with scdoc's escaped backslashes undone."""
    return [b.replace("\\\\", "\\").split("\n") for b in re.findall(r"^```\n(.*?)\n```$", text, re.M | re.S)]


def examples(block):
    """(command, output lines) of each "$ " line of a block; indented lines continue the command."""
    found = []
    for line in block:
        if line.startswith("$ ") or line.startswith("# "):
            found.append([line[2:], []])
        elif found and line[:1] in (" ", "\t") and not found[-1][1]:
            found[-1][0] += "\n" + line
        elif found:
            found[-1][1].append(line)
    return found


with tempfile.TemporaryDirectory() as home:
    env = {"PATH": f"{BIN}:{os.path.dirname(CODESIGN)}:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home,
           "XDG_DATA_HOME": os.path.join(home, "data"), "TZ": "UTC", "LC_ALL": "C.UTF-8"}

    def shell(command, extra=None):
        return subprocess.run(["bash", "-c", command], capture_output=False, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, env=dict(env, **(extra or {})), timeout=60).stdout

    for page in ("veltrane_local_devices.1", "veltrane_devices.1", "veltrane_codesign.1"):
        text = open(os.path.join(PAGES, page + ".scd")).read()
        print(f"== {page}")
        ran = 0
        for block in blocks(section(text, "EXAMPLES")):
            for command, expected in examples(block):
                if not expected:
                    if page != "veltrane_codesign.1":
                        check(NETWORK.search(command),
                              f"{page}: {command!r} shows no output but needs no network: show what it prints")
                    continue
                printed = [line.rstrip() for line in shell(command).rstrip("\n").split("\n")]
                check(printed == [line.rstrip() for line in expected],
                      f"{page}: {command!r} prints\n" + "\n".join(printed) + "\nbut the page shows\n" + "\n".join(expected))
                ran += 1
        check(ran > 0, f"{page}: no example with its output found")

        synopsis = set(re.findall(r"\*([a-z-]+|--[a-z]+|-h)\*", section(text, "SYNOPSIS")))
        if page == "veltrane_local_devices.1":
            words = {"info", "vendor-info", "vendor-update", "scan", "watch", "check-services"}
        elif page == "veltrane_devices.1":
            usage = shell("veltrane_devices --help")
            words = set(re.findall(r"(?<![\w-])(scan|watch|info|vendor-info|check-services|--help|--version|-h)(?![\w-])",
                                   usage.split("\n  scan")[0]))
        else:
            usage = shell(f"{CODESIGN} --no-such-command")
            words = set(re.findall(r"veltrane_codesign (\S+)", usage))
        check(words - {page.split(".")[0]} <= synopsis, f"{page}: the synopsis lacks {sorted(words - synopsis)}")

    print("== the view's sample table is the recorded lab scan at 68 columns")
    text = open(os.path.join(PAGES, "veltrane_devices.1.scd")).read()
    sample = next((b for b in blocks(section(text, "ON A TERMINAL")) if re.match(r"\d+ devices on ", b[0])), None)
    if check(sample is not None, "no sample table"):
        tool = os.path.join(home, "recorded")
        with open(tool, "w") as f:
            f.write(f"#!/bin/sh\nsed 's/lab30aa6a/eth0/g' {os.path.join(FIXTURES, 'scan.jsonl')}\n")
        os.chmod(tool, 0o755)
        printed = shell("veltrane_devices scan", {"VELTRANE_LOCAL_DEVICES": tool, "COLUMNS": "68"}).rstrip("\n").split("\n")
        timed = re.compile(r"scanned in \d+\.\d s$")
        printed = [timed.sub("scanned in N s", line) for line in printed]
        shown = [timed.sub("scanned in N s", line) for line in sample]
        check(printed == shown, "the sample table is not what the view shows:\n" + "\n".join(printed))

sys.exit(1 if failures else 0)
