#!/usr/bin/env bash
# The bash completion against a stand-in tool whose "info" lists interfaces
# that the selector of scan and watch accepts and refuses.
set -euo pipefail
completion="$1"
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
cat > "$folder/veltrane_local_devices" <<'TOOL'
#!/bin/sh
[ "$1" = info ] || exit 1
echo '{"interfaces":[{"id":"eth0","name":"Ethernet","network":"10.0.0.0/24"},{"id":"br-lan","name":"Bridge \"id\":\"x\"","network":"IPv6"},{"id":"wlp2s0","name":"Wi-Fi","network":"192.168.1.0/24"},{"id":"enx00e04c680001x","name":"USB","network":"IPv6"}],"vendorInfo":{"count":0}}'
TOOL
chmod +x "$folder/veltrane_local_devices"
source "$completion"

failures=0
# expect "<words typed, the last one being completed>" "<offered words>"
expect() {
  read -r -a COMP_WORDS <<< "$1"
  [[ "$1" == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]="$folder/veltrane_local_devices"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _veltrane_local_devices
  local offered="${COMPREPLY[*]}"
  if [ "$offered" != "$2" ]; then
    echo "\"$1\": offered \"$offered\", expected \"$2\"" >&2
    failures=$((failures + 1))
  fi
}

expect "tool " "info vendor-info vendor-update scan watch check-services"
expect "tool vendor-" "vendor-info vendor-update"
expect "tool sc" "scan"
expect "tool scan " "auto eth0 wlp2s0"
expect "tool watch w" "wlp2s0"
expect "tool check-services " "eth0 br-lan wlp2s0 enx00e04c680001x"
expect "tool check-services eth0 " ""
expect "tool info " ""
[ "$failures" -eq 0 ]
