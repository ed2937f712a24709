#!/bin/sh
# Probing rounds through the machine's responder, inside a lab of their own:
# the scanner runs a responder on a private system bus (its own mount
# namespace gives it an empty /run). Prints probe_round_bench's lines, then
# what a 0.5 s browse finds once the responder holds what the link announced,
# next to a 2.5 s one. Words after RUNS:
#   flood    in the flood lab, with the hostile host's multicast DNS flood held
#            back (it keeps a responder too busy to be chosen)
#   stopped  the responder stopped with SIGSTOP once it runs
#   discovery/probe/probe_round_responder_bench.sh BUILD_DIR [RUNS] [flood] [stopped]
# BUILD_DIR is a Release build with benchmarks; needs root (exit 77 otherwise).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: probe_round_responder_bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
flood=
stopped=0
for word in "${3:-}" "${4:-}"; do
  case $word in
    flood) flood=--flood ;;
    stopped) stopped=1 ;;
  esac
done
bench="$build/discovery/probe/probe_round_bench"
[ -x "$bench" ] || { echo "no $bench; build with -DVELTRANE_BENCHMARKS=ON" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for the lab; skipped" >&2; exit 77; }

state="$build/probe-round-responder-bench-lab"
lab="$root/tests/lab/lab.py"
"$lab" up $flood --replace --ttl 600 --state "$state" >/dev/null
trap '"$lab" down --state "$state" >/dev/null 2>&1 || true' EXIT INT TERM
if [ -n "$flood" ]; then
  "$lab" exec --state "$state" hostile -- sh -c 'kill -USR1 "$(cat /run/flood.pid)"'
fi

# Runs inside the scanner namespace: $1 the benchmark, $2 the number of runs,
# $3 1 to stop the responder first.
inside='set -eu
dir=$(mktemp -d /tmp/veltrane-responder-bench-XXXXXX)
# The responder goes before its bus: one that loses its bus first may spin
# instead of ending.
stop() {
  kill -CONT "$1" 2>/dev/null || true; kill "$1" 2>/dev/null || true
  i=0; while kill -0 "$1" 2>/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i+1)); done
  kill -KILL "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true
}
cleanup() { [ -n "$responder" ] && stop "$responder"; stop "$bus"; rm -rf "$dir"; }
cat >"$dir/bus.conf" <<CONF
<busconfig><type>system</type><listen>unix:path=$dir/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_type="signal"/><allow send_requested_reply="true" send_type="method_return"/>
<allow send_requested_reply="true" send_type="error"/><allow receive_type="method_call"/>
<allow receive_type="method_return"/><allow receive_type="error"/><allow receive_type="signal"/>
</policy></busconfig>
CONF
printf "[server]\nhost-name=veltrane-scanner\nallow-interfaces=%s\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n" \
  "$VELTRANE_LAB_INTERFACE" >"$dir/responder.conf"
dbus-daemon --config-file="$dir/bus.conf" --nofork & bus=$!
responder=
trap cleanup EXIT
i=0; while [ ! -S "$dir/bus" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
unshare --mount --propagation private sh -c "mount -t tmpfs veltrane-responder-run /run && mkdir /run/avahi-daemon && exec avahi-daemon -f $dir/responder.conf --no-drop-root --no-chroot --no-rlimits" \
  >"$dir/responder.log" 2>&1 & responder=$!
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q "int32 2"; do
  i=$((i+1)); [ $i -lt 100 ] || { cat "$dir/responder.log" >&2; exit 1; }; sleep 0.1
done
[ "$3" = 1 ] && kill -STOP "$responder"
wrapper="import resource, subprocess, sys
cpu = lambda u: u.ru_utime + u.ru_stime
before = cpu(resource.getrusage(resource.RUSAGE_CHILDREN))
subprocess.run(sys.argv[1:], check=True)
after = cpu(resource.getrusage(resource.RUSAGE_CHILDREN))
print(\"  process_cpu_ms=%.1f\" % ((after - before) * 1000))"
n=0; while [ $n -lt "$2" ]; do python3 -c "$wrapper" "$1"; n=$((n+1)); done
"$1" browse 0.5
"$1" browse 2.5'
"$lab" run --state "$state" -- sh -c "$inside" responder-bench "$bench" "$runs" "$stopped"
