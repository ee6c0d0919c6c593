#!/usr/bin/env bash
# How often `search` finds a phrase that was said in a recording, and how
# often it finds one that was not, literally (--exact), by sound, and in the
# audio itself, over recordings transcribed on the device.
#
# Two phrase sets, each its own library, kept apart so that one can be used
# to choose the matcher's settings (development) and the other only to check
# them (held-out: the figure that counts). Each set has five talks spoken by
# espeak-ng in different voices, each talk holding four to six phrases
# (names, numbers, two- and three-word phrases) amid passages of plain office
# talk, and as many near misses said nowhere in that set ("Patrick" for
# "Patricia"). The passages make each talk over a minute long, so that
# every side has the 40 seconds of recognized speech from which `transcript`
# adapts the model to the voice and recognizes it again, as it does by
# default for real meetings; the talks are transcribed with `transcript
# --engine apple --lang en-US` and its default passes.
#
# For each set and each way of searching, a said phrase counts when it is
# found in the recording that said it, at about the time it was said (a hit
# elsewhere in the talk is no more than luck); a not-said phrase found
# anywhere is a false alarm (listening to the audio, `search --audio`, goes
# one recording at a time). Prints both counts, the phrases missed and alarmed, the
# listening cost in processor seconds per hour of audio, and the
# transcripts' own words.
#
# Usage: bench/sounds_like_bench.sh [--set development|held-out|both]
#          [--modes exact,sounds,audio] [--keep DIR] [colloquo-cli binary]
#   --set    which phrase set (default both)
#   --modes  which ways of searching (default all three)
#   --keep   make the libraries in DIR and reuse them (and their
#            transcripts) on later runs, so a run only searches; the search
#            index is removed first each time
# Needs espeak-ng, ffmpeg, jq, GNU time and pocketsphinx-en-us.
set -euo pipefail

bench=sounds_like_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
sets=(development held-out)
modes=(exact sounds audio)
keep=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --set)
      case "${2:-}" in
        both) sets=(development held-out) ;;
        development | held-out) sets=("$2") ;;
        *) echo "$bench: --set takes development, held-out or both" >&2; exit 1 ;;
      esac
      shift 2 ;;
    --modes) IFS=, read -r -a modes <<<"${2:-}"; shift 2 ;;
    --keep) keep="${2:-}"; shift 2 ;;
    *) break ;;
  esac
done
binary="$(bench_binary "${1:-}")"
bench_require espeak-ng ffmpeg ffprobe jq /usr/bin/time
bench_work
root="$work"
[[ -z "$keep" ]] || { mkdir -p "$keep"; root="$(realpath "$keep")"; }
mkdir -p "$work/tmp"
export TMPDIR="$work/tmp"

# Plain talk around the phrases: no names, no numbers, none of either set's
# phrases. Talk k opens with passage k mod 6 and closes with passages
# (k + 3) mod 6 and (k + 4) mod 6.
passages=(
  "Before we start, let me say thanks for making the time. It has been a busy\
 stretch for all of us, and I know the calendar is full. I will keep this short\
 and leave room for questions at the end. If anything is unclear, stop me and\
 ask, because it is easier to fix things early than later."
  "One more thing I wanted to mention. We have been trying to write things down\
 more often, so that people who miss a conversation can catch up on their own.\
 It seems to help. Please keep doing it, even when it feels slow, and share\
 anything useful with the rest of the group by the end of the day."
  "The season has been strange lately, warm one morning and cold the next, so a\
 few of us have been out sick. If you are not feeling well, stay home and rest.\
 Nobody expects you to push through it, and we can always move things around.\
 Just send a short message so we know."
  "Last thing from me. The new chairs arrived, and most people seem to like\
 them, though a couple squeak when you lean back. If yours is one of those, put\
 a sticky note on it and someone will swap it out. Thanks again, everyone, and\
 have a good rest of the afternoon."
  "Some of you asked how we decide what comes first. Honestly, we look at what\
 blocks other people, then at what people outside the company notice, and only\
 then at what would be nice to have. It is not perfect, but it keeps us from\
 chasing every new idea at once."
  "I also want to thank everyone who helped move the furniture on Friday. It\
 took longer than we expected, but the room looks much better now, and the\
 light in the afternoon is lovely. If you have ideas for what to put on the\
 empty wall, write them on the sheet by the door."
)

