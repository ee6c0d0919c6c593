#!/usr/bin/env bash
# Where the on-device recognizer's tuned constants come from, measured on
# material of its own so that bench/speech_wer_bench.sh, which reports the
# accuracy, never served to choose them: other voices, other names, other
# text. Each study compares builds that differ in one constant (make them by
# changing the constant and building; give each a label):
#   notes-weight  kNotesModelWeight (speech/notes_model.h): 8 two-person
#                 calls of names (voice pairs, people, places and products
#                 that speech_wer_bench.sh does not use) with a notes file of
#                 their names each, and one voice reading 20 sentences with a
#                 notes file of its topics' key words (notes that say less
#                 about the words than a list of names), and pocketsphinx-
#                 testdata's LibriVox clips with all those notes, which it
#                 never says (what a standing vocabulary costs elsewhere).
#                 Per build: word error rate and names recall with
#                 --one-pass --notes; the first build also without notes.
#   side-length   kMllrFromSpeechSeconds and kMapFromSpeechSeconds
#                 (speech/speaker_adaptation.h): two voices reading a text
#                 cut to 20, 40, 60, 90, 150 and 300 s, and the real read
#                 speech of pocketsphinx-testdata's LibriVox clips (one
#                 reader, 25 s in all) as one side. Per build and cut: the
#                 word error rate with the second pass; the first build also
#                 with --one-pass. A cut holds whole sentences only, so it is
#                 a little shorter than its name (seconds column); the
#                 thresholds count recognized words, somewhat less again.
#                 Builds with both thresholds at 0 (MAP at every length) and
#                 with MLLR at 0 and MAP never show what each method does by
#                 length. The last line is each column's processor seconds
#                 over all sides: builds that adapt differently (the chain of
#                 passes in speech/recognition.cc) are compared on it too.
#
# Usage: bench/speech_tuning_bench.sh STUDY LABEL=COLLOQUO-CLI...
# Needs ffmpeg, espeak-ng, python3, pocketsphinx-en-us and
# pocketsphinx-testdata.
set -euo pipefail

