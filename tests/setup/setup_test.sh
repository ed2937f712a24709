#!/bin/bash
# The set-up's package installation (scripts/common.sh) against a fake apt-get
# and dpkg, in a private mount namespace where the machine's own policy-rc.d and
# boot links are read-only: afterwards no policy-rc.d of ours and no lab peer
# enabled at boot is left, and what was there before is untouched.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
common="$here/../../scripts/common.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "setup: needs root and unshare for a private mount namespace; skipped"
  exit 77
fi
if [ -z "${SETUP_TEST_INSIDE:-}" ]; then
  machine() { sha256sum /usr/sbin/policy-rc.d 2>/dev/null; find /etc/systemd/system /etc/rc?.d -printf '%p %l\n' 2>/dev/null | sort; }
  before="$(machine)"
  status=0
  SETUP_TEST_INSIDE=1 unshare --mount --propagation private -- "$0" "$@" || status=$?
  if [ "$(machine)" != "$before" ]; then
    echo "FAIL the machine's own policy-rc.d or boot links changed"
    exit 1
  fi
  exit "$status"
fi

# Inside: the machine's own files cannot change, whatever the script does.
for path in /usr/sbin/policy-rc.d /etc/systemd/system /etc/rc2.d; do
  if [ -e "$path" ]; then mount --bind "$path" "$path" && mount -o remount,bind,ro "$path"; fi
done

work="$(mktemp -d /tmp/veltrane-setup-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$here/fake_apt_get" "$work/bin/apt-get"
ln -s "$here/fake_dpkg" "$work/bin/dpkg"

failures=0
fail() { echo "FAIL [$case_name] $*"; failures=$((failures + 1)); }

# run_case NAME MISSING APT_STATUS PREPARE [LIST]: a fresh root, PREPARE run
# in it, then ensure_packages (of LIST).
run_case() {
  case_name="$1"
  local root="$work/$1"
  mkdir -p "$root/usr/sbin" "$root/etc/systemd/system"
  (cd "$root" && eval "$4")
  out_status=0
  out="$(cd "$root" && PATH="$work/bin:$PATH" VELTRANE_SETUP_ROOT="$root" FAKE_MISSING="$2" \
         FAKE_APT_STATUS="$3" bash -c 'set -euo pipefail; source "$1"; ensure_packages ${2:+"$2"}' sh "$common" \
         "${5:-}" 2>&1)" || out_status=$?
  ROOT_DIR="$root"
}
peer_links() {
  find "$ROOT_DIR/etc" -type l \( -path '*/systemd/system/*' -o -name 'S[0-9][0-9]*' \) \
    -lname '*avahi*' -o -lname '*minidlna*' -o -lname '*wsdd*' -o -lname '*miniupnpd*' 2>/dev/null \
    | grep -v '/K[0-9][0-9]' | sed "s|^$ROOT_DIR||" | sort || true
}
expect_no_policy() {
  [ ! -e "$ROOT_DIR/usr/sbin/policy-rc.d" ] || fail "policy-rc.d left behind"
}
expect_refused_during_install() {
  grep -qx "policy-rc.d says 101" "$ROOT_DIR/apt.log" || fail "services were not refused during the installation: $(cat "$ROOT_DIR/apt.log")"
}

peers="avahi-daemon minidlna wsdd miniupnpd"

echo "== a machine without policy-rc.d"
run_case fresh "$peers cmake" 0 ""
[ "$out_status" = 0 ] || fail "status $out_status: $out"
[ -n "${SETUP_TEST_VERBOSE:-}" ] && echo "$out"
expect_no_policy
expect_refused_during_install
[ -z "$(peer_links)" ] || fail "peers enabled at boot: $(peer_links | tr '\n' ' ')"
[ -L "$ROOT_DIR/etc/systemd/system/timers.target.wants/unrelated.timer" ] || fail "a link of another package was removed"
[ -L "$ROOT_DIR/etc/rc2.d/K01minidlna" ] || fail "the SysV start link did not become a stop link"
grep -q "libfake-dependency0" <<< "$out" || fail "the dependencies were not listed before installing: $out"
install_line="$(grep -n 'apt-get install -y' "$ROOT_DIR/apt.log" | cut -d: -f1 || true)"
simulate_line="$(grep -n 'apt-get install -s' "$ROOT_DIR/apt.log" | cut -d: -f1 || true)"
[ -n "$simulate_line" ] && [ "$simulate_line" -lt "$install_line" ] || fail "the list came after the installation"

