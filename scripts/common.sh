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

# Installs the packages of scripts/packages.txt that are missing. Checks with
# dpkg first, so a second run is fast and needs no network.
ensure_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done < "$ROOT/scripts/packages.txt"
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    # Installing a daemon must never start it on this machine's own network.
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      as_root sh -c 'printf "#!/bin/sh\nexit 101\n" > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d'
    fi
    local before
    before="$(root_peer_daemons)"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    stop_new_peer_daemons "$before"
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
