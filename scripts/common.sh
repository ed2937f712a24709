# Shared by the project's scripts: package installation and the two builds.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Starts the calling script again as root when it is not and sudo is there:
# the lab network and the helper's bus tests need root.
become_root() {
  if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
    exec sudo -E "$0" "$@"
  fi
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ensure_packages [LIST]: installs the packages of LIST (scripts/packages.txt
# unless told another) that are missing, each named once. Checks with dpkg
# first, so a second run is fast and needs no network. The machine is left as
# it was apart from the packages: no service starts during the installation,
# the policy-rc.d made for that goes again, and no lab peer stays enabled at boot.
# VELTRANE_SETUP_ROOT (tests only) is the folder that stands for "/".
ensure_packages() {
  local list="${1:-$ROOT/scripts/packages.txt}"
  local missing=()
  local pkg
  while read -r pkg; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done < <(grep -v -e '^$' -e '^#' "$list" | awk '!seen[$0]++')
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Missing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  echo "Installing (with what they depend on):"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -s -q --no-install-recommends "${missing[@]}" \
    | awk '$1 == "Inst" { print $2 }' | xargs | fold -s -w 76 | sed 's/^/  /'
  local status=0
  install_quietly "${missing[@]}" || status=$?
  return "$status"
}

# The lab's peers (tests/lab): they belong in lab namespaces, never on this
# machine's own network, now or after its next boot.
PEER_NAMES="avahi-daemon minidlna wsdd miniupnpd"

# Installs with every service start refused, then undoes what the packages'
# scripts set up for the lab peers: started daemons, boot-time enablement.
install_quietly() {
  local root="${VELTRANE_SETUP_ROOT:-}"
  local policy="$root/usr/sbin/policy-rc.d" status=0 before_pids before_links saved_traps
  before_pids="$(root_peer_daemons)"
  before_links="$(peer_boot_links "$root")"
  saved_traps="$(trap -p EXIT INT TERM HUP)"
  # noclobber: a policy-rc.d that is there already, or appears meanwhile, is
  # not ours to replace or to remove.
  if as_root sh -c 'set -C; printf "#!/bin/sh\nexit 101\n" > "$1" && chmod 755 "$1"' sh "$policy" 2>/dev/null; then
    # Whatever ends the installation, ours goes again.
    trap "as_root rm -f '$policy'" EXIT
    trap 'exit 130' INT TERM HUP
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" || status=$?
    as_root rm -f "$policy"
    trap - EXIT INT TERM HUP
    eval "$saved_traps"
  else
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" || status=$?
  fi
  stop_new_peer_daemons "$before_pids"
  disable_new_peer_links "$root" "$before_links"
  return "$status"
}

# Every link that starts a lab peer at boot: systemd's (wants, requires and
# aliases under /etc/systemd/system) and SysV start links, one path a line.
peer_boot_links() {
  local root="$1" link target name
  {
    find "$root/etc/systemd/system" -type l 2>/dev/null | while read -r link; do
      target="$(basename "$(readlink "$link")")"
      for name in $PEER_NAMES; do
        case "$target" in "$name".*|"$name"@*) echo "$link" ;; esac
      done
    done
    for name in $PEER_NAMES; do
      ls -d "$root"/etc/rc[0-6S].d/S[0-9][0-9]"$name" 2>/dev/null || true
    done
  } | sort -u
}

# Takes back the boot links the installation made. A removed systemd link stays
# removed on upgrades (the packages re-enable only what is still enabled); a
# SysV start link becomes a stop link, as update-rc.d's "disable" does, so that
# "update-rc.d defaults" of a later upgrade keeps it off.
disable_new_peer_links() {
  local root="$1" before="$2" link taken=()
  while read -r link; do
    [ -n "$link" ] || continue
    grep -qxF "$link" <<< "$before" && continue
    taken+=("$(basename "$(readlink "$link")")")
    case "$link" in
      */etc/rc?.d/S*) as_root mv "$link" "$(dirname "$link")/K01${link##*/S[0-9][0-9]}" ;;
      *) as_root rm -f "$link" ;;
    esac
  done <<< "$(peer_boot_links "$root")"
  if [ ${#taken[@]} -gt 0 ]; then
    echo "Not enabled at boot, as their installation had made them: $(printf '%s\n' "${taken[@]}" | sort -u | tr '\n' ' ')"
  fi
}

# The lab's peer daemons (tests/lab) that run in this machine's own network
# namespace, one pid per line. They belong in lab namespaces only.
root_peer_daemons() {
  local own pid name
  own="$(readlink /proc/self/ns/net)"
  for pid in $(for name in avahi-daemon wsdd minidlnad miniupnpd; do pgrep -x "$name"; done); do
    if [ "$(as_root readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$own" ]; then echo "$pid"; fi
  done
}

# Stops, by pid, every such daemon that the installation just started.
stop_new_peer_daemons() {
  local before="$1" pid
  for pid in $(root_peer_daemons); do
    if ! grep -qx "$pid" <<< "$before"; then
      echo "Stopping $(cat "/proc/$pid/comm" 2>/dev/null) (pid $pid), started on this machine's own network by its installation"
      as_root kill "$pid" || true
    fi
  done
}

# build <dir> <cmake args...>
build() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$ROOT/$dir" -j"$(nproc)"
}

# The fuzz build in build/fuzz: clang, and only the harnesses of tests/fuzz
# with the libraries they need.
FUZZ_DIR="$ROOT/build/fuzz"
fuzz_build() {
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTRANE_FUZZ=ON -DBUILD_TESTING=OFF -DVELTRANE_MANPAGES=OFF "$@" >/dev/null
  cmake --build "$FUZZ_DIR" -j"$(nproc)" --target fuzz
}
