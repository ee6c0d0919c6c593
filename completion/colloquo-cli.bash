# bash completion for colloquo-cli: commands, options, option values,
# recording ids (from `colloquo-cli list --json`) and recording files.
# File names with spaces and other special characters complete as one word.

# The options of each command, as the tool's command table has them. Options
# in one exclusive group are not offered once one of them is on the line.
_colloquo_cli_value_options() {
  case "$1" in
    list) echo "--limit --dir" ;;
    export-audio) echo "--track --from --to --out" ;;
    extract-frames) echo "--at --count --every --out-dir" ;;
    transcript) echo "--lang --engine --format --from --to --speakers --mic-track --out" ;;
    search) echo "--context" ;;
  esac
}
_colloquo_cli_flags() {
  case "$1" in
    list | info) echo "--json" ;;
    search) echo "--exact --json" ;;
    export-audio | transcript) echo "--force --json" ;;
    extract-frames) echo "--json" ;;
    interview-mode) echo "--status --on --off" ;;
  esac
}
_colloquo_cli_exclusive() {
  case "$1" in
    extract-frames) echo "--at --count --every" ;;
    interview-mode) echo "--status --on --off" ;;
  esac
}
_colloquo_cli_recording_arguments() {
  case "$1" in
    info | export-audio | extract-frames | transcript | search) echo 1 ;;
    *) echo 0 ;;
  esac
}

# The ids of the recordings the tool finds, one a line. `list --json` prints
# one member per line, keys sorted; a recording's "id" is indented by four
# spaces (nested objects by more).
_colloquo_cli_ids() {
  local program="$1" line id
  "$program" list --json 2>/dev/null </dev/null | while IFS= read -r line; do
    [[ $line =~ ^\ \ \ \ \"id\":\ \"(.*)\",?$ ]] || continue
    id="${BASH_REMATCH[1]}"
    # Ids holding control characters (\uXXXX, \n, ...) cannot be typed anyway.
    [[ $id =~ \\[^\"\\] ]] && continue
    id="${id//\\\"/\"}"
    printf '%s\n' "${id//\\\\/\\}"
  done
}

# What the user typed, without the shell quoting of a partly typed word:
# a leading quote, and backslashes before characters.
_colloquo_cli_unquote() {
  local text="$1" out="" i c
  case "$text" in
    \'*) printf '%s' "${text#\'}"; return ;;
    \"*) text="${text#\"}" ;;
  esac
  for ((i = 0; i < ${#text}; i++)); do
    c="${text:i:1}"
    if [[ $c == \\ ]] && ((i + 1 < ${#text})); then
      ((i++))
      c="${text:i:1}"
    fi
    out+="$c"
  done
  printf '%s' "$out"
}

# Files matching an extension pattern, and directories to descend into, as
# whole names that readline quotes on insertion. compgen gets the typed word
# unquoted and one name per line, so no name is split or globbed.
_colloquo_cli_files() {  # _colloquo_cli_files -d | EXT|EXT...
  local typed item path
  typed="$(_colloquo_cli_unquote "$cur")"
  compopt -o filenames 2>/dev/null
  if [[ $1 == -d ]]; then
    while IFS= read -r item; do COMPREPLY+=("$item"); done < <(compgen -d -- "$typed")
    return
  fi
  while IFS= read -r item; do
    path="$item"
    [[ $path == "~/"* ]] && path="$HOME/${path#"~/"}"
    if [[ -d $path || ${item,,} == *.@(${1,,}) ]]; then COMPREPLY+=("$item"); fi
  done < <(compgen -f -- "$typed")
}

# Readline replaces only the part of a word after its last colon; the
# completions must not repeat what comes before it.
_colloquo_cli_after_colon() {
  if declare -F __ltrim_colon_completions >/dev/null; then
    __ltrim_colon_completions "$cur"
  fi
}

_colloquo_cli() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    # Colons and equals signs stay inside words: paths and times hold them.
    _init_completion -n := || return
  else
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  COMPREPLY=()

  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "list info export-audio extract-frames transcript interview-mode search help --help -h --version" -- "$cur"))
    return
  fi
  local command="${words[1]}"
  case "$command" in
    list | info | export-audio | extract-frames | transcript | interview-mode | search) ;;
    *) return ;;  # help, --version, or a word the tool does not know
  esac
  local value_options flags exclusive
  value_options="$(_colloquo_cli_value_options "$command")"
  flags="$(_colloquo_cli_flags "$command")"
  exclusive="$(_colloquo_cli_exclusive "$command")"

  if [[ " $value_options " == *" $prev "* ]]; then
    case "$prev" in
      --track) COMPREPLY=($(compgen -W "mixed system mic" -- "$cur")) ;;
      --lang) COMPREPLY=($(compgen -W "zh-CN en-US" -- "$cur")) ;;
      --engine) COMPREPLY=($(compgen -W "auto whisper apple" -- "$cur")) ;;
      --format) COMPREPLY=($(compgen -W "markdown srt vtt" -- "$cur")) ;;
      --mic-track) COMPREPLY=($(compgen -W "0 1" -- "$cur")) ;;
      --dir | --out-dir) _colloquo_cli_files -d ;;
      --out)
        if [[ $command == transcript ]]; then _colloquo_cli_files 'srt|vtt|md'; else _colloquo_cli_files m4a; fi ;;
    esac
    _colloquo_cli_after_colon
    return 0  # --limit, --count, --every, --at, --from and --to take numbers and times,
              # --speakers names
  fi

  # What is on the line already: options given and recording arguments.
  local i word given=" " positionals=0
  for ((i = 2; i < cword; i++)); do
    word="${words[i]}"
    if [[ " $value_options " == *" $word "* ]]; then
      given+="$word "
      ((i++))
    elif [[ $word == -* ]]; then
      given+="$word "
    else
      ((positionals++))
    fi
  done

  local needed
  needed="$(_colloquo_cli_recording_arguments "$command")"
  if [[ $cur == -* ]] || ((positionals >= needed)); then
    # Options not given yet, and none from a group that already has one.
    local option blocked="" offer=""
    for option in $exclusive; do
      [[ $given == *" $option "* ]] && blocked=1
    done
    for option in $value_options $flags --help; do
      [[ $given == *" $option "* ]] && continue
      [[ -n $blocked && " $exclusive " == *" $option "* ]] && continue
      offer+=" $option"
    done
    COMPREPLY=($(compgen -W "$offer" -- "$cur"))
    return
  fi

  # The words to search for are the user's own.
  [[ $command == search ]] && return 0

  # The recording: latest, an id, or a file. Ids are offered only for a word
  # that does not look like a path.
  local typed id
  typed="$(_colloquo_cli_unquote "$cur")"
  if [[ $typed != */* && $typed != [~.]* ]]; then
    [[ latest == "$typed"* ]] && COMPREPLY+=(latest)
    while IFS= read -r id; do
      [[ -n $id && $id == "$typed"* ]] && COMPREPLY+=("$id")
    done < <(_colloquo_cli_ids "${words[0]}")
  fi
  _colloquo_cli_files 'mp4|mov|m4a|mp3|wav|aac|vpk'
  ((${#COMPREPLY[@]} > 0)) && compopt -o filenames 2>/dev/null
  _colloquo_cli_after_colon
  return 0
}
complete -F _colloquo_cli colloquo-cli