bench=speech_tuning_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
study="${1:-}"
shift || true
[[ "$study" == notes-weight || "$study" == side-length ]] && [[ $# -gt 0 ]] ||
  { echo "usage: $0 notes-weight|side-length LABEL=COLLOQUO-CLI..." >&2; exit 2; }
labels=() binaries=()
for build in "$@"; do
  labels+=("${build%%=*}")
  binaries+=("$(bench_binary "${build#*=}")")
done
bench_require ffmpeg espeak-ng python3
data=/usr/share/pocketsphinx/test/data
[[ -f "$data/librivox/fileids" ]] || { echo "$bench: pocketsphinx-testdata is not installed" >&2; exit 1; }

bench_work
mkdir -p "$work/tmp" "$work/items"
export TMPDIR="$work/tmp"

# words BINARY AUDIO [OPTIONS...]: the transcript's words, without times
# and speaker labels; the command's processor seconds (user + system) go
# into $work/words.cpu.
words() {
  local bin="$1" audio="$2"
  shift 2
  /usr/bin/time -f '%U %S' -o "$work/words.time" env HOME="$work/home" "$bin" transcript \
    "$audio" --force --engine apple --lang en-US --json "$@" 2>/dev/null >"$work/words.json"
  awk '{print $1 + $2}' "$work/words.time" >"$work/words.cpu"
  python3 -c '
import json, re, sys
markdown = json.load(sys.stdin)["markdown"]
lines = [re.sub(r"^\[[0-9:]+\] (\*\*[^*]*\*\*: )?", "", l) for l in markdown.splitlines() if l.startswith("[")]
print(" ".join(lines))' <"$work/words.json"
}

# recall NOTES REFERENCE HYPOTHESIS: "found total" as speech_wer_bench.sh
# counts it.
recall() {
  python3 - "$1" "$2" "$3" <<'PY'
import re, sys
from collections import Counter
names = {w.lower() for w in re.findall(r"[A-Za-z']+", open(sys.argv[1]).read()) if w[0].isupper()}
ref = Counter(w for w in re.findall(r"[a-z']+", sys.argv[2].lower()) if w in names)
hyp = Counter(w for w in re.findall(r"[a-z']+", sys.argv[3].lower()) if w in names)
print(sum(min(n, hyp[w]) for w, n in ref.items()), sum(ref.values()))
PY
}

percent() { python3 -c "print(f'{$1/$2:.1%}')"; }

if [[ "$study" == notes-weight ]]; then
  # Calls: "notes: ..." then the turns, "A: " on track 0 and "B: " on track 1.
  cat >"$work/items/calls.txt" <<'CALLS'
notes: Rafael Costa, Gdansk, Quasar printer, Mei Lin, Rotterdam depot
A: Hello Rafael, is the Quasar printer working in Gdansk yet?
B: Not yet. Mei Lin is bringing the spare parts from the Rotterdam depot.
A: When does Mei Lin land in Gdansk?
B: Tomorrow morning. Then Rafael and Mei Lin will repair the Quasar together.
A: Please ask the Rotterdam depot to keep two more Quasar printers for us.
B: I will. Rafael will call the depot in Rotterdam this afternoon.
notes: Chioma Eze, Lagos, Tundra fridge, Bjorn Olsen, Stockholm showroom
A: Chioma, how many Tundra fridges did we sell in Lagos this month?
B: About three hundred. Bjorn wants fifty of them for the Stockholm showroom.
A: Can Bjorn wait until the next shipment from Lagos?
B: He says the Stockholm showroom opens on the tenth, so he cannot wait.
A: Then send Bjorn twenty Tundra fridges now and the rest later.
B: Fine. I will tell Bjorn and Chioma from the Lagos team tonight.
notes: Ravi Menon, Chennai, Lotus payroll, Grace Hoffman, Denver office
A: Ravi, the Lotus payroll run failed for the Denver office.
B: Grace called me about it. The Chennai team is checking Lotus now.
A: Grace says nobody in Denver has been paid this week.
B: Ravi will restart the Lotus payroll from Chennai within an hour.
A: Good. Please send Grace a note when Denver gets the money.
B: I will write to Grace Hoffman myself as soon as Lotus finishes.
notes: Nadia Petrovic, Belgrade, Comet scooter, Pablo Ruiz, Seville garage
A: Nadia, the Comet scooter prototype arrived in Belgrade today.
B: Great. Pablo built it in the Seville garage last month.
A: The brakes are too soft. Can Pablo look at them?
B: Pablo can fly to Belgrade on Monday with a new set of brakes.
A: Then Nadia will test the Comet scooter with him on Tuesday.
B: Perfect. I will tell Pablo to bring the spare Comet wheels from Seville.
notes: Amara Diallo, Dakar, Mango radio, Felix Wagner, Hamburg port
A: Amara, the Mango radios are stuck at the Hamburg port.
B: I know. Felix is talking to the customs office in Hamburg right now.
A: Our stores in Dakar need the Mango radios before the holiday.
B: Felix thinks the ship can leave Hamburg by Friday.
A: Please ask Felix Wagner to send me the papers.
B: Of course. Amara from the Dakar office will get a copy as well.
notes: Connor Walsh, Dublin, Ember stove, Ayumi Kato, Nagoya plant
A: Connor, did the Ember stove pass the safety test in Dublin?
B: It passed yesterday. Ayumi sent the final design from the Nagoya plant.
A: How soon can Nagoya start making them?
B: Ayumi says the Nagoya plant can start in three weeks.
A: Then Connor will tell the Dublin shops to expect the Ember stove in spring.
B: Good. I will thank Ayumi Kato for the quick work.
notes: Lucia Romano, Turin, Vega loom, Hassan Karimi, Tehran workshop
A: Lucia, is the new Vega loom running in Turin?
B: Almost. Hassan is sending the last parts from the Tehran workshop.
A: Did Hassan fix the problem with the thread?
B: Yes. Hassan tried the Vega loom in Tehran for two days without a fault.
A: Then Lucia can start weaving in Turin next week.
B: I will let Lucia and Hassan agree on the date.
notes: Maya Goldberg, Haifa, Sparrow drone, Arjun Nair, Bangalore lab
A: Maya, the Sparrow drone flew for forty minutes over Haifa.
B: That is a record. Arjun improved the battery in the Bangalore lab.
A: Can Arjun send two more batteries to Haifa?
B: Arjun says the Bangalore lab will ship them on Wednesday.
A: Then Maya will test the Sparrow drone again next week.
B: Great. I will tell Arjun Nair and the Bangalore team.
CALLS
  pairs=("en-us+m1 en-us+f1" "en-us+f5 en-us+m2" "en-us+m4 en-us+f1" "en-us+f1 en-us+m6"
         "en-us+m7 en-us+f5" "en-us+m2 en-us+f1" "en-us+f5 en-us+m4" "en-us+m6 en-us+f5")
  # make_call N: call N's two tracks, its reference and its notes.
  make_call() {
    local n="$1" pair=(${pairs[$1]}) i=0 args=() graph="" mix_q="" mix_a="" script=""
    local -a qs=() as=()
    while IFS= read -r line; do
      case "$line" in
        A:*) qs+=("${line#A: }") ;;
        B:*) as+=("${line#B: }") ;;
      esac
    done < <(awk -v n="$n" '/^notes:/ {c++} c == n + 1 && !/^notes:/' "$work/items/calls.txt")
    awk -v n="$n" '/^notes:/ {c++; if (c == n + 1) {sub(/^notes: /, ""); print}}' \
      "$work/items/calls.txt" | tr ',' '\n' | sed 's/^ *//' >"$work/items/call-$n.notes"
    for i in "${!qs[@]}"; do
      espeak-ng -v "${pair[0]}" -s 160 -w "$work/items/q$n-$i.wav" "${qs[$i]}"
      espeak-ng -v "${pair[1]}" -s 160 -w "$work/items/a$n-$i.wav" "${as[$i]}"
      args+=(-i "$work/items/q$n-$i.wav" -i "$work/items/a$n-$i.wav")
      graph+="[$((2 * i))]adelay=$((1000 + 9000 * i)):all=1[q$i];"
      graph+="[$((2 * i + 1))]adelay=$((1000 + 9000 * i + 4500)):all=1[a$i];"
      mix_q+="[q$i]" mix_a+="[a$i]"
      script+="${qs[$i]} ${as[$i]} "
    done
    local count=${#qs[@]}
    ffmpeg -nostdin -y -hide_banner -loglevel error "${args[@]}" -filter_complex \
      "${graph}${mix_q}amix=inputs=$count:normalize=0:duration=longest[system];\
${mix_a}amix=inputs=$count:normalize=0:duration=longest[mic]" \
      -map "[system]" -map "[mic]" -ar 48000 -c:a aac -b:a 96k -f mov "$work/items/call-$n.mov"
    printf '%s\n' "$script" >"$work/items/call-$n.txt"
  }
  for n in "${!pairs[@]}"; do make_call "$n"; done
  reading=(
    "The ferry crossed the bay twice a day, carrying cars, bicycles and the morning post."
    "Our lab grows small plants under blue lights to see how fast their roots spread."
    "The football club sold every ticket for the final within an hour."
    "A careful gardener waters the roses early, before the sun gets too strong."
    "The miners found a thin layer of silver deep under the old copper mine."
    "Every spring the school holds a chess tournament in the sports hall."
    "The bakery added a pumpkin pie and a walnut bread to its autumn menu."
    "Engineers tested the new dam with sensors that measure the pressure of the water."
    "The zoo welcomed two baby elephants and a rare white tiger this year."
    "The choir sang old folk songs in the cathedral on Sunday evening."
    "A strong wind carried the sailing boats far past the lighthouse."
    "The hospital opened a new wing for children with its own small garden."
    "Farmers along the valley grow apples, pears and plums on the steep hills."
    "The volcano on the island has been quiet for almost two hundred years."
    "Our neighbours keep bees, and every summer they give us a jar of honey."
    "The television station will show the election results after midnight."
    "The painter mixed yellow and blue to find the green of the spring fields."
    "A team of divers cleaned the coral reef and counted the fish they saw."
    "The airport closed one runway for repairs during the winter months."
    "The poet read her new poems aloud in the small bookshop by the canal."
  )
  printf '%s\n' "${reading[@]}" >"$work/items/reading.txt"
  espeak-ng -v en-us+m7 -s 150 -w "$work/items/reading.wav" -f "$work/items/reading.txt"
  printf '%s\n' "ferry, football club, roses, silver mine, chess tournament, pumpkin pie" \
    "dam sensors, baby elephants, white tiger, choir, cathedral, hospital wing" \
    "volcano, bees, election results, coral reef, divers, runway repairs, poet" \
    >"$work/items/reading.notes"

  # A standing vocabulary on a recording that says none of it: the LibriVox
  # clips with every call's names and the reading's key words as notes.
  cat "$work"/items/call-*.notes "$work/items/reading.notes" >"$work/items/vocabulary.notes"
  librivox=()
  while read -r id; do
    [[ -n "$id" ]] || continue
    librivox+=("$id")
  done <"$data/librivox/fileids"
  unrelated() {  # BINARY [OPTIONS...]: "errors words" over the LibriVox clips
    local bin="$1" id e w errors=0 total=0
    shift
    for id in "${librivox[@]}"; do
      read -r e w < <(wer "$(grep -F "($id)" "$data/librivox/transcription" |
        sed -e 's/([^)]*)$//' -e 's#</\?s>##g')" \
        "$(words "$bin" "$data/librivox/$id.wav" --one-pass "$@")")
      errors=$((errors + e)) total=$((total + w))
    done
    echo "$errors $total"
  }

  echo "== Notes model weight: one pass with the notes (word error rate; names recall) =="
  echo "   LibriVox: its clips with notes of names and words it never says"
  for b in "${!binaries[@]}"; do
    ways=("notes")
    [[ $b -gt 0 ]] || ways=("none" "notes")
    for way in "${ways[@]}"; do
      errors=0 total=0 found=0 named=0
      for n in "${!pairs[@]}"; do
        options=(--one-pass)
        [[ "$way" == none ]] || options+=(--notes "$work/items/call-$n.notes")
        hyp="$(words "${binaries[$b]}" "$work/items/call-$n.mov" "${options[@]}")"
        ref="$(cat "$work/items/call-$n.txt")"
        read -r e w < <(wer "$ref" "$hyp")
        read -r f t < <(recall "$work/items/call-$n.notes" "$ref" "$hyp")
        errors=$((errors + e)) total=$((total + w)) found=$((found + f)) named=$((named + t))
      done
      options=(--one-pass)
      [[ "$way" == none ]] || options+=(--notes "$work/items/reading.notes")
      read -r e w < <(wer "${reading[*]}" \
        "$(words "${binaries[$b]}" "$work/items/reading.wav" "${options[@]}")")
      reading_rate="$(percent "$e" "$w")"
      options=()
      [[ "$way" == none ]] || options+=(--notes "$work/items/vocabulary.notes")
      read -r e w < <(unrelated "${binaries[$b]}" "${options[@]}")
      printf '  %-10s %-6s calls %s, names %s (%d/%d); reading %s; LibriVox %s\n' \
        "${labels[$b]}" "$way" "$(percent "$errors" "$total")" "$(percent "$found" "$named")" \
        "$found" "$named" "$reading_rate" "$(percent "$e" "$w")"
    done
  done
  exit 0
fi

# side-length
text=(
  "Before the railway came, the town was a quiet place where most people worked on the farms."
  "The first station was built of red brick, and the clock above its door still keeps good time."
  "Trains brought visitors from the city, and soon there were two hotels and a theatre."
  "The river that runs through the town was once full of small boats carrying wood and grain."
  "Today the old warehouses along the water have become flats, shops and a busy market."
  "On Saturdays the market sells fish from the coast, cheese from the hills and flowers of every colour."
  "The church on the hill is the oldest building, and its bells can be heard across the valley."
  "A long path leads from the church down to the bridge, past gardens and stone walls."
  "In the nineteenth century a factory made shoes here, and many families depended on it."
  "When the factory closed, people feared that the town would empty, but new businesses came."
  "Now there is a small company that designs computer games in the former shoe factory."
  "The school has grown too, and last year it opened a new building for science and music."
  "Children learn to swim in the public pool, which is free for everyone on Sunday mornings."
  "The library organises reading groups, and older people meet there to play cards on Tuesdays."
  "Every autumn the town celebrates the harvest with a parade, music and long tables in the square."
  "Farmers bring their best vegetables, and a prize goes to the heaviest pumpkin."
  "Last year the winning pumpkin weighed more than a small car, and everybody came to see it."
  "Visitors often ask where the best place to eat is, and the answer depends on whom you ask."
  "Some say the fish restaurant by the bridge, others the small cafe behind the station."
  "The cafe is famous for its apple cake, which the owner bakes every morning before six."
  "In winter the hills around the town are covered with snow, and families go sledging."
  "The roads can become dangerous, so the council keeps a few trucks ready to spread salt."
  "Once every few years the river floods, and the lower streets are under water for days."
  "After the last flood the town built a new wall along the river to protect the houses."
  "The wall also became a favourite place for walking, with benches and a view of the water."
  "Birds nest in the reeds along the banks, and in spring the evenings are full of their songs."
  "A local club counts the birds every year and publishes the results in the newspaper."
  "The newspaper is printed once a week and is read by almost every household in the town."
  "It reports on council meetings, football matches, weddings and the price of bread."
  "The football team plays in a small league, but its matches draw large crowds."
  "Their ground is behind the school, and on match days the whole street smells of grilled sausages."
  "The team's oldest player is forty one years old and still scores a goal now and then."
  "Many young people leave for the city to study, but a surprising number come back later."
  "They say that life is slower here, and that they like knowing their neighbours by name."
  "House prices have risen because of this, and some worry that the town is changing too fast."
  "The council is planning new homes on the edge of town, near the old railway line."
  "There is a long debate about whether the new homes should have gardens or shared parks."
  "At the last public meeting, more than two hundred people came to give their opinion."
  "The mayor promised that the plans would be shown to everyone before any decision is made."
  "Meanwhile, the railway still runs, and the morning train to the city is always full."
  "Some passengers read, some sleep, and some look out of the window at the passing fields."
  "The journey takes fifty minutes, which is just long enough to finish a cup of coffee."
  "In the evening the same train brings them home, tired but happy to see the river again."
  "The lights of the town come on one by one, and the bells of the church ring eight times."
  "It is an ordinary town, with ordinary problems, but the people who live there love it."
  "Perhaps that is the best thing one can say about any place where people make their homes."
  "Next year the town will celebrate its eight hundredth birthday with a week of events."
  "There will be concerts, a fair, a boat race on the river and fireworks over the bridge."
  "Everybody is invited, and the organisers hope that many former residents will return for it."
  "If you visit, take the morning train, walk up to the church, and end the day at the cafe."
  "Order the apple cake, sit by the window, and watch the town go about its quiet business."
  "The owner will probably tell you the story of the pumpkin, whether you ask or not."
  "And before you leave, buy a newspaper, so you can read about the town on your way home."
)
printf '%s\n' "${text[@]}" >"$work/items/text.txt"
voices=(en-us+m2 en-us+f1)
cuts=(20 40 60 90 150 300)
# The reference words of a cut: the words espeak-ng said before its end,
# found from the length of each sentence read alone.
for voice in "${voices[@]}"; do
  espeak-ng -v "$voice" -s 150 -w "$work/items/$voice.wav" -f "$work/items/text.txt"
  offsets=()
  for i in "${!text[@]}"; do
    espeak-ng -v "$voice" -s 150 -w "$work/items/sentence.wav" "${text[$i]}"
    offsets+=("$(python3 -c "import wave; w = wave.open('$work/items/sentence.wav'); print(w.getnframes() / w.getframerate())")")
  done
  for cut in "${cuts[@]}"; do
    # Whole sentences only, so that the reference is exact: the cut ends
    # after the last sentence that fits, and is named by its nominal length.
    python3 - "$cut" "${offsets[@]}" >"$work/items/$voice-$cut.count" <<'PY'
import sys
cut, lengths = float(sys.argv[1]), [float(x) for x in sys.argv[2:]]
total, n = 0.0, 0
for length in lengths:
    if total + length > cut:
        break
    total, n = total + length, n + 1
print(n, f"{total:.2f}")
PY
    read -r count seconds <"$work/items/$voice-$cut.count"
    ffmpeg -nostdin -y -hide_banner -loglevel error -i "$work/items/$voice.wav" -t "$seconds" \
      -ar 48000 -c:a aac -b:a 96k "$work/items/$voice-$cut.m4a"
    printf '%s ' "${text[@]:0:$count}" >"$work/items/$voice-$cut.txt"
    printf '%s\n' "$seconds" >"$work/items/$voice-$cut.seconds"
  done
done
# LibriVox: the five clips of one reader as one side.
: >"$work/items/librivox.txt"
clips=()
while read -r id; do
  [[ -n "$id" ]] || continue
  clips+=(-i "$data/librivox/$id.wav")
  grep -F "($id)" "$data/librivox/transcription" | sed -e 's/([^)]*)$//' -e 's#</\?s>##g' |
    tr '\n' ' ' >>"$work/items/librivox.txt"
done <"$data/librivox/fileids"
ffmpeg -nostdin -y -hide_banner -loglevel error "${clips[@]}" \
  -filter_complex "concat=n=$((${#clips[@]} / 2)):v=0:a=1" -ar 48000 -c:a aac -b:a 96k \
  "$work/items/librivox.m4a"
python3 -c "import sys; print(sys.argv[1])" \
  "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/items/librivox.m4a")" \
  >"$work/items/librivox.seconds"

echo "== Second pass by side length (word error rate; reference words in brackets) =="
items=()
for voice in "${voices[@]}"; do
  for cut in "${cuts[@]}"; do items+=("$voice-$cut"); done
done
items+=(librivox)
printf '  %-16s %8s %7s %10s' side seconds words "one pass"
for label in "${labels[@]}"; do printf ' %10s' "$label"; done
printf '\n'
# Processor seconds of each column over all sides: one pass, then the builds.
cpu=(0)
for b in "${!binaries[@]}"; do cpu+=(0); done
add_cpu() { cpu[$1]="$(python3 -c "print(${cpu[$1]} + $(cat "$work/words.cpu"))")"; }
for item in "${items[@]}"; do
  ref="$(cat "$work/items/$item.txt")"
  read -r _ total < <(wer "$ref" "")
  line="$(printf '  %-16s %8.0f %7d' "$item" "$(cat "$work/items/$item.seconds")" "$total")"
  read -r e _ < <(wer "$ref" "$(words "${binaries[0]}" "$work/items/$item.m4a" --one-pass)")
  add_cpu 0
  line+="$(printf ' %10s' "$(percent "$e" "$total")")"
  for b in "${!binaries[@]}"; do
    read -r e _ < <(wer "$ref" "$(words "${binaries[$b]}" "$work/items/$item.m4a")")
    add_cpu $((b + 1))
    line+="$(printf ' %10s' "$(percent "$e" "$total")")"
  done
  echo "$line"
done
line="$(printf '  %-16s %8s %7s' "processor s" "" "")"
for c in "${cpu[@]}"; do line+="$(printf ' %10.0f' "$c")"; done
echo "$line"
