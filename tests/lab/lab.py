#!/usr/bin/python3
"""Brings the lab network up and down, and runs commands inside it.

  lab.py up   [--state DIR] [--ttl S] [--subnet 10.a.b.0/24] [--prefix6 fd../64] [--flood]
  lab.py run  [--state DIR] -- COMMAND...   (in the scanner namespace, with the lab marker)
  lab.py exec [--state DIR] HOST -- COMMAND...   (in a host's namespaces; "switch" too)
  lab.py down [--state DIR]
  lab.py status | logs [--state DIR]

DIR defaults to $VELTRANE_LAB_STATE. Exit status 77 means "skipped": not root, or
no lab is up.
"""

import argparse
import ipaddress
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, HERE)
import topology  # noqa: E402

PYTHON = "/usr/bin/python3"
SKIP = 77
UP_TIMEOUT = 60.0
FILES = ("state.json", "lab.json", "lab.env", "supervisor.log")
TOOLS = ("ip", "ss", "nft", "nsenter", "unshare", "setpriv", "sysctl", "mount",
         "avahi-daemon", "wsdd", "minidlnad", "miniupnpd", PYTHON)


def fail(message, status=1):
    print(f"lab: {message}", file=sys.stderr)
    sys.exit(status)


def need_root():
    if os.geteuid() != 0:
        fail("the lab needs root (network namespaces); skipped", SKIP)


def state_dir(args):
    d = args.state or os.environ.get("VELTRANE_LAB_STATE")
    if not d:
        fail("no lab state folder: pass --state DIR or set VELTRANE_LAB_STATE")
    return os.path.abspath(d)


