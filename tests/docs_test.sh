#!/usr/bin/env bash
# The man page renders without warnings and the bash completion completes
# commands, options and option values.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
fail=0
warnings="$(MANWIDTH=80 man --warnings -l "$root/doc/colloquo-cli.1" 2>&1 >/dev/null)"
if [ -n "$warnings" ]; then
  echo "man page warnings:"; echo "$warnings"; fail=1
fi
source "$root/completion/colloquo-cli.bash"
complete_words() {  # complete_words WORD... -> COMPREPLY for the last word
  COMP_WORDS=("colloquo-cli" "$@")
  COMP_CWORD=$#
  COMP_LINE="colloquo-cli $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _colloquo_cli
  echo "${COMPREPLY[*]}"
}
check() {  # check EXPECTED WORD...
  local expected="$1"; shift
  local got; got="$(complete_words "$@")"
  if [ "$got" != "$expected" ]; then
    echo "completion of '$*': expected '$expected', got '$got'"; fail=1
  fi
}
check "export-audio extract-frames" ex
check "info interview-mode" i
check "--limit --dir --json --help" list -
check "--track" export-audio latest --tr
check "mixed system mic" export-audio latest --track ""
check "zh-CN" transcript latest --lang z
check "auto whisper apple" transcript latest --engine ""
check "--status --on --off --help" interview-mode --
check "--on --off --help" interview-mode --status --
[ "$fail" -eq 0 ] && echo "docs: 1 passed, 0 failed" || exit 1