# Each talk: voice, then its text; the phrases it holds are in braces.
development_talks=(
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
development_not_said=(
  "Margaret Thatcher" "annual budget review" "forty three" "Jonah" "demand chain"
  "Patrick" "four hundred" "south warehouse" "vendor portal" "October"
  "Olivia" "shipping page" "logout screen" "Francis" "sales team"
  "sixteenth" "monthly report" "flood drill" "Benedict" "staff badges"
)
held_out_talks=(
  "en-us+f4" "Thanks for joining the call. {Rebecca} finished the {safety audit}\
 last week, and the {inspection report} lists {seventy five} small issues.\
 {Gregory} will fix the worst ones first."
  "en-gb-x-rp+m2" "Our {marketing plan} for {December} needs a bigger {video\
 budget}. {Natalie} asked for {twelve thousand} dollars, and {Vincent} agreed."
  "en-us-nyc" "The {software update} broke the {printer driver} again. {Theodore}\
 spent {two hours} on it before {Amanda} found the fix in the {release notes}."
  "en-us+f3" "Before the {board meeting} we should check the {sales forecast}.\
 {Daniela} thinks revenue grows {eight percent}, while {Marcus} expects less."
  "en-us+m1" "Lunch is in the {main kitchen} today. {Samantha} ordered {sixty\
 sandwiches}, and the {coffee machine} on the {second floor} is fixed at last."
)
held_out_not_said=(
  "Becky" "security audit" "inspection request" "seventy nine" "Greg"
  "marketing team" "November" "audio budget" "Nathan" "twenty thousand" "Vince"
  "hardware update" "printer cable" "Timothy" "two days" "Miranda" "meeting notes"
  "board member" "weather forecast" "Daniel" "eighty percent" "Marco"
  "main entrance" "Samuel" "fifty sandwiches" "copy machine" "third floor"
)

cli() { HOME="$home" "$binary" "$@"; }
length() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"; }

# make_library SET: speaks the set's talks into `movies` (reused when kept
# and unchanged) and transcribes them; fills `said` ("phrase<TAB>recording
# <TAB>FROM TO", the seconds in which the talk's own words are said).
make_library() {
  local set="$1" t voice text spoken name rest offset
  local -n talks="${set//-/_}_talks"
  offset=0
  [[ "$set" == held-out ]] && offset=$((${#development_talks[@]} / 2))
  said=()
  for ((t = 0; t < ${#talks[@]}; t += 2)); do
    voice="${talks[t]}" text="${talks[t + 1]}"
    name="talk-$((t / 2 + 1))"
    local k=$((offset + t / 2)) pieces
    pieces=("${passages[k % 6]}" "${text//[\{\}]/}"
            "${passages[(k + 3) % 6]} ${passages[(k + 4) % 6]}")
    if [[ "$(cat "$movies/$name.txt" 2>/dev/null)" != "$voice ${pieces[*]}" ]]; then
      # Spoken in three pieces, so that where the phrases are is known.
      local p inputs=()
      for p in 0 1 2; do
        espeak-ng -v "$voice" -s 150 -w "$work/$name-$p.wav" "${pieces[p]}"
        inputs+=(-i "$work/$name-$p.wav")
      done
      ffmpeg -nostdin -y -hide_banner -loglevel error "${inputs[@]}" \
        -filter_complex concat=n=3:v=0:a=1 -ar 48000 -c:a aac "$movies/$name.m4a"
      awk -v a="$(length "$work/$name-0.wav")" -v b="$(length "$work/$name-1.wav")" \
        'BEGIN { printf "%d %d\n", a, a + b + 1 }' >"$movies/$name.when"
      printf '%s\n' "$voice ${pieces[*]}" >"$movies/$name.txt"
      rm -f "$data/transcripts/"*.md
    fi
    rest="$text"
    while [[ "$rest" =~ \{([^}]*)\}(.*) ]]; do
      said+=("${BASH_REMATCH[1]}"$'\t'"$name.m4a"$'\t'"$(cat "$movies/$name.when")")
      rest="${BASH_REMATCH[2]}"
    done
  done
  for recording in "$movies"/*.m4a; do
    cli transcript "$recording" --engine apple --lang en-US >/dev/null 2>"$work/transcript.err" ||
      { cat "$work/transcript.err" >&2; exit 1; }
  done
  rm -f "$data/search-index.sqlite" "$data/search-index.sqlite.pack"
}

# heard PHRASE RECORDING: whether search --audio hears the phrase in the
# recording, its hits (JSON) left in `hits`; adds its processor time and the
# audio's length to the totals.
heard() {
  local phrase="$1" recording="$2" cpu
  { /usr/bin/time -f '%U %S' -o "$work/time" \
      env HOME="$home" "$binary" search "$phrase" --audio "$recording" --json \
      >"$work/heard.json" 2>/dev/null; } || true
  hits="$(cat "$work/heard.json")"
  # The last line: GNU time writes a line of its own first for a status other than 0.
  cpu="$(awk 'END { print $1 + $2 }' "$work/time")"
  audio_cpu="$(awk -v a="$audio_cpu" -v b="$cpu" 'BEGIN { print a + b }')"
  audio_seconds="$(awk -v a="$audio_seconds" -v b="$(length "$recording")" \
    'BEGIN { print a + b }')"
  [[ -n "$hits" ]]
}

# found MODE PHRASE [RECORDING FROM TO]: whether search finds the phrase: in
# that recording, in a hit from a segment that starts between FROM less 12
# seconds (a segment runs for up to about 10) and TO, when named; anywhere
# (by ear, in any recording) when none is named.
found() {
  local mode="$1" phrase="$2" recording="${3:-}" from="${4:-0}" to="${5:-0}" hits=""
  if [[ "$mode" == audio ]]; then
    if [[ -z "$recording" ]]; then
      for recording in "$movies"/*.m4a; do heard "$phrase" "$recording" && return 0; done
      return 1
    fi
    heard "$phrase" "$movies/$recording" || true
  else
    local flags=(--json --context 0)
    [[ "$mode" == exact ]] && flags+=(--exact)
    hits="$(cli search "$phrase" "${flags[@]}" 2>/dev/null || true)"
  fi
  [[ -n "$hits" ]] || return 1
  [[ -z "$recording" ]] && return 0
  jq -e --arg name "${recording##*/}" --argjson from "$((from - 12))" --argjson to "$to" \
    'any(.[]; .fileName == $name and .seconds >= $from and .seconds <= $to)' <<<"$hits" >/dev/null
}

for set in "${sets[@]}"; do
  home="$root/$set/home"
  movies="$home/Movies/Colloquo"
  data="$home/Library/Application Support/Colloquo"
  mkdir -p "$movies"
  make_library "$set"
  local_not_said="${set//-/_}_not_said[@]"
  not_said=("${!local_not_said}")
  echo "$set set: ${#said[@]} said phrases in $(ls "$movies"/*.m4a | wc -l) recordings," \
    "${#not_said[@]} not said"
  audio_cpu=0 audio_seconds=0
  for mode in "${modes[@]}"; do
    recall=0 alarms=0 missed=() alarmed=()
    for entry in "${said[@]}"; do
      IFS=$'\t' read -r phrase recording when <<<"$entry"
      # shellcheck disable=SC2086  # `when` is "FROM TO"
      if found "$mode" "$phrase" "$recording" $when; then
        recall=$((recall + 1))
      else
        missed+=("$phrase")
      fi
    done
    for phrase in "${not_said[@]}"; do
      if found "$mode" "$phrase"; then
        alarms=$((alarms + 1))
        alarmed+=("$phrase")
      fi
    done
    case "$mode" in
      exact) label="literal (--exact)" ;;
      sounds) label="by sound (default)" ;;
      audio) label="in the audio (--audio)" ;;
      *) echo "$bench: no way of searching called $mode" >&2; exit 1 ;;
    esac
    echo "  $label: found $recall of ${#said[@]} said, $alarms false alarms in" \
      "${#not_said[@]} not said"
    [[ ${#missed[@]} -eq 0 ]] || echo "    missed: $(IFS=,; echo "${missed[*]}")"
    [[ ${#alarmed[@]} -eq 0 ]] || echo "    false alarms: $(IFS=,; echo "${alarmed[*]}")"
  done
  if [[ "$audio_seconds" != 0 ]]; then
    awk -v cpu="$audio_cpu" -v seconds="$audio_seconds" 'BEGIN {
      printf "  listening cost: %.0f processor seconds per hour of audio\n", cpu * 3600 / seconds }'
  fi
  echo "  What the recognizer wrote:"
  for transcript in "$data/transcripts"/*.md; do
    sed -n 's/^\[[0-9:]*\] //p' "$transcript" | tr '\n' ' ' | sed 's/^/    /'
    echo
  done
done
