# bash completion of veltrane_local_devices: the command words, and the
# interface names that "info" lists (which sends nothing) for scan, watch and
# check-services.

_veltrane_local_devices_interfaces() {
  "$1" info 2>/dev/null | grep -o '"id":"[^"\\]*"' | sed 's/^"id":"//; s/"$//'
}

_veltrane_local_devices() {
  local current="${COMP_WORDS[COMP_CWORD]}" words=""
  if [ "$COMP_CWORD" -eq 1 ]; then
    words="info vendor-info vendor-update scan watch check-services"
  elif [ "$COMP_CWORD" -eq 2 ]; then
    case "${COMP_WORDS[1]}" in
      scan | watch)
        # Only the names the tool accepts as a selector.
        words="auto $(_veltrane_local_devices_interfaces "${COMP_WORDS[0]}" | grep -E '^[a-z0-9]{1,15}$')"
        ;;
      check-services)
        words="$(_veltrane_local_devices_interfaces "${COMP_WORDS[0]}")"
        ;;
    esac
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$current")
}
complete -F _veltrane_local_devices veltrane_local_devices
