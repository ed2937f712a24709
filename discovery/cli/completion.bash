# bash completion of veltrane_local_devices: the command words, and every
# interface name that "info" lists (which sends nothing) for scan, watch and
# check-services.

# The "id" of every interface in the one line that "info" prints. An id with a
# quote or a backslash in it is left out rather than offered wrong.
_veltrane_local_devices_interfaces() {
  "$1" info 2>/dev/null | grep -o '"id":"[^"\\]*"' | sed 's/^"id":"//; s/"$//'
}

# Offers the lines of standard input that begin with $1, each quoted for the
# command line: a name is offered as text, never expanded by the shell.
_veltrane_local_devices_offer() {
  local word
  while IFS= read -r word; do
    if [[ "$word" == "$1"* ]]; then COMPREPLY+=("$(printf '%q' "$word")"); fi
  done
}

_veltrane_local_devices() {
  local current="${COMP_WORDS[COMP_CWORD]}"
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "info vendor-info vendor-update scan watch check-services" -- "$current")
  elif [ "$COMP_CWORD" -eq 2 ]; then
    case "${COMP_WORDS[1]}" in
      scan | watch)
        _veltrane_local_devices_offer "$current" < <(echo auto; _veltrane_local_devices_interfaces "${COMP_WORDS[0]}")
        ;;
      check-services)
        _veltrane_local_devices_offer "$current" < <(_veltrane_local_devices_interfaces "${COMP_WORDS[0]}")
        ;;
    esac
  fi
}
complete -F _veltrane_local_devices veltrane_local_devices
