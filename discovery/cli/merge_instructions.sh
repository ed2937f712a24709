#!/usr/bin/env bash
# Instructions of one 512-device merge under callgrind: the first merge on a
# link, and one merge into the devices of the pass before.
#   discovery/cli/merge_instructions.sh build/release
set -euo pipefail
bench="$1/discovery/cli/merge_bench"

instructions() {  # benchmark filter → instructions inside merge()
  local out
  out="$(mktemp)"
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='veltrane::merge(*' \
    "$bench" --benchmark_filter="^$1\$" --benchmark_min_time=0.001 >/dev/null 2>&1
  callgrind_annotate "$out" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
  rm -f "$out"
}

first="$(instructions BM_Merge512)"
both="$(instructions BM_Merge512Tracked)"
printf 'first merge    %12d instructions\n' "$first"
printf 'tracked merge  %12d instructions\n' "$((both - first))"
