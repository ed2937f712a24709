# bash completion of veltrane_devices: its command words, and every interface
# name that the tool's "info" lists (which sends nothing) for scan, watch and
# check-services.

# The tool the view runs: $VELTRANE_LOCAL_DEVICES, the one beside the view,
# or the one in PATH.
_veltrane_devices_tool() {
  local view
  if [ -n "${VELTRANE_LOCAL_DEVICES:-}" ]; then
    printf '%s\n' "$VELTRANE_LOCAL_DEVICES"
    return
  fi
  view="$(type -P -- "$1" 2>/dev/null)"
  if [ -n "$view" ] && [ -x "${view%/*}/veltrane_local_devices" ]; then
    printf '%s\n' "${view%/*}/veltrane_local_devices"
  else
    printf '%s\n' veltrane_local_devices
  fi
}

# The "id" of every interface in the one line that the tool's "info" prints;
# an id with a quote or a backslash in it is left out rather than offered wrong.
_veltrane_devices_interfaces() {
  "$(_veltrane_devices_tool "$1")" info 2>/dev/null | grep -o '"id":"[^"\\]*"' | sed 's/^"id":"//; s/"$//'
}

# Offers the lines of standard input that begin with $1, quoted for the command line.
_veltrane_devices_offer() {
  local word
  while IFS= read -r word; do
    if [[ "$word" == "$1"* ]]; then COMPREPLY+=("$(printf '%q' "$word")"); fi
  done
}

_veltrane_devices() {
  local current="${COMP_WORDS[COMP_CWORD]}"
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "scan watch info vendor-info check-services --help --version" -- "$current")
  elif [ "$COMP_CWORD" -eq 2 ]; then
    case "${COMP_WORDS[1]}" in
      scan | watch)
        _veltrane_devices_offer "$current" < <(echo auto; _veltrane_devices_interfaces "${COMP_WORDS[0]}")
        ;;
      check-services)
        _veltrane_devices_offer "$current" < <(_veltrane_devices_interfaces "${COMP_WORDS[0]}")
        ;;
    esac
  fi
}
complete -F _veltrane_devices veltrane_devices