echo "== a policy-rc.d of the machine's own"
run_case own_policy "$peers" 0 'printf "#!/bin/sh\nexit 0\n" > usr/sbin/policy-rc.d; chmod 755 usr/sbin/policy-rc.d'
[ "$out_status" = 0 ] || fail "status $out_status: $out"
[ -n "${SETUP_TEST_VERBOSE:-}" ] && echo "$out"
[ "$(cat "$ROOT_DIR/usr/sbin/policy-rc.d")" = $'#!/bin/sh\nexit 0' ] || fail "the machine's own policy-rc.d was changed or removed"
[ -z "$(peer_links)" ] || fail "peers enabled at boot: $(peer_links | tr '\n' ' ')"

echo "== a peer the administrator had enabled already"
run_case admin_enabled "$peers" 0 \
  'mkdir -p etc/systemd/system/multi-user.target.wants && ln -s /lib/systemd/system/avahi-daemon.service etc/systemd/system/multi-user.target.wants/avahi-daemon.service'
[ "$out_status" = 0 ] || fail "status $out_status: $out"
[ -n "${SETUP_TEST_VERBOSE:-}" ] && echo "$out"
[ "$(peer_links)" = "/etc/systemd/system/multi-user.target.wants/avahi-daemon.service" ] \
  || fail "expected only the administrator's link, found: $(peer_links | tr '\n' ' ')"

echo "== an installation that fails half-way"
run_case failing "$peers" 100 ""
[ "$out_status" = 100 ] || fail "status $out_status instead of apt-get's 100"
expect_no_policy
expect_refused_during_install
[ -z "$(peer_links)" ] || fail "peers enabled at boot: $(peer_links | tr '\n' ' ')"

echo "== every package named once, however often a list names it"
case_name=lists
lists="$here/../../scripts/packages.txt $here/../../scripts/demo-packages.txt"
for list in $lists; do
  twice="$(grep -v -e '^$' -e '^#' "$list" | sort | uniq -d | xargs)"
  [ -z "$twice" ] || fail "$(basename "$list") names $twice more than once"
done
printf 'cmake\nlibcap-dev\n# a note\n\nlibcap-dev\nlibcap2-bin\nlibcap-dev\n' > "$work/twice.txt"
run_case once "libcap-dev libcap2-bin" 0 "" "$work/twice.txt"
[ "$out_status" = 0 ] || fail "status $out_status: $out"
grep -qx "Missing: libcap-dev libcap2-bin" <<< "$out" || fail "the missing packages are not named once each: $out"
grep -qx "apt-get install -y -q --no-install-recommends libcap-dev libcap2-bin" "$ROOT_DIR/apt.log" ||
  fail "apt-get was not asked for each package once: $(cat "$ROOT_DIR/apt.log")"

echo "== the demo installs only what it builds and runs"
demo="$here/../../scripts/demo-packages.txt"
while read -r pkg; do
  grep -qx -- "$pkg" "$here/../../scripts/packages.txt" || fail "$pkg of the demo is not in packages.txt"
done < <(grep -v -e '^$' -e '^#' "$demo")
run_case demo "clang libclang-rt-14-dev lintian libgtest-dev libbenchmark-dev cmake avahi-daemon" 0 "" "$demo"
[ "$out_status" = 0 ] || fail "status $out_status: $out"
grep -qx "Missing: cmake avahi-daemon" <<< "$out" || fail "the demo would install more than it needs: $out"

echo "== nothing missing"
run_case complete "" 0 ""
[ "$out_status" = 0 ] || fail "status $out_status: $out"
[ -n "${SETUP_TEST_VERBOSE:-}" ] && echo "$out"
[ ! -e "$ROOT_DIR/apt.log" ] || fail "apt-get ran: $(cat "$ROOT_DIR/apt.log")"
expect_no_policy

[ "$failures" = 0 ] || exit 1
echo "the set-up leaves no policy-rc.d and no peer enabled at boot"
