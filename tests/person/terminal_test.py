#!/usr/bin/python3
"""The three programs a person types, in a real terminal (tmux) of 40 columns:
Tab completion in an interactive bash (against a stand-in tool whose "info"
lists Linux's kinds of interface names), and command lines with typos, where
each program must say what to type instead.

  terminal_test.py TOOL VIEW CODESIGN TOOL_COMPLETION VIEW_COMPLETION CODESIGN_COMPLETION
"""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from terminal import Terminal  # noqa: E402

TOOL, VIEW, CODESIGN, *COMPLETIONS = [os.path.abspath(a) for a in sys.argv[1:7]]
INVALID = '{"error":"The local discovery command is invalid."}'
HINT = "veltrane_local_devices: see veltrane_local_devices(1), or run veltrane_devices"
failures = 0


def check(ok, what):
    global failures
    if not ok:
        failures += 1
        print(f"FAIL {what}")
    return ok


PROMPT = "> "


def input_line(screen):
    """What the person has typed so far, without trailing spaces: the last line, after the prompt."""
    last = screen.split("\n")[-1]
    return last[len(PROMPT):].rstrip() if last.startswith(PROMPT.rstrip()) else None


with tempfile.TemporaryDirectory() as tmp:
    stand_in = os.path.join(tmp, "veltrane_local_devices")
    with open(stand_in, "w") as f:
        f.write("""#!/bin/sh
[ "$1" = info ] || exit 1
echo '{"interfaces":[{"id":"WAN","name":"Virtual Ethernet","network":"203.0.113.0\\/24"},{"id":"br-lan","name":"Bridge","network":"192.168.1.0\\/24"},{"id":"eth0","name":"Ethernet","network":"10.0.0.0\\/24"},{"id":"eth0.100","name":"VLAN","network":"IPv6"},{"id":"wlp2s0","name":"Wi-Fi","network":"IPv6"}],"vendorInfo":{"count":0}}'
""")
    for name in ("veltrane_devices", "veltrane_codesign"):
        with open(os.path.join(tmp, name), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
    for name in os.listdir(tmp):
        os.chmod(os.path.join(tmp, name), 0o755)
    open(os.path.join(tmp, "release-key.pem"), "w").close()

    print("== Tab completion in bash, at 40 columns")
    with Terminal(columns=40, rows=30, env={"PATH": f"{tmp}:{os.environ['PATH']}", "HOME": tmp}) as t:
        t.type(f"PS1='{PROMPT}'; cd {tmp}; " + "; ".join(f"source {c}" for c in COMPLETIONS) +
               "; bind 'set bell-style none'; clear")
        t.press("Enter")
        check(t.wait_for(lambda s: s == PROMPT.rstrip() or s == PROMPT), "no prompt after the set-up")
        # (typed, keys, what the line becomes, or names the list must show)
        typed = [
            ("veltrane_local_devices sc", ["Tab"], "veltrane_local_devices scan ", None),
            ("veltrane_local_devices scan ", ["Tab", "Tab"], None, ["auto", "WAN", "br-lan", "eth0", "eth0.100", "wlp2s0"]),
            ("veltrane_local_devices watch br", ["Tab"], "veltrane_local_devices watch br-lan ", None),
            ("veltrane_local_devices scan W", ["Tab"], "veltrane_local_devices scan WAN ", None),
            ("veltrane_local_devices check-services eth0.", ["Tab"], "veltrane_local_devices check-services eth0.100 ", None),
            ("veltrane_devices wat", ["Tab"], "veltrane_devices watch ", None),
            ("veltrane_devices scan eth0", ["Tab", "Tab"], None, ["eth0", "eth0.100"]),
            ("veltrane_devices check-services wl", ["Tab"], "veltrane_devices check-services wlp2s0 ", None),
            ("veltrane_devices --v", ["Tab"], "veltrane_devices --version ", None),
            ("veltrane_codesign ver", ["Tab"], "veltrane_codesign verify ", None),
            ("veltrane_codesign sign rel", ["Tab"], "veltrane_codesign sign release-key.pem ", None),
            ("veltrane_codesign sign release-key.pem com.orvellum.Veltrane.P", ["Tab"],
             "veltrane_codesign sign release-key.pem com.orvellum.Veltrane.PrivilegedHelper ", None),
        ]
        for text, keys, becomes, listed in typed:
            t.type(text)
            t.press(*keys)
            if becomes is not None:
                # The space after a whole word is on the line, but not on the screen tmux gives back.
                screen = t.wait_for(lambda s: input_line(s) == becomes.rstrip(), timeout=10)
                check(screen is not None, f"{text!r} + Tab: the line is {input_line(t.screen())!r}, not {becomes!r}")
            else:
                screen = t.wait_for(lambda s: all(re.search(rf"(^|\s){re.escape(n)}(\s|$)", s) for n in listed),
                                    timeout=10)
                check(screen is not None, f"{text!r} + Tab Tab lists no {listed}:\n{t.screen()}")
            t.press("C-u")  # the line cleared, as a person would
            t.press("C-l")
            t.wait_for(lambda s: s.strip() == PROMPT.strip(), timeout=10)

    print("== typos and questions, at 40 columns")
    asked = [
        # command line, exit status, what the screen shows (standard output and standard error)
        ([TOOL, "sacn"], 1, [INVALID, HINT]),
        ([TOOL, "--help"], 1, [INVALID, HINT]),
        ([TOOL, "--version"], 1, [INVALID, HINT]),
        ([TOOL, "Scan"], 1, [INVALID, HINT]),
        ([TOOL, "scan", "eth0:1"], 1, [INVALID, HINT]),
        ([TOOL, "check-services", "eth0"], 1, [INVALID, HINT]),
        ([VIEW, "sacn"], 2, ['veltrane_devices: no command "sacn"; did you mean scan?', "usage: veltrane_devices"]),
        ([VIEW, "whatch"], 2, ["did you mean watch?"]),
        ([VIEW, "inof"], 2, ["did you mean info?"]),
        ([VIEW, "scan", "eth0:1"], 2, ['veltrane_devices: "eth0:1" cannot name an interface']),
        ([VIEW, "--version"], 0, [re.compile(r"^veltrane_devices \d+\.\d+\.\d+$", re.M)]),
        ([VIEW, "-h"], 0, ["usage: veltrane_devices", "See veltrane_devices(1)."]),
        ([CODESIGN, "--version"], 0, [re.compile(r"^veltrane_codesign \d+\.\d+\.\d+$", re.M)]),
        ([CODESIGN, "--verison"], 2, ["usage: veltrane_codesign generate-key KEY", "veltrane_codesign --version"]),
    ]
    for command, status, shown in asked:
        with Terminal(columns=40, rows=30, command=command) as t:
            ended = t.wait_for_end(timeout=20)
            screen = t.screen(history=True)
            what = " ".join(os.path.basename(c) for c in command)
            check(ended == status, f"{what}: status {ended}, not {status}:\n{screen}")
            for text in shown:
                found = text.search(screen) if isinstance(text, re.Pattern) else text in screen.split("\n")
                if not found and isinstance(text, str):
                    found = text in screen
                check(found, f"{what}: the screen does not show {text!r}:\n{screen}")
            if command[0] == TOOL:
                check(screen.split("\n") == [INVALID, HINT], f"{what}: the screen shows more:\n{screen}")

sys.exit(1 if failures else 0)
