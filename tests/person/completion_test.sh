#!/usr/bin/env bash
# The bash completions of veltrane_local_devices, veltrane_devices and
# veltrane_codesign, called as bash calls them, against a stand-in tool whose
# "info" lists interfaces with every kind of name Linux allows.
#
#   completion_test.sh TOOL_COMPLETION VIEW_COMPLETION CODESIGN_COMPLETION
set -euo pipefail
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
cat > "$folder/veltrane_local_devices" <<'TOOL'
#!/bin/sh
[ "$1" = info ] || exit 1
echo '{"interfaces":[{"id":"WAN","name":"Virtual Ethernet","network":"203.0.113.0\/24"},{"id":"br-lan","name":"Bridge \"id\":\"x\"","network":"IPv6"},{"id":"eth0","name":"Ethernet","network":"10.0.0.0\/24"},{"id":"eth0.100","name":"VLAN","network":"IPv6"},{"id":"veth_a@b","name":"Virtual Ethernet","network":"IPv6"},{"id":"a$(touch x)","name":"Virtual Ethernet","network":"IPv6"},{"id":"q\"x","name":"Virtual Ethernet","network":"IPv6"},{"id":"wlp2s0","name":"Wi-Fi","network":"192.168.1.0\/24"}],"vendorInfo":{"count":0}}'
TOOL
chmod +x "$folder/veltrane_local_devices"
printf '#!/bin/sh\nexit 0\n' > "$folder/veltrane_devices"
chmod +x "$folder/veltrane_devices"
touch "$folder/release-key.pem" "$folder/helper"
source "$1"
source "$2"
source "$3"
unset VELTRANE_LOCAL_DEVICES

failures=0
# expect FUNCTION "<words typed, the last one being completed>" "<offered words>"
expect() {
  read -r -a COMP_WORDS <<< "$2"
  [[ "$2" == *" " ]] && COMP_WORDS+=("")
  case "${COMP_WORDS[0]}" in tool) COMP_WORDS[0]="$folder/veltrane_local_devices" ;; view) COMP_WORDS[0]="$folder/veltrane_devices" ;; esac
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  (cd "$folder" && { "$1" || true; } && printf '%s\n' "${COMPREPLY[*]}") > "$folder/offered"
  local offered
  offered="$(cat "$folder/offered")"
  if [ "$offered" != "$3" ]; then
    echo "$1 \"$2\": offered \"$offered\", expected \"$3\"" >&2
    failures=$((failures + 1))
  fi
}

every='WAN br-lan eth0 eth0.100 veth_a@b a\$\(touch\ x\) wlp2s0'
for program in tool view; do
  function="_veltrane_local_devices"
  [ "$program" = view ] && function="_veltrane_devices"
  expect "$function" "$program scan " "auto $every"
  expect "$function" "$program watch " "auto $every"
  expect "$function" "$program check-services " "$every"
  expect "$function" "$program scan br" "br-lan"
  expect "$function" "$program scan W" "WAN"
  expect "$function" "$program watch eth0" "eth0 eth0.100"
  expect "$function" "$program watch eth0." "eth0.100"
  expect "$function" "$program check-services w" "wlp2s0"
  expect "$function" "$program check-services eth0 " ""
  expect "$function" "$program info " ""
  expect "$function" "$program sc" "scan"
done
expect _veltrane_local_devices "tool " "info vendor-info vendor-update scan watch check-services"
expect _veltrane_local_devices "tool vendor-" "vendor-info vendor-update"
expect _veltrane_devices "view " "scan watch info vendor-info check-services --help --version"
expect _veltrane_devices "view --" "--help --version"
# The view finds its tool by the setting first.
VELTRANE_LOCAL_DEVICES=/bin/false expect _veltrane_devices "view scan " "auto"

expect _veltrane_codesign "veltrane_codesign " "generate-key team sign verify --version"
expect _veltrane_codesign "veltrane_codesign sign rel" "release-key.pem"
expect _veltrane_codesign "veltrane_codesign sign release-key.pem " "com.orvellum.Veltrane.PrivilegedHelper com.orvellum.Veltrane"
expect _veltrane_codesign "veltrane_codesign sign release-key.pem com.orvellum.Veltrane he" "helper"
expect _veltrane_codesign "veltrane_codesign verify h" "helper"
expect _veltrane_codesign "veltrane_codesign team release-key.pem " ""

# No interface name was run as a command.
[ ! -e "$folder/x" ] || { echo "an interface name was run as a command" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]
