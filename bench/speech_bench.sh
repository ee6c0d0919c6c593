#!/usr/bin/env bash
# Speed and accuracy of on-device transcription (`transcript --engine apple`)
# against PocketSphinx's own command-line decoder on the same audio.
#
#   - Makes a one-source 60-second English speech recording (espeak-ng, then
#     ffmpeg to a 44.1 kHz AAC .m4a) and the same audio as 16 kHz mono WAV.
#   - Times with hyperfine `colloquo-cli transcript <file> --force --engine
#     apple --lang en-US` (HOME in a temporary folder) against
#     `pocketsphinx_continuous -infile <wav>` and prints the time ratio
#     (target: at most 1.3).
#   - Word error rates against the reference transcription: on the recording
#     (reference: the text given to espeak-ng) and on the real read speech of
#     /usr/share/pocketsphinx/test/data/librivox, for both programs.
#
# Usage: bench/speech_bench.sh [colloquo-cli binary] [runs]
#   binary  default: build/colloquo-cli
#   runs    hyperfine runs per command, default 5
# Needs ffmpeg, espeak-ng, hyperfine, python3, pocketsphinx (the
# pocketsphinx_continuous program), pocketsphinx-en-us and, for the real
# speech, pocketsphinx-testdata.
set -euo pipefail

bench=speech_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
runs="${2:-5}"
bench_require ffmpeg espeak-ng hyperfine python3 pocketsphinx_continuous

bench_work

# 180 words: about 54 s at 165 words per minute, padded with silence to 60 s.
cat >"$work/speech.txt" <<'TEXT'
The harbor was quiet in the early morning, and the fishing boats rocked gently
against the wooden pier. An old man walked along the water with a small dog at
his side. He stopped near the lighthouse and looked out at the gray sea, where
the fog was slowly lifting. Every day he came here before the town woke up,
because he liked the silence and the smell of salt in the air. His daughter
lived in the city now, and she called him every Sunday to ask about his health.
He always told her that he was fine, that the weather was good, and that the
garden needed rain. In the afternoon he repaired nets for the younger fishermen,
who paid him with coffee and stories from the open water. When the sun went
down, he cooked a simple dinner of bread, cheese and soup, and read a few pages
of a book about the history of ships. Then he turned off the lamp, listened to
the wind for a while, and fell asleep thinking about the morning tide.
TEXT

echo "Making a 60-second English speech recording ..."
espeak-ng -v en-us -s 165 -w "$work/espeak.wav" -f "$work/speech.txt"
ffmpeg -nostdin -y -hide_banner -loglevel error -i "$work/espeak.wav" \
  -af apad -t 60 -ar 44100 -ac 1 -c:a aac -b:a 96k "$work/speech.m4a"
ffmpeg -nostdin -y -hide_banner -loglevel error -i "$work/speech.m4a" \
  -ar 16000 -ac 1 -c:a pcm_s16le "$work/speech16k.wav"

transcribe_cmd() {
  printf 'env HOME=%q %q transcript %q --force --engine apple --lang en-US' \
    "$work/home" "$binary" "$1"
}
decoder_cmd() {
  printf 'pocketsphinx_continuous -infile %q -logfn /dev/null' "$1"
}

# Our transcript's words: the segment lines of the Markdown in the JSON result.
our_words() {
  env HOME="$work/home" "$binary" transcript "$1" --force --engine apple --lang en-US --json |
    python3 -c '
import json, re, sys
markdown = json.load(sys.stdin)["markdown"]
lines = [re.sub(r"^\[[0-9:]+\] ", "", l) for l in markdown.splitlines() if l.startswith("[")]
print(" ".join(lines))'
}
decoder_words() {
  pocketsphinx_continuous -infile "$1" -logfn /dev/null 2>/dev/null | tr '\n' ' '
}


echo
echo "== Speed: 60 s of speech, $runs runs each =="
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  -n "colloquo-cli transcript --engine apple" "$(transcribe_cmd "$work/speech.m4a")" \
  -n "pocketsphinx_continuous" "$(decoder_cmd "$work/speech16k.wav")"
python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
ours, theirs = results[0], results[1]
ratio = ours["mean"] / theirs["mean"]
print(f"mean {ours['mean']:.2f} s vs {theirs['mean']:.2f} s "
      f"(median {ours['median']:.2f} s vs {theirs['median']:.2f} s): "
      f"ratio {ratio:.2f} (target <= 1.3) {'OK' if ratio <= 1.3 else 'OVER TARGET'}")
PY

echo
echo "== Accuracy: word error rate against the reference =="
total_ours=0 total_theirs=0 total_ref=0
report() {  # label reference ours theirs
  read -r e_ours n < <(wer "$2" "$3")
  read -r e_theirs _ < <(wer "$2" "$4")
  total_ours=$((total_ours + e_ours)) total_theirs=$((total_theirs + e_theirs))
  total_ref=$((total_ref + n))
  python3 -c "import sys; o,t,n=map(int,sys.argv[2:]); print(f'{sys.argv[1]:<48} {n:>4} words  ours {o/n:6.1%}  pocketsphinx_continuous {t/n:6.1%}')" \
    "$1" "$e_ours" "$e_theirs" "$n"
}

# The whole text is spoken within the recording's 60 seconds.
reference="$(tr '\n' ' ' <"$work/speech.txt")"
report "espeak-ng recording (60 s)" "$reference" \
  "$(our_words "$work/speech.m4a")" "$(decoder_words "$work/speech16k.wav")"

librivox=/usr/share/pocketsphinx/test/data/librivox
if [[ -f "$librivox/transcription" ]]; then
  while read -r id; do
    [[ -n "$id" && -f "$librivox/$id.wav" ]] || continue
    ref="$(grep -F "($id)" "$librivox/transcription" | sed -e 's/([^)]*)$//' -e 's#</\?s>##g')"
    report "librivox $id" "$ref" "$(our_words "$librivox/$id.wav")" \
      "$(decoder_words "$librivox/$id.wav")"
  done <"$librivox/fileids"
else
  echo "(pocketsphinx-testdata is not installed: no real-speech comparison)"
fi
python3 -c "import sys; o,t,n=map(int,sys.argv[1:]); print(f'{\"all\":<48} {n:>4} words  ours {o/n:6.1%}  pocketsphinx_continuous {t/n:6.1%}')" \
  "$total_ours" "$total_theirs" "$total_ref"
