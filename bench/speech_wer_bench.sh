#!/usr/bin/env bash
# Word error rate of on-device transcription (`transcript --engine apple`),
# set by set, for this binary and, when given, a reference binary (an
# earlier build), in one run:
#   librivox   pocketsphinx-testdata's five LibriVox read-speech clips
#   cards      its five spoken playing-card utterances
#   commands   its "go forward ten meters" and TIDIGITS digit string (the
#              reference is the file's name: 2934z = "two nine three four zero")
#   interview  a synthetic interview (espeak-ng, three pairs of voices, two
#              AAC tracks, a known script of 547 words, turns 6.5 s apart,
#              275 s long so that several turns cross a 45-s slice boundary)
#              with pink noise at several signal-to-noise ratios: faint
#              (about 45 dB), 20 dB and 10 dB
# pocketsphinx-testdata's numbers.raw and something.raw ship no reference
# and are left out.
#
# Usage: bench/speech_wer_bench.sh [colloquo-cli] [reference colloquo-cli]
# Needs ffmpeg, espeak-ng, python3, pocketsphinx-en-us, pocketsphinx-testdata.
set -euo pipefail

bench=speech_wer_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
reference="${2:-}"
[[ -z "$reference" ]] || reference="$(realpath "$reference")"
bench_require ffmpeg espeak-ng python3
data=/usr/share/pocketsphinx/test/data
[[ -f "$data/librivox/fileids" ]] || { echo "$bench: pocketsphinx-testdata is not installed" >&2; exit 1; }

bench_work
mkdir -p "$work/home" "$work/tmp" "$work/items"
export TMPDIR="$work/tmp"

# Items: one audio file and its reference text per line of $work/<set>.list.
add() {  # set audio reference
  printf '%s\t%s\n' "$2" "$3" >>"$work/$1.list"
}
while read -r id; do
  [[ -n "$id" ]] || continue
  add librivox "$data/librivox/$id.wav" \
    "$(grep -F "($id)" "$data/librivox/transcription" | sed -e 's/([^)]*)$//' -e 's#</\?s>##g')"
done <"$data/librivox/fileids"
while read -r id; do
  [[ -n "$id" ]] || continue
  add cards "$data/cards/$id.wav" \
    "$(grep -F "($id)" "$data/cards/cards.transcription" | sed -e 's/([^)]*)$//' -e 's#</\?s>##g')"
done <"$data/cards/cards.fileids"
raw_to_wav() {  # raw wav
  ffmpeg -nostdin -y -hide_banner -loglevel error -f s16le -ar 16000 -ac 1 -i "$1" "$2"
}
raw_to_wav "$data/goforward.raw" "$work/items/goforward.wav"
add commands "$work/items/goforward.wav" "go forward ten meters"
raw_to_wav "$data/tidigits/dhd.2934z.raw" "$work/items/digits.wav"
add commands "$work/items/digits.wav" "two nine three four zero"

