#!/usr/bin/python3
"""veltrane_devices end to end on recorded JSON lines of the tool (tests/fixtures/lab/view),
with a stand-in tool that prints them: off a terminal, on a terminal too narrow
for every column, and with the tool's errors.

  view_test.py VIEW FIXTURES
"""

import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import fcntl
import time
import unicodedata

VIEW, FIXTURES = sys.argv[1], sys.argv[2]
ESCAPE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
failures = 0


def check(ok, what):
    global failures
    if not ok:
        failures += 1
        print(f"FAIL {what}")


def width(text):
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in text)


def fake_tool(folder, fixture="scan.jsonl", status=0, pause=0.0, name="fake_tool"):
    """A tool that records its arguments and prints a recording, line by line."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(f"""#!/usr/bin/python3
import sys, time
open({os.path.join(folder, 'args')!r}, "w").write(" ".join(sys.argv[1:]))
for line in open({os.path.join(FIXTURES, fixture)!r}):
    sys.stdout.write(line)
    sys.stdout.flush()
    time.sleep({pause})
sys.exit({status})
""")
    os.chmod(path, 0o755)
    return path


def run(folder, args=(), env=None, tool=None):
    e = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    e["VELTRANE_LOCAL_DEVICES"] = tool or fake_tool(folder)
    e.update(env or {})
    return subprocess.run([VIEW, *args], capture_output=True, text=True, env=e, timeout=30)


def on_terminal(folder, tool, args, columns, rows=40):
    """Runs the view on a pseudo-terminal of the given size; everything it wrote."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    env = dict(os.environ, VELTRANE_LOCAL_DEVICES=tool)
    child = subprocess.Popen([VIEW, *args], stdin=follower, stdout=follower, stderr=follower, env=env)
    os.close(follower)
    out = b""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r, _, _ = select.select([leader], [], [], 0.2)
        if r:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        elif child.poll() is not None:
            break
    status = child.wait(timeout=10)
    os.close(leader)
    return status, out.decode("utf-8", "replace").replace("\r\n", "\n")


def tables(text):
    return [m.start() for m in re.finditer(r"^\d+ devices? on ", text, re.M)]


with tempfile.TemporaryDirectory() as tmp:
    def folder(name):
        d = os.path.join(tmp, name)
        os.mkdir(d)
        return d

    print("== scan off a terminal: the final table only, whole")
    d = folder("scan")
    r = run(d)
    check(r.returncode == 0, f"status {r.returncode}: {r.stderr}")
    check(open(os.path.join(d, "args")).read() == "scan", "the tool was not asked to scan")
    lines = r.stdout.splitlines()
    check(len(tables(r.stdout)) == 1 and lines[0].startswith("17 devices on lab"), f"not one final table: {lines[:1]}")
    check(lines[1].split() == ["Address", "Hardware", "address", "Status", "Name", "Vendor", "Identity"],
          f"header {lines[1]!r}")
    check(len(lines) == 19, f"{len(lines)} lines")
    check("\x1b" not in r.stdout and "\u2026" not in r.stdout, "escapes or cut cells off a terminal")
    printer = next((l for l in lines if "3C:2A:F4:11:22:33" in l), "")
    check(re.search(r"Responded\s+Office Printer\s+Brother Industries, LTD\.\s+Printer \(Likely\)$", printer),
          f"printer row {printer!r}")

    print("== scan off a terminal with COLUMNS too small for every column")
    for columns in (70, 30):
        r = run(folder(f"narrow{columns}"), env={"COLUMNS": str(columns)})
        lines = r.stdout.splitlines()
        check(r.returncode == 0 and len(lines) == 19, f"{columns}: status {r.returncode}, {len(lines)} lines")
        check(all(width(l) <= columns for l in lines), f"{columns}: a line is wider: {max(lines, key=width)!r}")
        check(any("\u2026" in l for l in lines), f"{columns}: nothing cut")

    print("== arguments go to the tool")
    d = folder("args")
    r = run(d, ["watch", "lab0"])
    check(open(os.path.join(d, "args")).read() == "watch lab0", "watch lab0 not passed on")

    print("== watch off a terminal: every table, one below the other")
    d = folder("watch")
    r = run(d, ["watch"], tool=fake_tool(d, "watch.jsonl"))
    check(r.returncode == 0, f"status {r.returncode}: {r.stderr}")
    check(len(tables(r.stdout)) == 3, f"{len(tables(r.stdout))} tables instead of 3")
    check("still looking" in r.stdout.splitlines()[0], "the first table is not marked as early")
    check("\x1b" not in r.stdout, "escape sequences off a terminal")

    print("== watch on a terminal of 72 columns: redrawn in place")
    d = folder("terminal")
    status, out = on_terminal(d, fake_tool(d, "watch.jsonl", pause=0.3), ["watch"], 72)
    check(status == 0, f"status {status}: {out[-300:]}")
    draws = out.split("\x1b[J")
    moves = re.findall(r"\x1b\[(\d+)A", out)
    check(len(moves) == 2, f"{len(moves)} redraws instead of 2")
    first_table = ESCAPE.sub("", draws[0]).splitlines()
    check(moves[:1] == [str(len(first_table))], f"moved up {moves[:1]} for a table of {len(first_table)} lines")
    plain = ESCAPE.sub("", out).splitlines()
    check(all(width(l.rstrip("\r")) <= 72 for l in plain), f"a line wider than the terminal: {max(plain, key=width)!r}")
    check(any("\u2026" in l for l in plain), "nothing cut on a 72-column terminal")

    print("== the tool's error document")
    d = folder("error")
    r = run(d, ["scan", "Bad"], tool=fake_tool(d, "error.jsonl", status=1))
    check(r.returncode == 1, f"status {r.returncode}")
    check(r.stdout == "", f"printed {r.stdout!r}")
    check(r.stderr == "veltrane_devices: The local discovery command is invalid.\n", f"said {r.stderr!r}")

    print("== the tool failing without a word, printing no JSON, missing")
    d = folder("quiet")
    r = run(d, tool=fake_tool(d, "scan.jsonl", status=3))
    check(r.returncode == 1 and "ended with status 3" in r.stderr, f"status {r.returncode}: {r.stderr!r}")
    d = folder("garbage")
    tool = os.path.join(d, "tool")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\necho 'Segmentation fault'\n")
    os.chmod(tool, 0o755)
    r = run(d, tool=tool)
    check(r.returncode == 1 and "not JSON" in r.stderr, f"status {r.returncode}: {r.stderr!r}")
    r = run(folder("missing"), tool=os.path.join(tmp, "no-such-tool"))
    check(r.returncode == 1 and "cannot run" in r.stderr, f"status {r.returncode}: {r.stderr!r}")

    print("== the tool beside the view, without the setting")
    d = folder("beside")
    shutil.copy(VIEW, os.path.join(d, "veltrane_devices"))
    fake_tool(d, name="veltrane_local_devices")
    env = {k: v for k, v in os.environ.items() if k not in ("VELTRANE_LOCAL_DEVICES", "COLUMNS")}
    r = subprocess.run([os.path.join(d, "veltrane_devices")], capture_output=True, text=True, env=env, timeout=30)
    check(r.returncode == 0 and len(tables(r.stdout)) == 1, f"status {r.returncode}: {r.stderr!r}")

    print("== usage")
    r = run(folder("usage"), ["list"])
    check(r.returncode == 2 and r.stderr.startswith("usage:"), f"status {r.returncode}: {r.stderr!r}")

sys.exit(1 if failures else 0)