def start_time(pid):
    """The kernel's start time of a process, which tells a reused pid apart."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    if fields[0] == "Z":
        return None
    return int(fields[19])


def load_state(d):
    try:
        with open(os.path.join(d, "state.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def alive(state):
    return start_time(state["supervisor"]) == state["supervisorStart"]


def running_state(args):
    """The state of a lab that is up, or a skip when there is none."""
    need_root()
    d = state_dir(args)
    state = load_state(d)
    if state is None:
        fail(f"no lab is up in {d}; skipped", SKIP)
    if not alive(state):
        fail(f"the lab in {d} is no longer running (see {d}/supervisor.log)")
    return d, state


def ns_path(state, host, kind):
    if host == "switch":
        return f"/proc/{state['supervisor']}/ns/{kind}"
    pid = state["namespaces"].get(host)
    if pid is None:
        fail(f"no host {host!r} in the lab")
    # The holder's pid is one of the lab's own PID namespace, so it is looked up
    # through the supervisor's view of /proc.
    return f"/proc/{state['supervisor']}/root/proc/{pid}/ns/{kind}"


def networks_in_use():
    """Every IPv4 network this machine already knows, read from its tables (no traffic)."""
    taken = []
    for cmd in (["ip", "-j", "-4", "addr"], ["ip", "-j", "-4", "route", "show", "table", "all"]):
        out = subprocess.run(cmd, capture_output=True, text=True).stdout or "[]"
        for entry in json.loads(out):
            for a in entry.get("addr_info", []):
                taken.append(ipaddress.IPv4Network(f"{a['local']}/{a['prefixlen']}", strict=False))
            dst = entry.get("dst")
            if dst and dst != "default":
                try:
                    taken.append(ipaddress.IPv4Network(dst, strict=False))
                except ValueError:
                    pass
    return [t for t in taken if not t.is_loopback]


def env_lines(desc, state, d):
    values = {
        "VELTRANE_LAB": desc["runId"],
        "VELTRANE_LAB_INTERFACE": desc["interface"],
        "VELTRANE_LAB_SUBNET": desc["subnet"],
        "VELTRANE_LAB_ADDRESS": desc["address"],
        "VELTRANE_LAB_ADDRESS6": desc["address6"],
        "VELTRANE_LAB_PREFIX6": desc["prefix6"],
        "VELTRANE_LAB_LINK_LOCAL": desc["linkLocal"],
        "VELTRANE_LAB_HARDWARE": desc["hardware"],
        "VELTRANE_LAB_ROUTER": desc["router"],
        "VELTRANE_LAB_ROUTER6": desc["router6"],
        "VELTRANE_LAB_NETNS": str(state["scannerNetns"]),
        "VELTRANE_LAB_OUTER_NETNS": str(state["outerNetns"]),
        "VELTRANE_LAB_FILE": os.path.join(d, "lab.json"),
        "VELTRANE_LAB_ENV": os.path.join(d, "lab.env"),
        "VELTRANE_LAB_STATE": d,
        "VELTRANE_LAB_CTL": os.path.join(HERE, "lab.py"),
        "VELTRANE_LAB_GUARD": os.path.join(HERE, "lab_guard.sh"),
        "VELTRANE_LAB_HOSTS": " ".join(h["name"] for h in desc["hosts"]),
    }
    for h in desc["hosts"]:
        key = h["name"].upper()
        values[f"VELTRANE_LAB_{key}_IPV4"] = h["ipv4"]
        values[f"VELTRANE_LAB_{key}_IPV6"] = h["ipv6"]
        values[f"VELTRANE_LAB_{key}_LINK_LOCAL"] = h["linkLocal"]
        values[f"VELTRANE_LAB_{key}_HARDWARE"] = h["hardware"]
    return values


def cmd_up(args):
    need_root()
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        fail("missing tools: " + " ".join(missing) + " (scripts/setup installs them)")
    d = state_dir(args)
    os.makedirs(d, exist_ok=True)
    old = load_state(d)
    if old is not None:
        if alive(old) and not args.replace:
            fail(f"a lab is already up in {d} (run {old['runId']})")
        stop(old["supervisor"], old["supervisorStart"])
        stop(old["outer"], old["outerStart"], timeout=5.0)
        remove_files(d)
    try:
        plan = topology.random_plan(networks_in_use(), args.subnet, args.prefix6, args.flood)
    except (ValueError, RuntimeError) as e:
        fail(str(e))
    started = time.monotonic()
    log = open(os.path.join(d, "supervisor.log"), "w")
    ready_r, ready_w = os.pipe()
    # unshare forks the supervisor as process 1 of the new PID namespace and
    # sends it SIGTERM should unshare itself be killed.
    cmd = ["unshare", "--pid", "--fork", "--mount-proc", "--mount", "--propagation", "private",
           "--net", "--uts", "--kill-child=SIGTERM", "--",
           PYTHON, os.path.join(HERE, "supervisor.py"), "--run-id", plan.run_id,
           "--subnet", str(plan.subnet), "--other-subnet", str(plan.other_subnet),
           "--prefix6", str(plan.prefix6), "--ttl", str(args.ttl), "--ready-fd", str(ready_w),
           "--state", d] + (["--flood"] if args.flood else [])
    outer = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             pass_fds=(ready_w,), start_new_session=True)
    os.close(ready_w)

    def abandon(signum=None, _frame=None):
        # unshare ignores SIGTERM while it waits; the supervisor under it does not.
        child = child_of(outer.pid)
        if child is not None:
            stop(child, None)
        stop(outer.pid, None, timeout=5.0)
        why = "bring-up interrupted" if signum else "bring-up failed:\n" + tail(d)
        remove_files(d)
        fail(why)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, abandon)
    data = b""
    deadline = time.monotonic() + UP_TIMEOUT
    while time.monotonic() < deadline:
        r, _, _ = select.select([ready_r], [], [], 0.2)
        if r:
            chunk = os.read(ready_r, 65536)
            data += chunk
            # One line; unshare keeps its copy of the pipe open, so no end of file comes.
            if not chunk or data.endswith(b"\n"):
                break
    os.close(ready_r)
    if not data:
        abandon()
    ready = json.loads(data)
    supervisor = child_of(outer.pid)
    if supervisor is None:
        abandon()
    state = {
        "runId": plan.run_id,
        "outer": outer.pid, "outerStart": start_time(outer.pid),
        "supervisor": supervisor, "supervisorStart": start_time(supervisor),
        "namespaces": ready["namespaces"],
        "outerNetns": os.stat("/proc/self/ns/net").st_ino,
    }
    state["scannerNetns"] = os.stat(ns_path(state, "scanner", "net")).st_ino
    desc = ready["description"]
    write(d, "lab.json", json.dumps(desc, indent=2, ensure_ascii=False) + "\n")
    write(d, "lab.env", "".join(f"{k}={shell_quote(v)}\n"
                                for k, v in env_lines(desc, state, d).items()))
    write(d, "state.json", json.dumps(state, indent=2) + "\n")
    print(f"lab {plan.run_id} up in {time.monotonic() - started:.2f} s: {desc['subnet']} "
          f"{desc['prefix6']}, scanner {desc['interface']} {desc['address']}")


def child_of(pid):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except OSError:
            return None
        time.sleep(0.01)
    return None


def write(d, name, text):
    tmp = os.path.join(d, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, os.path.join(d, name))


def shell_quote(v):
    return "'" + str(v).replace("'", "'\\''") + "'"


def tail(d, lines=40):
    try:
        with open(os.path.join(d, "supervisor.log"), errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def remove_files(d):
    for name in FILES:
        for path in (os.path.join(d, name), os.path.join(d, name + ".tmp")):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


def stop(pid, expected_start, timeout=15.0):
    """Ends one of our processes by pid, TERM first, KILL when it lingers."""
    if start_time(pid) is None or (expected_start is not None and start_time(pid) != expected_start):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while start_time(pid) is not None:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            deadline += 5
        time.sleep(0.01)


def cmd_down(args):
    need_root()
    d = state_dir(args)
    state = load_state(d)
    if state is None:
        print(f"lab: nothing to tear down in {d}")
        return
    started = time.monotonic()
    # The supervisor tears the lab down on SIGTERM; killing it outright would
    # still end every process of the lab with it.
    stop(state["supervisor"], state["supervisorStart"])
    stop(state["outer"], state["outerStart"], timeout=5.0)
    remove_files(d)
    print(f"lab {state['runId']} down in {time.monotonic() - started:.2f} s")


def lab_env(d, state):
    with open(os.path.join(d, "lab.json")) as f:
        desc = json.load(f)
    env = dict(os.environ)
    env.update(env_lines(desc, state, d))
    return env


def cmd_run(args):
    d, state = running_state(args)
    command = strip_dashes(args.command)
    # The scanner gets a mount namespace of its own with its own sysfs, as
    # `ip netns exec` does, so /sys/class/net describes the lab's interface.
    argv = ["nsenter", f"--net={ns_path(state, 'scanner', 'net')}", "--",
            "unshare", "--mount", "--propagation", "private", "--",
            "sh", "-c", 'mount -t sysfs lab-sys /sys && exec "$@"', "lab-run"] + command
    os.execvpe(argv[0], argv, lab_env(d, state))


def cmd_exec(args):
    d, state = running_state(args)
    command = strip_dashes(args.command)
    # The lab's PID namespace too, so /proc in the host's mounts describes the command.
    kinds = ["net", "uts", "mnt", "pid"]
    argv = ["nsenter"] + [f"--{'mount' if k == 'mnt' else k}={ns_path(state, args.host, k)}"
                          for k in kinds] + ["--"] + command
    os.execvpe(argv[0], argv, lab_env(d, state))


def strip_dashes(command):
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        fail("no command given")
    return command


def cmd_status(args):
    d = state_dir(args)
    state = load_state(d)
    if state is None:
        print(f"no lab in {d}")
        return
    print(f"lab {state['runId']}: {'up' if alive(state) else 'not running'}, "
          f"supervisor pid {state['supervisor']}")
    with open(os.path.join(d, "lab.json")) as f:
        desc = json.load(f)
    for h in desc["hosts"]:
        print(f"  {h['name']:<12} {h['ipv4']:<15} {h['hardware']}  {', '.join(h['peers'])}")


def cmd_logs(args):
    d, state = running_state(args)
    logdir = f"/proc/{state['supervisor']}/root/run/lab/log"
    for name in sorted(os.listdir(logdir)):
        print(f"==> {name} <==")
        with open(os.path.join(logdir, name), errors="replace") as f:
            print(f.read())


def main():
    ap = argparse.ArgumentParser(prog="lab.py")
    sub = ap.add_subparsers(dest="what", required=True)
    up = sub.add_parser("up")
    up.add_argument("--ttl", type=float, default=3600.0)
    up.add_argument("--subnet")
    up.add_argument("--prefix6")
    up.add_argument("--replace", action="store_true", help="tear down a lab already up there")
    up.add_argument("--flood", action="store_true",
                    help="add the hostile host, which floods every probe round (flood.py)")
    run = sub.add_parser("run")
    run.add_argument("command", nargs=argparse.REMAINDER)
    ex = sub.add_parser("exec")
    ex.add_argument("host")
    ex.add_argument("command", nargs=argparse.REMAINDER)
    for name in ("down", "status", "logs"):
        sub.add_parser(name)
    for p in sub.choices.values():
        p.add_argument("--state")
    args = ap.parse_args()
    {"up": cmd_up, "down": cmd_down, "run": cmd_run, "exec": cmd_exec,
     "status": cmd_status, "logs": cmd_logs}[args.what](args)


if __name__ == "__main__":
    main()
