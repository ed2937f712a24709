#!/usr/bin/python3
"""veltrane_devices end to end, with stand-in tools: ones that print the tool's
recorded JSON lines (tests/fixtures/lab/view), and ones that misbehave (silent,
deaf to SIGTERM, an endless line, killed mid-line, control bytes, standard
error between documents, an interface that is not there). Off a terminal, on a
pseudo-terminal, and in a real terminal (tmux) at 40, 72 and 100 columns.

  view_test.py VIEW FIXTURES
"""

import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "person"))
from terminal import Terminal  # noqa: E402

VIEW, FIXTURES = sys.argv[1], sys.argv[2]
ESCAPE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
# The view's own cursor movements and erasures: nothing else may reach a terminal.
OURS = re.compile(r"\x1b\[(\d+A|K|J|H|2J)")
LIMIT = 1.5  # seconds, VELTRANE_DEVICES_TIME_LIMIT for the misbehaving tools
GRACE = 2.0  # between SIGTERM and SIGKILL
NUDGE = "No ICMP socket is available: the sweep sends UDP datagrams to the discard port instead."
failures = 0


def check(ok, what):
    global failures
    if not ok:
        failures += 1
        print(f"FAIL {what}")
    return ok


def width(text):
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in text)


def lines_of(fixture):
    return open(os.path.join(FIXTURES, fixture)).read().splitlines()


def fake_tool(folder, body, name="fake_tool"):
    """A stand-in tool: records its arguments and pid, then runs `body` (Python)."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(f"""#!/usr/bin/python3
import json, os, signal, subprocess, sys, time
FOLDER, FIXTURES = {folder!r}, {FIXTURES!r}
open(os.path.join(FOLDER, "args"), "w").write(" ".join(sys.argv[1:]))
open(os.path.join(FOLDER, "pid"), "w").write(str(os.getpid()))
def out(text):
    sys.stdout.write(text); sys.stdout.flush()
def err(text):
    sys.stderr.write(text); sys.stderr.flush()
def lines(fixture):
    return open(os.path.join(FIXTURES, fixture)).read().splitlines()
def replay(fixture, pause=0.0):
    for line in lines(fixture):
        out(line + "\\n")
        time.sleep(pause)
{body}
""")
    os.chmod(path, 0o755)
    return path


def replaying(folder, fixture="scan.jsonl", status=0, pause=0.0):
    return fake_tool(folder, f"replay({fixture!r}, {pause})\nsys.exit({status})")


def environment(tool, extra=None):
    e = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "VELTRANE_DEVICES_TIME_LIMIT")}
    e["VELTRANE_LOCAL_DEVICES"] = tool
    e["TZ"] = "UTC"
    e.update(extra or {})
    return e


def run(tool, args=(), env=None, timeout=30):
    started = time.monotonic()
    r = subprocess.run([VIEW, *args], capture_output=True, text=True, env=environment(tool, env),
                       timeout=timeout)
    r.seconds = time.monotonic() - started
    return r


def asked(folder):
    """What the stand-in tool of `folder` was asked, or None when it did not run."""
    path = os.path.join(folder, "args")
    return open(path).read() if os.path.exists(path) else None


def end_leftovers(folder):
    """Ends, by pid, what a stand-in tool of `folder` may have left running when the view failed."""
    for name in ("pid", "child"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            try:
                os.kill(int(open(path).read()), signal.SIGKILL)
            except ProcessLookupError:
                pass


def gone(folder):
    """Whether the stand-in tool of `folder`, and what it started, no longer run."""
    for name in ("pid", "child"):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            continue
        try:
            os.kill(int(open(path).read()), 0)
        except ProcessLookupError:
            continue
        if name == "child" and open(f"/proc/{int(open(path).read())}/stat").read().split(")")[1].split()[0] == "Z":
            continue  # ended, and waits for its parent, the tool, which has gone too
        return False
    return True


def on_pty(tool, args, columns, rows=40):
    """The view on a pseudo-terminal: every byte it wrote there, and its status."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    child = subprocess.Popen([VIEW, *args], stdin=follower, stdout=follower, stderr=follower,
                             env=environment(tool))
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


