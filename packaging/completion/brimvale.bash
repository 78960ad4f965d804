# bash completion for brimvale-agent, brimvale-ctl and brimvale-relay.
# Commands and options are read from the program's own --help, so completion
# always offers exactly what the installed version accepts.

# Prints the program's commands, one a line.
_brimvale_commands() {
  "$1" --help 2>/dev/null | sed -n 's/^  \(brimvale-[a-z]* \)\{0,1\}\([a-z][a-z-]*\)\( .*\)\{0,1\}$/\2/p' | sort -u
}

# Prints the options of one command: from `program command --help` when the
# program has per-command help, otherwise from the command's lines in --help and
# from the sections whose heading names the command ("Options of serve:").
_brimvale_options() {
  local text
  if ! text="$("$1" "$2" --help 2>/dev/null)"; then
    text="$("$1" --help 2>/dev/null | awk -v verb="$2" '
      /^  [a-z]/ { n = split($0, w, " "); name = (w[1] ~ /^brimvale-/) ? w[2] : w[1]; inside = (name == verb) }
      /^[^ ]/ { inside = ($0 ~ ("(^|[^a-z-])" verb "([^a-z-]|$)")) }
      inside')"
  fi
  printf '%s\n' "$text" | grep -o -- '--[a-z][a-z-]*' | sort -u
  echo --help
}

_brimvale() {
  local cur prev words cword
  _init_completion || return
  if ((cword == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$(_brimvale_commands "$1") --help --version" -- "$cur")
    return
  fi
  case "$prev" in
    *-file | --tls-cert | --tls-key)
      _filedir
      return
      ;;
    --data | --out | --web-root)
      _filedir -d
      return
      ;;
  esac
  if [[ "$cur" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_brimvale_options "$1" "${words[1]}")" -- "$cur")
  fi
}

complete -F _brimvale brimvale-agent brimvale-ctl brimvale-relay
