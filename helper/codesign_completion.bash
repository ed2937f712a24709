# bash completion of veltrane_codesign: its commands, the two identifiers the
# helper knows, and file names for keys and executables.

_veltrane_codesign() {
  local current="${COMP_WORDS[COMP_CWORD]}"
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "generate-key team sign verify --version" -- "$current")
    return
  fi
  case "${COMP_WORDS[1]}" in
    generate-key | team)
      [ "$COMP_CWORD" -eq 2 ] || return 0
      ;;
    sign)
      if [ "$COMP_CWORD" -eq 3 ]; then
        mapfile -t COMPREPLY < <(compgen -W "com.orvellum.Veltrane.PrivilegedHelper com.orvellum.Veltrane" -- "$current")
        return
      fi
      ;;
    verify) ;;
    *) return 0 ;;
  esac
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$current")
}
complete -F _veltrane_codesign veltrane_codesign
