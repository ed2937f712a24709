# Sourced by the lab's own tests: records what one lab consists of while it is
# up, and later lists whatever of it is still there.

# lab_record STATE_DIR: remembers the lab's run id and every process in its
# namespaces, each by pid and start time: namespace inode numbers are reused
# by the kernel once freed, so after teardown they could name another test's
# lab, while a pid with the same start time is the same process. Called while
# the lab is up, again just before teardown to include late comers.
lab_record() {
  LAB_STATE="$1"
  LAB_RECORD="$(/usr/bin/python3 - "$LAB_STATE/state.json" "${LAB_RECORD:-{\}}" <<'PY'
import glob, json, os, sys
s = json.load(open(sys.argv[1]))
previous = json.loads(sys.argv[2])
root = "/proc/%d" % s["supervisor"]
# While the lab is up its namespaces are alive, so their inodes are its own.
netns = {os.stat(root + "/ns/net").st_ino}
netns |= {os.stat("%s/root/proc/%d/ns/net" % (root, p)).st_ino for p in s["namespaces"].values()}
pidns = os.stat(root + "/ns/pid").st_ino

def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[19])

processes = {(s["supervisor"], s["supervisorStart"]), (s["outer"], s["outerStart"])}
if previous.get("runId") == s["runId"]:
    processes |= {tuple(p) for p in previous["processes"]}
for p in glob.glob("/proc/[0-9]*"):
    try:
        if os.stat(p + "/ns/pid").st_ino == pidns or os.stat(p + "/ns/net").st_ino in netns:
            processes.add((int(p[6:]), start_time(p[6:])))
    except (OSError, ValueError, IndexError):
        pass
print(json.dumps({"runId": s["runId"], "processes": sorted(processes)}))
PY
)"
  LAB_RUN_ID="$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["runId"])' "$LAB_RECORD")"
}

# lab_leftovers: one line per process, mount or file of the lab still present:
# recorded processes still running (same pid and start time), processes named
# after the run or its state folder, lab mounts, files. With LAB_CHECK_FILES=0
# the state folder's files are not looked at.
lab_leftovers() {
  /usr/bin/python3 - "${LAB_RECORD:-{\}}" "$LAB_STATE" "${LAB_CHECK_FILES:-1}" <<'PY'
import glob, json, os, sys
record, state, check_files = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
run_id = record.get("runId")

def running_since(pid):
    """The start time of a live process, None for a zombie or no process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return None if fields[0] == "Z" else int(fields[19])

for pid, start in record.get("processes", []):
    if running_since(pid) == start:
        try:
            name = open(f"/proc/{pid}/comm").read().strip()
        except OSError:
            name = "?"
        print(f"process {pid} ({name})")
for p in glob.glob("/proc/[0-9]*"):
    try:
        args = open(p + "/cmdline", "rb").read().split(b"\0")
        if (run_id and b"--run-id" in args and run_id.encode() in args) or \
                (b"--state" in args and state.encode() in args):
            print(f"process {p[6:]}")
    except OSError:
        pass
if any(f" lab-{k} " in line for line in open("/proc/self/mountinfo") for k in ("run", "tmp", "sys")):
    print("a lab mount")
if check_files and os.path.isdir(state) and os.listdir(state):
    print(f"files in {state}: {' '.join(sorted(os.listdir(state)))}")
if run_id:
    for top in ("/tmp", "/run", "/dev/shm"):
        for path in glob.glob(f"{top}/*{run_id}*") + glob.glob(f"{top}/*/*{run_id}*"):
            print(f"file {path}")
PY
}

# lab_wait_gone SECONDS: waits for the lab to vanish; prints the leftovers and
# fails when it does not.
lab_wait_gone() {
  local deadline=$(( $(date +%s) + $1 )) left
  while :; do
    left="$(lab_leftovers)"
    [ -z "$left" ] && return 0
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "$left" | sed 's/^/left behind: /'
      return 1
    fi
    sleep 0.2
  done
}

# lab_machine_snapshot: what the peers would touch on this machine if they were
# not confined (their default runtime, state and configuration paths, the host
# name, the resolver file), to compare before and after a lab.
lab_machine_snapshot() {
  hostname
  sha256sum /etc/resolv.conf /etc/hostname 2>/dev/null || true
  ls -la --time-style=+%s /run/avahi-daemon /run/minidlna /run/miniupnpd.pid /run/wsdd \
    /etc/avahi/services /var/lib/minidlna /var/cache/minidlna /var/lib/miniupnpd 2>&1 || true
}