questions=(
  "Thanks for joining today. Could you start by telling me about your last project?"
  "What was the hardest part of that work, looking back on it now?"
  "How did you decide what to build first, and who made that decision?"
  "Tell me about a time you disagreed with your manager and what happened next."
  "How do you usually plan a week when several deadlines fall close together?"
  "What would you change about the way your current team runs its meetings?"
  "Which tools do you rely on most when you review somebody else's code?"
  "Where did you grow up, and what brought you to this city?"
  "How long have you worked with the people on your current team?"
  "What do you do first when a customer reports a serious problem?"
  "Can you describe a mistake you made and what you learned from it?"
  "How do you explain a technical decision to people outside the team?"
  "What kind of work gives you the most energy during the day?"
  "Which part of the job would you happily give to somebody else?"
  "How do you keep track of the questions you still need to answer?"
  "What did your last review say about your strengths?"
  "How often do you speak with the people who use your software?"
  "What would you like to learn over the next two years?"
  "Who taught you the most when you started your career?"
  "How do you decide when a piece of work is good enough to ship?"
  "Is there anything you would like to ask me before we finish?"
)
answers=(
  "Sure. I led a small team that rebuilt the billing service over about six months."
  "Moving the old data without stopping the service. We did it in small batches at night."
  "We listed the failures customers saw most often and fixed those before anything else."
  "We argued about the release date. I showed the test results and we moved it by a week."
  "I write the tasks down on Monday morning and ask the others which ones can wait."
  "I would keep them shorter and send the notes to everybody before lunch."
  "Mostly the tests and a careful reading of the change, one file at a time."
  "I grew up near the coast and moved here for my first job after college."
  "Almost three years now, although two of them joined last spring."
  "I call them back, write down exactly what they saw, and try it myself."
  "I once deleted the wrong table. Since then I always check the backups first."
  "I draw a simple picture and talk about the cost of each choice."
  "Solving a hard bug with somebody else at the same desk."
  "Writing the monthly report. Nobody reads it and it takes a whole day."
  "I keep a plain list in a notebook and cross things out every evening."
  "That I stay calm when things go wrong and help others do the same."
  "Every two weeks we visit one of the offices and watch them work."
  "I would like to understand databases much better than I do today."
  "My first manager, who read every line I wrote and asked good questions."
  "When the tests pass and a colleague has tried it on real data."
  "Yes. What does a normal week look like for this team?"
)
# Each voice pair speaks seven turns.
question_voices=(en-us en-us+m3 en-us+m5)
answer_voices=(en-us+f3 en-us+f2 en-us+f4)
script=""
args=()
graph=""
mix_q="" mix_a=""
for i in "${!questions[@]}"; do
  espeak-ng -v "${question_voices[$((i / 7))]}" -s 160 -w "$work/items/q$i.wav" "${questions[$i]}"
  espeak-ng -v "${answer_voices[$((i / 7))]}" -s 160 -w "$work/items/a$i.wav" "${answers[$i]}"
  args+=(-i "$work/items/q$i.wav" -i "$work/items/a$i.wav")
  graph+="[$((2 * i))]adelay=$((1000 + 13000 * i)):all=1[q$i];"
  graph+="[$((2 * i + 1))]adelay=$((7500 + 13000 * i)):all=1[a$i];"
  mix_q+="[q$i]" mix_a+="[a$i]"
  script+="${questions[$i]} ${answers[$i]} "
done
n=${#questions[@]}
length=$((13 * n + 2))
fit="apad=whole_dur=$length,atrim=0:$length"
for snr in 45 20 10; do
  # The voices' level is about -21 dBFS RMS while they speak.
  noise="volume=$((-21 - snr + 20))dB"
  ffmpeg -nostdin -y -hide_banner -loglevel error "${args[@]}" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.5:seed=1:sample_rate=22050:duration=$length" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.5:seed=2:sample_rate=22050:duration=$length" \
    -filter_complex "$graph${mix_q}amix=inputs=$n:normalize=0:duration=longest,$fit[qs];\
${mix_a}amix=inputs=$n:normalize=0:duration=longest,$fit[as];\
[$((2 * n))]$noise[n1];[$((2 * n + 1))]$noise[n2];\
[qs][n1]amix=inputs=2:normalize=0:duration=first[system];[as][n2]amix=inputs=2:normalize=0:duration=first[mic]" \
    -map "[system]" -map "[mic]" -ar 48000 -c:a aac -b:a 96k -f mov "$work/items/interview-$snr.mov"
  add "interview-${snr}dB" "$work/items/interview-$snr.mov" "$script"
done

# words_of BINARY FILE: the transcript's words in time order.
words_of() {
  env HOME="$work/home" "$1" transcript "$2" --force --engine apple --lang en-US --json 2>/dev/null |
    python3 -c '
import json, re, sys
markdown = json.load(sys.stdin)["markdown"]
lines = [re.sub(r"^\[[0-9:]+\] (\*\*[^*]*\*\*: )?", "", l) for l in markdown.splitlines() if l.startswith("[")]
print(" ".join(lines))'
}

echo "== Word error rate by set (substitutions + deletions + insertions over reference words) =="
printf '  %-16s %6s %10s %10s\n' set words "this" reference
for set in librivox cards commands interview-45dB interview-20dB interview-10dB; do
  errors_ours=0 errors_ref=0 total=0
  while IFS=$'\t' read -r audio text; do
    read -r e n < <(wer "$text" "$(words_of "$binary" "$audio")")
    errors_ours=$((errors_ours + e)); total=$((total + n))
    if [[ -n "$reference" ]]; then
      read -r e _ < <(wer "$text" "$(words_of "$reference" "$audio")")
      errors_ref=$((errors_ref + e))
    fi
  done <"$work/$set.list"
  python3 - "$set" "$total" "$errors_ours" "$errors_ref" "$reference" <<'PY'
import sys
name, n, ours, ref, has_ref = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
print(f"  {name:<16} {n:6d} {ours/n:10.1%} {(f'{ref/n:10.1%}') if has_ref else '         -'}")
PY
done
