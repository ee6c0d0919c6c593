# bash completion for colloquo-cli

_colloquo_cli() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null 2>&1; then
    _init_completion || return
  else
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  local commands="list info export-audio extract-frames transcript interview-mode help"
  if [ "$cword" -eq 1 ]; then
    COMPREPLY=($(compgen -W "$commands --help -h" -- "$cur"))
    return
  fi

  local command="${words[1]}" options=""
  case "$command" in
    list) options="--limit --dir --json --help" ;;
    info) options="--json --help" ;;
    export-audio) options="--track --out --force --json --help" ;;
    extract-frames) options="--at --count --out-dir --json --help" ;;
    transcript) options="--lang --engine --force --json --help" ;;
    interview-mode) options="--status --on --off --help" ;;
    *) return ;;
  esac

  case "$prev" in
    --track) COMPREPLY=($(compgen -W "mixed system mic" -- "$cur")); return ;;
    --lang) COMPREPLY=($(compgen -W "zh-CN en-US" -- "$cur")); return ;;
    --engine) COMPREPLY=($(compgen -W "auto whisper apple" -- "$cur")); return ;;
    --dir|--out-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --out) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --limit|--count|--at) return ;;
  esac

  if [[ "$cur" == -* ]]; then
    # Options already given are not offered again.
    local option remaining=""
    for option in $options; do
      local seen=""
      local word
      for word in "${words[@]:2:cword-2}"; do
        [ "$word" = "$option" ] && seen=1
      done
      [ -z "$seen" ] && remaining="$remaining $option"
    done
    COMPREPLY=($(compgen -W "$remaining" -- "$cur"))
    return
  fi

  case "$command" in
    info|export-audio|extract-frames|transcript)
      COMPREPLY=($(compgen -W "latest" -- "$cur") $(compgen -f -- "$cur"))
      ;;
  esac
}
complete -o filenames -F _colloquo_cli colloquo-cli
