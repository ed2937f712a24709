#!/usr/bin/env bash
# Runs vendor_origin_download_test inside private network and mount
# namespaces made here: only loopback exists there (with fd00::1 added), and
# every host name of the table of origins leads to 127.0.0.1.
#
# usage: vendor_origin_download_test.sh TEST CASES   (exit 77: cannot isolate, skipped)
set -euo pipefail

test=$1 cases=$2

if [ "${VELTRANE_ORIGIN_DOWNLOAD_ISOLATED:-}" != 1 ]; then
  unshare --net --mount true 2>/dev/null || { echo "skipped: needs network and mount namespaces"; exit 77; }
  exec unshare --net --mount env VELTRANE_ORIGIN_DOWNLOAD_ISOLATED=1 "$0" "$@"
fi

# Refuse to run anywhere but in a namespace of our own with loopback alone.
if [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ] ||
   [ "$(ip -o link show | wc -l)" -ne 1 ]; then
  echo "not isolated: refusing to serve or download" >&2
  exit 1
fi
ip link set lo up
ip -6 addr add fd00::1/128 dev lo nodad

hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
{
  echo "127.0.0.1 localhost"
  sed -n 's|^usable https://\([^/:[]*\).*|127.0.0.1 \1|p' "$cases" | sort -u
} > "$hosts"
mount --bind "$hosts" /etc/hosts
"$test"
