#!/usr/bin/env bash
# Answers completion queries as bash does on TAB, with bash-completion and the
# given completion file loaded. A query is one line: the words typed after
# "colloquo-cli", "|" between them, the last one being completed (an empty
# last word when the line ends in "|"). The answer is one line per query: the
# completions, sorted, "|" between them.
#
#   bash tests/complete_words.sh COMPLETION_FILE [QUERY_FILE]   (else stdin)
set -u
shopt -s extglob progcomp
source /usr/share/bash-completion/bash_completion
source "$1"
function=$(complete -p colloquo-cli | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
while IFS= read -r query; do
  IFS='|' read -r -a typed <<<"$query"
  [[ -z $query || $query == *'|' ]] && typed+=("")
  COMP_WORDS=(colloquo-cli "${typed[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" colloquo-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|'
done < "${2:-/dev/stdin}"
