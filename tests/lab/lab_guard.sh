#!/bin/sh
# Refuses to let a packet-sending test go on unless it really runs inside a lab.
#
# Source it and call `lab_guard || exit 77`, or run it: exit 0 inside the lab,
# 77 with the reason on standard error otherwise. The checks match lab_guard.h.

lab_guard_why() {
  if [ -z "${VELTRANE_LAB:-}" ]; then
    echo "not inside the lab (VELTRANE_LAB is not set; run through tests/lab/lab.py run)"
    return
  fi
  own=$(stat -L -c %i /proc/self/ns/net 2>/dev/null) || { echo "cannot read this process's network namespace"; return; }
  if [ "$own" != "${VELTRANE_LAB_NETNS:-}" ]; then
    echo "network namespace $own is not the lab's scanner namespace ${VELTRANE_LAB_NETNS:-?}"
    return
  fi
  if [ "$own" = "${VELTRANE_LAB_OUTER_NETNS:-}" ]; then
    echo "the lab's namespace is the one it was started from"
    return
  fi
  init=$(stat -L -c %i /proc/1/ns/net 2>/dev/null) || init=""
  if [ -n "$init" ] && [ "$init" = "$own" ]; then
    echo "this is the machine's own network namespace"
    return
  fi
  if [ "${VELTRANE_LAB_INTERFACE:-}" != "lab$VELTRANE_LAB" ]; then
    echo "the lab interface is not named after the run"
    return
  fi
  if ! ip -o -4 addr show dev "${VELTRANE_LAB_INTERFACE:-?}" 2>/dev/null \
      | grep -q " inet ${VELTRANE_LAB_ADDRESS:-?}/24 "; then
    echo "interface ${VELTRANE_LAB_INTERFACE:-?} with ${VELTRANE_LAB_ADDRESS:-?} is missing"
    return
  fi
  # Every IPv4 address here must lie in the lab subnet (or on loopback), so no
  # other network is reachable from this namespace.
  prefix=${VELTRANE_LAB_SUBNET%.*}
  case "$VELTRANE_LAB_SUBNET" in
    10.*/24|172.1[6-9].*/24|172.2[0-9].*/24|172.3[01].*/24|192.168.*/24) ;;
    *) echo "lab subnet ${VELTRANE_LAB_SUBNET} is not a private /24"; return ;;
  esac
  foreign=$(ip -o -4 addr show | awk -v p="$prefix." \
    '{ split($4, a, "/"); if (index(a[1], "127.") != 1 && index(a[1], p) != 1) print a[1] }')
  if [ -n "$foreign" ]; then
    echo "address outside the lab subnet present: $foreign"
    return
  fi
}

lab_guard() {
  why=$(lab_guard_why)
  if [ -n "$why" ]; then
    echo "lab guard: $why; skipped" >&2
    return 77
  fi
  return 0
}

case "$0" in
  *lab_guard.sh) lab_guard; exit $? ;;
esac
