#!/usr/bin/env bash
# How often `search` finds a phrase that was said in a recording, and how
# often it finds one that was not, literally (--exact) and by sound, over
# recordings transcribed on the device.
#
# Speaks five short talks with espeak-ng (different voices), each holding
# four of 20 phrases (names, numbers, two- and three-word phrases), as
# recordings in a temporary library; transcribes them with `transcript
# --engine apple --lang en-US`; then searches each said phrase (a hit counts
# when it is in the recording that said it) and 20 phrases that were said
# nowhere (any hit is a false alarm), and prints both counts for each way of
# searching, with the transcripts' own words for the misses.
#
# Usage: bench/sounds_like_bench.sh [colloquo-cli binary]
# Needs espeak-ng, ffmpeg, jq and pocketsphinx-en-us.
set -euo pipefail

bench=sounds_like_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
bench_require espeak-ng ffmpeg jq
bench_work
home="$work/home"
movies="$home/Movies/Colloquo"
mkdir -p "$movies" "$work/tmp"
export TMPDIR="$work/tmp"

# Each talk: voice, then its text; the phrases it holds are in braces.
talks=(
  "en-us" "Good morning everyone. I spoke with {Margaret} yesterday about the\
 {quarterly budget review}, and she thinks we need {forty two} more days.\
 {Jonathan} will send the notes."
  "en-us+m3" "Our {supply chain} was slow this spring. {Patricia} counted\
 {three hundred} late orders, mostly from the {north warehouse}, so we moved them."
  "en-us+f2" "The new {customer portal} goes live in {September}. {Oliver} tested\
 the {payment page} twice and found one bug in the {login screen}."
  "en-gb" "We hired {Francesca} for the {data team}. She starts on the {fifteenth}\
 and will own the {weekly report} from then on."
  "en-us+m7" "Please remember the {fire drill} on Thursday. {Benjamin} keeps the\
 {visitor badges}, and the {parking garage} closes at {nine thirty}."
)
not_said=(
  "Margaret Thatcher" "annual budget review" "forty three" "Jonah" "demand chain"
  "Patrick" "four hundred" "south warehouse" "vendor portal" "October"
  "Olivia" "shipping page" "logout screen" "Francis" "sales team"
  "sixteenth" "monthly report" "flood drill" "Benedict" "staff badges"
)

said=()  # "phrase<TAB>recording"
for ((t = 0; t < ${#talks[@]}; t += 2)); do
  voice="${talks[t]}" text="${talks[t + 1]}"
  name="talk-$((t / 2 + 1))"
  spoken="${text//[\{\}]/}"
  espeak-ng -v "$voice" -s 150 -w "$work/$name.wav" "$spoken"
  ffmpeg -nostdin -y -hide_banner -loglevel error -i "$work/$name.wav" -ar 48000 -c:a aac \
    "$movies/$name.m4a"
  rest="$text"
  while [[ "$rest" =~ \{([^}]*)\}(.*) ]]; do
    said+=("${BASH_REMATCH[1]}"$'\t'"$name.m4a")
    rest="${BASH_REMATCH[2]}"
  done
done
echo "${#said[@]} said phrases in $((${#talks[@]} / 2)) recordings, ${#not_said[@]} not said"

cli() { HOME="$home" "$binary" "$@"; }
for recording in "$movies"/*.m4a; do
  cli transcript "$recording" --engine apple --lang en-US >/dev/null 2>"$work/transcript.err" ||
    { cat "$work/transcript.err" >&2; exit 1; }
done

# found MODE PHRASE [RECORDING]: whether search finds the phrase (in that
# recording when named).
found() {
  local mode="$1" phrase="$2" recording="${3:-}" flags=(--json --context 0)
  [[ "$mode" == exact ]] && flags+=(--exact)
  local hits
  hits="$(cli search "$phrase" "${flags[@]}" 2>/dev/null || true)"
  [[ -n "$hits" ]] || return 1
  [[ -z "$recording" ]] && return 0
  jq -e --arg name "$recording" 'any(.[]; .fileName == $name)' <<<"$hits" >/dev/null
}

for mode in exact sounds; do
  recall=0 alarms=0 missed=()
  for entry in "${said[@]}"; do
    phrase="${entry%%$'\t'*}" recording="${entry#*$'\t'}"
    if found "$mode" "$phrase" "$recording"; then
      recall=$((recall + 1))
    else
      missed+=("$phrase")
    fi
  done
  alarmed=()
  for phrase in "${not_said[@]}"; do
    if found "$mode" "$phrase"; then
      alarms=$((alarms + 1))
      alarmed+=("$phrase")
    fi
  done
  label=$([[ "$mode" == exact ]] && echo "literal (--exact)" || echo "by sound (default)")
  echo "$label: found $recall of ${#said[@]} said, $alarms false alarms in ${#not_said[@]} not said"
  [[ ${#missed[@]} -eq 0 ]] || echo "  missed: $(IFS=,; echo "${missed[*]}")"
  [[ ${#alarmed[@]} -eq 0 ]] || echo "  false alarms: $(IFS=,; echo "${alarmed[*]}")"
done
echo "What the recognizer wrote:"
for transcript in "$home/Library/Application Support/Colloquo/transcripts"/*.md; do
  sed -n 's/^\[[0-9:]*\] //p' "$transcript" | tr '\n' ' ' | sed 's/^/  /'
  echo
done
