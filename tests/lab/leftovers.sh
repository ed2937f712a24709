# Sourced by the lab's own tests: records what one lab consists of while it is
# up, and later lists whatever of it is still there.

# lab_record STATE_DIR: remembers the lab's run id, processes and network namespaces.
lab_record() {
  LAB_STATE="$1"
  LAB_RECORD="$(/usr/bin/python3 -c '
import json, os, sys
s = json.load(open(sys.argv[1]))
root = "/proc/%d" % s["supervisor"]
paths = [root + "/ns/net"] + ["%s/root/proc/%d/ns/net" % (root, p) for p in s["namespaces"].values()]
print(json.dumps({"runId": s["runId"], "pids": [s["supervisor"], s["outer"]],
                  "netns": [os.stat(p).st_ino for p in paths]}))' "$LAB_STATE/state.json")"
  LAB_RUN_ID="$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["runId"])' "$LAB_RECORD")"
}

# lab_leftovers: one line per process, namespace, mount or file of the lab still
# present (processes named after the run or its state folder included). With
# LAB_CHECK_FILES=0 the state folder's files are not looked at.
lab_leftovers() {
  /usr/bin/python3 - "${LAB_RECORD:-{\}}" "$LAB_STATE" "${LAB_CHECK_FILES:-1}" <<'PY'
import glob, json, os, sys
record, state, check_files = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
run_id = record.get("runId")
netns = set(record.get("netns", []))
for pid in record.get("pids", []):
    try:
        if "\nState:\tZ" not in open(f"/proc/{pid}/status").read():
            print(f"process {pid}")
    except OSError:
        pass
for p in glob.glob("/proc/[0-9]*"):
    try:
        args = open(p + "/cmdline", "rb").read().split(b"\0")
        if (run_id and b"--run-id" in args and run_id.encode() in args) or \
                (b"--state" in args and state.encode() in args):
            print(f"process {p[6:]}")
        ino = os.stat(p + "/ns/net").st_ino
        if ino in netns:
            print(f"network namespace {ino} held by {p[6:]}")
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