def in_terminal(tool, args, columns, rows=40, env=None):
    """The view in a real terminal: its status and the whole screen, history included."""
    command = ["env", *[f"{k}={v}" for k, v in environment(tool, env).items()], VIEW, *args]
    with Terminal(columns=columns, rows=rows, command=command) as t:
        status = t.wait_for_end(timeout=30)
        return status, t.screen(history=True), t


def titles(text):
    return re.findall(r"^\d+ devices? on .*$", text, re.M)


with tempfile.TemporaryDirectory() as tmp:
    def folder(name):
        d = os.path.join(tmp, name)
        os.mkdir(d)
        return d

    print("== scan off a terminal: the final table, whole, and the summary")
    d = folder("scan")
    r = run(replaying(d))
    check(r.returncode == 0, f"status {r.returncode}: {r.stderr}")
    check(asked(d) == "scan", "the tool was not asked to scan")
    lines = r.stdout.splitlines()
    check(len(titles(r.stdout)) == 2 and lines[0].startswith("17 devices on lab"), f"not one table: {lines[:1]}")
    check(lines[1].split() == ["Address", "Hardware", "address", "Status", "Name", "Vendor", "Identity"],
          f"header {lines[1]!r}")
    check(len(lines) == 20, f"{len(lines)} lines")
    check(re.fullmatch(r"17 devices on lab\w+ \(10\.250\.5\.0/24\), scanned in \d+\.\d s", lines[-1]),
          f"summary {lines[-1]!r}")
    check("\x1b" not in r.stdout and "\u2026" not in r.stdout, "escapes or cut cells off a terminal")
    printer = next((line for line in lines if "3C:2A:F4:11:22:33" in line), "")
    check(re.search(r"Responded\s+Office Printer\s+Brother Industries, LTD\.\s+Printer \(Likely\)$", printer),
          f"printer row {printer!r}")

    print("== scan off a terminal with COLUMNS too small for every column")
    for columns, count in ((70, 20), (30, 21)):  # at 30 the summary takes two lines
        r = run(replaying(folder(f"narrow{columns}")), env={"COLUMNS": str(columns)})
        lines = r.stdout.splitlines()
        check(r.returncode == 0 and len(lines) == count, f"{columns}: status {r.returncode}, {len(lines)} lines")
        check(all(width(line) <= columns for line in lines), f"{columns}: a line is wider: {max(lines, key=width)!r}")
        check(any("\u2026" in line for line in lines), f"{columns}: nothing cut")

    print("== arguments go to the tool")
    for args in (["watch", "lab0"], ["scan", "br-lan"], ["scan", "WAN"], ["watch", "eth0.100"], ["scan", "auto"]):
        d = folder("args-" + "-".join(args))
        run(replaying(d), args)
        check(asked(d) == " ".join(args), f"{args} not passed on")

    print("== watch off a terminal: every table, one below the other")
    d = folder("watch")
    r = run(replaying(d, "watch.jsonl"), ["watch"])
    check(r.returncode == 0, f"status {r.returncode}: {r.stderr}")
    check(len(titles(r.stdout)) == 3, f"{len(titles(r.stdout))} tables instead of 3")
    check("still looking" in r.stdout.splitlines()[0], "the first table is not marked as early")
    check("\x1b" not in r.stdout, "escape sequences off a terminal")

    print("== info, vendor-info and check-services from recorded documents")
    cases = [
        (["info"], "info.jsonl", ["3 interfaces; auto stands for ",
                                  "Interface  Name              Network         Primary",
                                  "br-lan     Bridge            192.168.1.0/24",
                                  "Vendor registry  46,501 prefixes"]),
        (["vendor-info"], "vendor-info.jsonl", ["Vendor registry  46,501 prefixes",
                                                "Published        2022-08-27 20:16:50 UTC",
                                                "Downloaded       never: the registry shipped with the tool"]),
        (["check-services", "eth0.100", "10.250.5.20", "3C:2A:F4:11:22:33"], "check-services-printer.jsonl",
         ["10.250.5.20 (3C:2A:F4:11:22:33) on eth0.100: 2 of 6 services open",
          "631   IPP printing           open", "9100  Direct printing        open",
          "445   SMB file sharing       no connection",
          "Suggests         Printer (Likely): Both IPP and direct printing accepted a connection."]),
    ]
    for args, fixture, expected in cases:
        d = folder("document-" + args[0])
        r = run(replaying(d, fixture), args)
        check(r.returncode == 0, f"{args}: status {r.returncode}: {r.stderr}")
        check(asked(d) == " ".join(args), f"{args} not passed on")
        for text in expected:
            check(any(line.startswith(text) for line in r.stdout.splitlines()), f"{args}: no line {text!r} in\n{r.stdout}")
    d = folder("document-error")
    r = run(fake_tool(d, 'out(\'{"error":"The device is no longer in this Mac\\u2019s neighbor table. Wait for '
                         'discovery and try again."}\\n\')\nsys.exit(1)'),
            ["check-services", "eth0", "10.0.0.2", "02:00:00:00:00:02"])
    check(r.returncode == 1 and r.stderr == "veltrane_devices: The device is no longer in this Mac\u2019s neighbor "
          "table. Wait for discovery and try again.\n", f"check-services refused: {r.returncode} {r.stderr!r}")
    r = run(replaying(folder("document-wrong"), "vendor-info.jsonl"), ["info"])
    check(r.returncode == 1 and "not the answer to info" in r.stderr, f"a wrong document: {r.returncode} {r.stderr!r}")

    print("== tools that misbehave end the view within their limits, with a message")
    partial = lines_of("scan.jsonl")[1][:500]
    snapshot = json.loads(lines_of("scan.jsonl")[0])
    nowhere = dict(snapshot, interface="", network="", devices=[])
    misbehaving = [
        # name, body, arguments, what standard error says
        ("silent scan", "time.sleep(600)", ["scan"], f"did not finish within {LIMIT:g} s"),
        ("silent watch", "replay('watch.jsonl')\ntime.sleep(600)", ["watch"], f"printed nothing for {LIMIT:g} s"),
        ("deaf to SIGTERM", "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                            "child = subprocess.Popen(['sleep', '600'])\n"
                            "open(os.path.join(FOLDER, 'child'), 'w').write(str(child.pid))\n"
                            "out(lines('scan.jsonl')[0] + '\\n')\ntime.sleep(600)", ["scan"],
         f"did not finish within {LIMIT:g} s"),
        ("endless line", "written = 0\nwhile written < 100 << 20:\n    out('x' * (1 << 20))\n    written += 1 << 20\n"
                         "    open(os.path.join(FOLDER, 'written'), 'w').write(str(written))\ntime.sleep(600)",
         ["scan"], "printed a line longer than 16 MiB"),
        ("killed mid-line", f"out({partial!r})\nos.kill(os.getpid(), signal.SIGKILL)", ["scan"],
         "was ended by signal 9 (Killed) in the middle of a line"),
        ("ended mid-line", f"out({partial!r})\nsys.exit(3)", ["scan"], "ended with status 3 in the middle of a line"),
        ("ended mid-line, status 0", f"replay('scan.jsonl')\nout({partial!r})", ["scan"],
         "ended with status 0 in the middle of a line"),
        ("no such interface", f"out(json.dumps({nowhere!r}) + '\\n')", ["scan", "nosuch"],
         "veltrane_devices: no interface named nosuch"),
        ("no interface at all", f"out(json.dumps({nowhere!r}) + '\\n')", ["scan"], "no interface can be scanned"),
        ("its error document", "replay('error.jsonl')\nsys.exit(1)", ["scan"],
         "veltrane_devices: The local discovery command is invalid.\n"),
        ("failing without a word", "replay('scan.jsonl')\nsys.exit(3)", ["scan"], "ended with status 3"),
        ("garbage", "out('Segmentation fault\\x1b]0;owned\\x07\\x9b2J\\n')", ["scan"],
         "printed a line that is not JSON: Segmentation fault\\u001b]0;owned\\u0007\\u009b2J"),
        ("a snapshot that is not one", "out('{\"count\":3}\\n')", ["scan"], "a document that is not a snapshot"),
    ]
    for name, body, args, said in misbehaving:
        d = folder(name.replace(" ", "-"))
        try:
            r = run(fake_tool(d, body), args, env={"VELTRANE_DEVICES_TIME_LIMIT": str(LIMIT)},
                    timeout=LIMIT + GRACE + 10)
        except subprocess.TimeoutExpired:
            check(False, f"{name}: the view did not end within {LIMIT + GRACE + 10} s")
            end_leftovers(d)
            continue
        check(r.returncode == 1, f"{name}: status {r.returncode}")
        check(said in r.stderr, f"{name}: said {r.stderr!r}, not {said!r}")
        check("\x1b" not in r.stderr and "\x07" not in r.stderr, f"{name}: control bytes on standard error")
        check(gone(d), f"{name}: the tool still runs after the view ended")
        if name == "endless line":
            written = int(open(os.path.join(d, "written")).read())
            check(written < 24 << 20, f"{name}: the view read {written} bytes of one line")
    d = folder("leaves-a-child")
    try:
        r = run(fake_tool(d, "child = subprocess.Popen(['sleep', '30'])\nopen(os.path.join(FOLDER, 'child'), 'w')"
                             ".write(str(child.pid))\nreplay('scan.jsonl')"),
                ["scan"], env={"VELTRANE_DEVICES_TIME_LIMIT": "20"}, timeout=15)
        check(r.returncode == 0 and len(titles(r.stdout)) == 2,
              f"a tool that left a process holding its output: {r.returncode} {r.stderr!r}")
        check(gone(d), "the process the tool left behind still runs")
    except subprocess.TimeoutExpired:
        check(False, "the view waited for a process the tool left holding its output")
    end_leftovers(d)

    print("== a signal to the view stops the tool too, deaf or not")
    d = folder("interrupted")
    tool = fake_tool(d, "signal.signal(signal.SIGTERM, signal.SIG_IGN)\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                        "replay('watch.jsonl')\ntime.sleep(600)")
    view = subprocess.Popen([VIEW, "watch"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment(tool))
    deadline = time.monotonic() + 10
    while not os.path.exists(os.path.join(d, "pid")) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    view.send_signal(signal.SIGTERM)
    try:
        view.communicate(timeout=GRACE + 10)
        check(view.returncode == -signal.SIGTERM, f"the view ended with {view.returncode}")
        check(gone(d), "the tool still runs after the view was ended")
    except subprocess.TimeoutExpired:
        view.kill()
        check(False, "the view did not end after SIGTERM")
    end_leftovers(d)

    print("== Control-C in a real terminal ends a watch and its tool")
    d = folder("control-c")
    tool = fake_tool(d, "signal.signal(signal.SIGINT, signal.SIG_IGN)\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                        "replay('watch.jsonl')\ntime.sleep(600)")
    with Terminal(columns=100, rows=40, command=["env", f"VELTRANE_LOCAL_DEVICES={tool}", VIEW, "watch"]) as t:
        check(t.wait_for("17 devices on", timeout=20), "no table")
        t.press("C-c")
        status = t.wait_for_end(timeout=GRACE + 10)
        check(status == 128 + signal.SIGINT, f"Control-C: the view ended with {status}")
        check(gone(d), "Control-C: the tool still runs")
    end_leftovers(d)

    print("== the tool's standard error passes, made harmless, outside the table")
    d = folder("stderr")
    tool = fake_tool(d, f"scan = lines('scan.jsonl')\nout(scan[0] + '\\n')\ntime.sleep(0.3)\nerr({NUDGE!r} + '\\n')\n"
                        "err('\\x1b]0;owned\\x07 and \\x1b[2J\\n')\ntime.sleep(0.3)\nout(scan[1] + '\\n')")
    r = run(tool)
    check(r.returncode == 0 and r.stderr == f"fake_tool: {NUDGE}\nfake_tool: \\u001b]0;owned\\u0007 and \\u001b[2J\n",
          f"off a terminal: {r.returncode} {r.stderr!r}")
    check(len(titles(r.stdout)) == 2, "off a terminal, the table is not the final one alone")
    status, screen, _ = in_terminal(tool, ["scan"], 100)
    lines = screen.split("\n")
    check(status == 0, f"in a terminal: status {status}:\n{screen}")
    check(lines.count(f"fake_tool: {NUDGE}") == 1, f"the notice is not shown once:\n{screen}")
    check(titles(screen) == [lines[-1].split(", scanned")[0], lines[-1]] and "still looking" not in screen,
          f"a stale title beside the final table:\n{screen}")
    if f"fake_tool: {NUDGE}" in lines and titles(screen):
        check(lines.index(f"fake_tool: {NUDGE}") < lines.index(titles(screen)[0]),
              f"the notice is not above the table:\n{screen}")

    print("== control bytes in the tool's texts never reach the terminal")
    d = folder("control")
    hostile = json.loads(lines_of("scan.jsonl")[1])
    hostile["devices"][2]["name"] = "\x1b]0;owned\x07Printer\x1b[2J"
    hostile["devices"][3]["vendor"] = "\u009b31m\u202eACME"
    hostile["interface"] = "lab\x1b[H"
    tool = fake_tool(d, f"out(json.dumps({hostile!r}) + '\\n')")
    status, written = on_pty(tool, ["scan"], 120)
    check(status == 0, f"status {status}")
    check(not re.search("[\x00-\x08\x0b-\x1f\x7f]", OURS.sub("", written)) and "\u009b" not in written,
          f"a control byte reached the terminal: {OURS.sub('', written)[:400]!r}")
    check("\\u001b]0;owned\\u0007" in written, "the hostile name is not shown escaped")
    with Terminal(columns=120, command=["env", f"VELTRANE_LOCAL_DEVICES={tool}", VIEW, "scan"]) as t:
        t.wait_for_end()
        title = t._tmux("display-message", "-p", "-t", "test", "#{pane_title}").stdout.strip()
        check("owned" not in title, f"the tool set the terminal's title: {title!r}")
        check("17 devices on lab\\u001b[H" in t.screen(history=True), "the table is not all there")

    print("== watch in a real terminal of 72 columns: redrawn in place")
    d = folder("terminal")
    tool = replaying(d, "watch.jsonl", pause=0.3)
    status, written = on_pty(tool, ["watch"], 72)
    check(status == 0, f"status {status}: {written[-300:]}")
    moves = re.findall(r"\x1b\[(\d+)A", written)
    check(len(moves) == 2, f"{len(moves)} redraws instead of 2")
    first_table = ESCAPE.sub("", written.split("\x1b[J")[0]).splitlines()
    check(moves[:1] == [str(len(first_table))], f"moved up {moves[:1]} for a table of {len(first_table)} lines")
    status, screen, _ = in_terminal(tool, ["watch"], 72)
    check(status == 0, f"status {status}:\n{screen}")
    check(len(titles(screen)) == 1 and "still looking" not in screen, f"not one table on the screen:\n{screen}")
    check(all(width(line) <= 72 for line in screen.split("\n")), "a line wider than the terminal")
    check("\u2026" in screen, "nothing cut on a 72-column terminal")

    print("== watch in a terminal made narrower while it runs")
    tool = replaying(folder("resized"), "watch.jsonl", pause=1.0)
    with Terminal(columns=120, rows=40, command=["env", f"VELTRANE_LOCAL_DEVICES={tool}", VIEW, "watch"]) as t:
        check(t.wait_for("still looking", timeout=20), "no first table")
        t.resize(50, 40)
        status = t.wait_for_end(timeout=30)
        # The wrapped table goes to the history when the screen is cleared;
        # the last table is whole below it.
        lines = t.screen(history=True).split("\n")
        last = max((i for i, line in enumerate(lines) if titles(line)), default=0)
        table = "\n".join(lines[last:])
        check(status == 0, f"status {status}:\n{table}")
        check(len(lines) - last == 19 and "still looking" not in table, f"not the final table, whole:\n{table}")
        check(all(width(line) <= 50 for line in lines[last:]), f"a line wider than the terminal:\n{table}")

    print("== scan in a real terminal of 40 columns")
    status, screen, _ = in_terminal(replaying(folder("forty"), pause=0.2), ["scan"], 40)
    lines = screen.split("\n")
    check(status == 0, f"status {status}:\n{screen}")
    check(lines[1].split() == ["Address", "Name", "Vendor"], f"header at 40 columns: {lines[1]!r}")
    check(any(re.match(r"fe80::\S*\u2026\S*2b01 +Router", line) for line in lines),
          f"the IPv6 address is not cut in the middle:\n{screen}")
    check(any(line.startswith("10.250.5.20      Office Pri") for line in lines), f"the printer's name has no room:\n{screen}")
    check(lines[-2:] == ["17 devices on lab30aa6a (10.250.5.0/24),", lines[-1]] and
          re.fullmatch(r"scanned in \d+\.\d s", lines[-1]), f"the summary at 40 columns: {lines[-2:]}")
    check(all(width(line) <= 40 for line in lines), "a line wider than the terminal")

    print("== the tool beside the view, without the setting")
    d = folder("beside")
    shutil.copy(VIEW, os.path.join(d, "veltrane_devices"))
    replaying(d)
    os.rename(os.path.join(d, "fake_tool"), os.path.join(d, "veltrane_local_devices"))
    env = {k: v for k, v in os.environ.items() if k not in ("VELTRANE_LOCAL_DEVICES", "COLUMNS")}
    r = subprocess.run([os.path.join(d, "veltrane_devices")], capture_output=True, text=True, env=env, timeout=30)
    check(r.returncode == 0 and len(titles(r.stdout)) == 2, f"status {r.returncode}: {r.stderr!r}")
    r = run(os.path.join(tmp, "no-such-tool"))
    check(r.returncode == 1 and "cannot run" in r.stderr, f"a missing tool: {r.returncode}: {r.stderr!r}")

    print("== the view's own command line: usage, typos, names no interface can have")
    d = folder("usage")
    tool = replaying(d)
    refusals = [
        (["list"], 'no command "list"'),
        (["sacn"], 'no command "sacn"; did you mean scan?'),
        (["wacth", "eth0"], "did you mean watch?"),
        (["--verison"], "did you mean --version?"),
        (["scan", "eth0:1"], '"eth0:1" cannot name an interface'),
        (["scan", "br lan"], '"br lan" cannot name an interface'),
        (["scan", "a-name-of-16-byt"], "cannot name an interface"),
        (["scan", ""], '"" cannot name an interface'),
        (["scan", "eth0", "eth1"], "scan takes at most one interface"),
        (["info", "eth0"], "info takes no arguments"),
        (["check-services", "eth0", "10.0.0.2"], "check-services takes an interface, an address and a hardware"),
    ]
    for args, said in refusals:
        r = run(tool, args)
        check(r.returncode == 2 and said in r.stderr and "usage:" in r.stderr, f"{args}: {r.returncode} {r.stderr!r}")
    check(not os.path.exists(os.path.join(d, "args")), "the tool ran for a command line the view refused")
    r = run(tool, ["--help"])
    check(r.returncode == 0 and r.stdout.startswith("usage:") and "check-services" in r.stdout, f"--help: {r.stdout!r}")
    r = run(tool, ["--version"])
    check(r.returncode == 0 and re.fullmatch(r"veltrane_devices \d+\.\d+\.\d+\n", r.stdout), f"--version: {r.stdout!r}")

sys.exit(1 if failures else 0)
