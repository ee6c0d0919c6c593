#!/usr/bin/env bash
# Word error rate of on-device transcription (`transcript --engine apple`),
# set by set, in four ways: one pass (--one-pass), with the speaker-adapted
# second pass (the default), one pass with a notes file (--notes), and both;
# with the names recall and the processor time of each way. The human-speech
# sets have no notes and are reported on their own.
#   librivox   pocketsphinx-testdata's five LibriVox read-speech clips
#   cards      its five spoken playing-card utterances
#   commands   its "go forward ten meters" and TIDIGITS digit string (the
#              reference is the file's name: 2934z = "two nine three four zero")
#   interview  a synthetic interview (espeak-ng, three pairs of voices, two
#              AAC tracks, a known script of 547 words, turns 6.5 s apart,
#              275 s long so that several turns cross a 45-s slice boundary)
#              with pink noise at several signal-to-noise ratios: faint
#              (about 45 dB), 20 dB and 10 dB
#   voice      one synthetic voice reading 60 varied sentences (over 5
#              minutes, one track); notes: a list of the topics' key words
#   long-interview  a two-track interview of 46 questions and answers by
#              three pairs of voices (10 minutes, faint noise); notes: the
#              interviewer's list of questions
#   names      10 two-person calls, each naming at least 5 people, places or
#              products (some missing from the model's dictionary); notes:
#              the call's list of names. The names recall counts the names
#              of the notes found in the transcript, occurrence by occurrence.
# Processor time is the user + system time of the whole command. Targets:
# long-interview at most 22% WER with adaptation, voice at most 20%, names
# recall at least 80% with notes, no human-speech set worse than one pass.
# The speed of the second pass against PocketSphinx's own decoder is in
# bench/speech_parallel_bench.sh.
# pocketsphinx-testdata's numbers.raw and something.raw ship no reference
# and are left out.
#
# Usage: bench/speech_wer_bench.sh [colloquo-cli] [reference colloquo-cli] [sets]
#   sets  the sets to run, default all: "librivox cards commands interview voice
#         long-interview names"
# Needs ffmpeg, espeak-ng, python3, /usr/bin/time, pocketsphinx-en-us,
# pocketsphinx-testdata.
set -euo pipefail

bench=speech_wer_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
reference="${2:-}"
[[ -z "$reference" ]] || reference="$(realpath "$reference")"
sets="${3:-librivox cards commands interview voice long-interview names}"
bench_require ffmpeg espeak-ng python3 /usr/bin/time
data=/usr/share/pocketsphinx/test/data
[[ -f "$data/librivox/fileids" ]] || { echo "$bench: pocketsphinx-testdata is not installed" >&2; exit 1; }

bench_work
mkdir -p "$work/home" "$work/tmp" "$work/items"
export TMPDIR="$work/tmp"
wants() { [[ " $sets " == *" $1 "* ]]; }

# Items: one audio file, its reference text and its notes file (or nothing)
# per line of $work/<set>.list.
add() {  # set audio reference [notes]
  printf '%s\t%s\t%s\n' "$2" "$3" "${4:-}" >>"$work/$1.list"
}
if wants librivox; then
  while read -r id; do
    [[ -n "$id" ]] || continue
    add librivox "$data/librivox/$id.wav" \
      "$(grep -F "($id)" "$data/librivox/transcription" | sed -e 's/([^)]*)$//' -e 's#</\?s>##g')"
  done <"$data/librivox/fileids"
fi
if wants cards; then
  while read -r id; do
    [[ -n "$id" ]] || continue
    add cards "$data/cards/$id.wav" \
      "$(grep -F "($id)" "$data/cards/cards.transcription" | sed -e 's/([^)]*)$//' -e 's#</\?s>##g')"
  done <"$data/cards/cards.fileids"
fi
raw_to_wav() {  # raw wav
  ffmpeg -nostdin -y -hide_banner -loglevel error -f s16le -ar 16000 -ac 1 -i "$1" "$2"
}
if wants commands; then
  raw_to_wav "$data/goforward.raw" "$work/items/goforward.wav"
  add commands "$work/items/goforward.wav" "go forward ten meters"
  raw_to_wav "$data/tidigits/dhd.2934z.raw" "$work/items/digits.wav"
  add commands "$work/items/digits.wav" "two nine three four zero"
fi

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

# two_track OUT SNR VOICE_Q VOICE_A SECONDS_PER_TURN Q... -- A...: a two-track
# recording, question i on track 0 and answer i on track 1 half a turn
# later, each track with pink noise of its own at SNR dB below the voices
# (about -21 dBFS RMS while they speak). Prints the script.
two_track() {
  local out="$1" snr="$2" step="$5"
  local -a qv=($3) av=($4)
  shift 5
  local -a qs=() as=()
  while [[ "$1" != "--" ]]; do qs+=("$1"); shift; done
  shift
  as=("$@")
  local n=${#qs[@]} per=$(((${#qs[@]} + ${#qv[@]} - 1) / ${#qv[@]}))
  local -a args=()
  local graph="" mix_q="" mix_a="" script="" i
  for i in "${!qs[@]}"; do
    espeak-ng -v "${qv[$((i / per))]}" -s 160 -w "$work/items/q$i.wav" "${qs[$i]}"
    espeak-ng -v "${av[$((i / per))]}" -s 160 -w "$work/items/a$i.wav" "${as[$i]}"
    args+=(-i "$work/items/q$i.wav" -i "$work/items/a$i.wav")
    graph+="[$((2 * i))]adelay=$((1000 + step * i)):all=1[q$i];"
    graph+="[$((2 * i + 1))]adelay=$((1000 + step * i + step / 2)):all=1[a$i];"
    mix_q+="[q$i]" mix_a+="[a$i]"
    script+="${qs[$i]} ${as[$i]} "
  done
  local length=$((step * n / 1000 + 2))
  local fit="apad=whole_dur=$length,atrim=0:$length"
  local noise="volume=$((-21 - snr + 20))dB"
  ffmpeg -nostdin -y -hide_banner -loglevel error "${args[@]}" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.5:seed=1:sample_rate=22050:duration=$length" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.5:seed=2:sample_rate=22050:duration=$length" \
    -filter_complex "$graph${mix_q}amix=inputs=$n:normalize=0:duration=longest,$fit[qs];\
${mix_a}amix=inputs=$n:normalize=0:duration=longest,$fit[as];\
[$((2 * n))]$noise[n1];[$((2 * n + 1))]$noise[n2];\
[qs][n1]amix=inputs=2:normalize=0:duration=first[system];[as][n2]amix=inputs=2:normalize=0:duration=first[mic]" \
    -map "[system]" -map "[mic]" -ar 48000 -c:a aac -b:a 96k -f mov "$out"
  printf '%s\n' "$script"
}

if wants interview; then
  for snr in 45 20 10; do
    script="$(two_track "$work/items/interview-$snr.mov" "$snr" "en-us en-us+m3 en-us+m5" \
      "en-us+f3 en-us+f2 en-us+f4" 13000 "${questions[@]}" -- "${answers[@]}")"
    add "interview-${snr}dB" "$work/items/interview-$snr.mov" "$script"
  done
fi

if wants voice; then
  reading=(
    "The old lighthouse stood at the end of a narrow road that ran along the cliffs for almost two miles."
    "Every summer the village held a market in the square, and farmers brought cheese, honey and fresh bread."
    "Water boils at a lower temperature on a mountain because the air pressure there is lower than at sea level."
    "She opened the letter slowly, read the first line twice, and then sat down by the window."
    "The train to the north leaves at seven in the morning and arrives a little after noon."
    "Most birds that spend the winter in the south return in early spring to build their nests."
    "He painted the fence white, but the rain came back before the paint had a chance to dry."
    "A good map shows not only the roads but also the rivers, the hills and the small paths between them."
    "The children counted the stars until they fell asleep on the blanket in the garden."
    "When the power went out, the whole street gathered around a single candle and told stories."
    "Our company moved its offices to a larger building near the river last year."
    "The recipe calls for two cups of flour, one egg, a spoon of sugar and a pinch of salt."
    "Scientists measured the temperature of the lake every hour for three weeks."
    "The museum keeps its oldest books in a cool dark room where nobody is allowed to eat or drink."
    "My neighbour plays the piano every evening, and I have learned to enjoy the same three songs."
    "Heavy snow closed the mountain pass, so the trucks had to wait in the valley for two days."
    "The teacher asked the class to write a short story about a journey they would like to take."
    "Fresh vegetables keep their colour better when they are cooked quickly in very little water."
    "The bridge was built more than a hundred years ago and still carries thousands of cars each day."
    "After the meeting we walked to the harbour and watched the fishing boats come in."
    "A small change in the design made the machine quieter and much easier to repair."
    "The library opens at nine on weekdays and closes early on Saturday afternoons."
    "She planted tomatoes, beans and potatoes, and by August the garden was full of food."
    "The storm knocked down several trees, but nobody in the town was hurt."
    "He keeps a diary in which he writes down one good thing that happened each day."
    "The doctor told him to walk for half an hour every morning and to drink more water."
    "Our team spent the whole week testing the new software before we sent it to customers."
    "The coffee shop on the corner serves the best soup in the city on cold days."
    "Clouds gathered over the hills, and the first drops of rain began to fall on the roof."
    "The farmer fixed the old tractor himself because the nearest shop was fifty miles away."
    "When you travel abroad, it helps to learn a few simple words in the local language."
    "The orchestra practised for months before the concert in the great hall."
    "Light travels so fast that it could circle the earth seven times in one second."
    "My grandmother kept every photograph in a wooden box under her bed."
    "The students built a small robot that could follow a black line on the floor."
    "Many people find it easier to think clearly after a short walk outside."
    "The river flooded the fields in the spring, leaving rich soil for the next harvest."
    "We need to finish the report by Friday, so please send me your numbers today."
    "The cat sat on the warm stone wall and watched the birds in the apple tree."
    "Good bread needs time, patience and an oven that holds its heat evenly."
    "The new park has a pond, a playground and a long path for bicycles."
    "He forgot his umbrella on the bus and had to run home through the rain."
    "Every machine in the factory is checked by an engineer at the start of each shift."
    "The moon rose slowly over the sea and painted a silver road across the water."
    "She learned to swim when she was six years old, in a cold lake near her home."
    "The price of fuel went up again, and many families decided to stay home for the holiday."
    "Please close the door quietly, because the baby has just fallen asleep."
    "The hikers reached the top of the mountain just as the sun came out from behind the clouds."
    "Our neighbours invited us to dinner, and we brought a cake and a bottle of juice."
    "The city council voted to plant a thousand new trees along the main streets."
    "The pilot welcomed everyone on board and said the flight would take about three hours."
    "Our dog waits by the door every afternoon until the children come home from school."
    "The baker starts work at four in the morning so the bread is ready when the shop opens."
    "A thick fog covered the valley, and the cars drove slowly with their lights on."
    "The committee will announce the winners of the science fair next Thursday evening."
    "He repaired the broken chair with some glue, two nails and a lot of patience."
    "The tour guide showed us the castle, the old prison and the gardens behind the wall."
    "Rain fell all night, and in the morning the streets were full of deep puddles."
    "The company hired ten new engineers to help build the next version of the product."
    "She wrapped the present in blue paper and tied it with a yellow ribbon."
  )
  printf '%s\n' "${reading[@]}" >"$work/items/reading.txt"
  espeak-ng -v en-us+m3 -s 150 -w "$work/items/voice.wav" -f "$work/items/reading.txt"
  ffmpeg -nostdin -y -hide_banner -loglevel error -i "$work/items/voice.wav" -ar 48000 \
    -c:a aac -b:a 96k "$work/items/voice.m4a"
  # The notes: what the reading is about, as a reader would jot it down.
  printf '%s\n' "lighthouse, village market, cheese, honey, mountain pass, harbour" \
    "orchestra, concert hall, library, museum, tomatoes, potatoes, tractor" \
    "city council, thousand new trees, fuel prices, science fair, castle tour" \
    >"$work/items/voice.notes"
  add voice "$work/items/voice.m4a" "${reading[*]}" "$work/items/voice.notes"
fi

if wants long-interview; then
  more_questions=(
    "What made you choose this field when you were still at school?"
    "How do you start a day when nothing is planned?"
    "Which project are you most proud of so far?"
    "How do you handle a colleague who misses deadlines?"
    "What do you think makes a good manager?"
    "How do you test a change that touches many parts of the system?"
    "What was the last book you read for work?"
    "How do you decide between two good solutions?"
    "Tell me about a time a plan failed completely."
    "What do you do when you feel stuck on a problem?"
    "How do you share what you know with new people?"
    "What is the most useful habit you have built?"
    "How do you deal with a very angry customer?"
    "What kind of team do you work best in?"
    "How much time do you spend in meetings each week?"
    "What would your colleagues say is your weakness?"
    "How do you keep your skills up to date?"
    "What was your first job like?"
    "How do you plan a large piece of work?"
    "What do you do outside of work to relax?"
    "How do you react when someone criticises your work?"
    "What part of this role worries you the most?"
    "How would you spend your first month here?"
    "What question do people usually forget to ask you?"
    "Do you have any final thoughts before we stop?"
  )
  more_answers=(
    "My father repaired radios in our kitchen, and I wanted to know how they worked."
    "I read the messages from the night and pick the one problem that blocks the most people."
    "The small tool that checks our backups every morning. It has saved us twice already."
    "I ask what is in the way first. Usually the task was never clear to begin with."
    "Someone who listens, protects the team from noise, and says thank you often."
    "I write a list of what could break and try each item on a copy of the real data."
    "A book about writing clear documents. It changed how I write every email."
    "I pick the one that is easier to undo if we turn out to be wrong."
    "We moved a server on a Friday evening. By midnight nothing worked and we moved it back."
    "I explain it to somebody else. Halfway through the story I often see the answer."
    "I pair with them for the first two weeks and let them drive while I watch."
    "Writing down why I made a decision, not only what I decided."
    "I stay quiet and let them finish. Then I repeat their problem in my own words."
    "A small one where everybody can see the whole product and nobody hides mistakes."
    "About six hours. I try to keep every meeting under thirty minutes."
    "That I take on too much myself instead of asking for help early."
    "I spend Friday afternoons trying one new tool on a small problem of my own."
    "I sorted letters in a post office at night. It taught me to be careful and fast."
    "I cut it into pieces that each take less than a week and can be shown to someone."
    "I cycle along the river on weekends and cook for my friends on Sunday."
    "I thank them, ask for an example, and think about it overnight before I answer."
    "The travel. I have a young family and I would like to be home most evenings."
    "Listening. I would meet every person on the team and read the old decisions."
    "Why I left my last job. The honest answer is that I wanted to build things again."
    "Only that I enjoyed this conversation and I hope we speak again soon."
  )
  all_q=("${questions[@]}" "${more_questions[@]}")
  all_a=("${answers[@]}" "${more_answers[@]}")
  script="$(two_track "$work/items/long-interview.mov" 45 "en-us en-us+m3 en-us+m5" \
    "en-us+f3 en-us+f2 en-us+f4" 13000 "${all_q[@]}" -- "${all_a[@]}")"
  # The interviewer's notes: the questions prepared for the call.
  printf '%s\n' "${all_q[@]}" >"$work/items/long-interview.notes"
  add long-interview "$work/items/long-interview.mov" "$script" "$work/items/long-interview.notes"
fi

if wants names; then
  # Each call: "notes: ..." then its turns, "A: " on track 0 and "B: " on
  # track 1, spoken by a voice pair of its own.
  cat >"$work/items/calls.txt" <<'CALLS'
notes: Margaret Chen, Priya Raman, Oliver Stone, Berlin office, Zephyr dashboard, quarterly review
A: Hi Margaret, thanks for calling. Did Priya send you the numbers from the Berlin office?
B: She did. Priya and Oliver finished the quarterly review yesterday afternoon.
A: Great. Can you share the Zephyr dashboard with Oliver before Friday?
B: Sure, I will give Oliver access to Zephyr today and copy Priya on the email.
A: And please tell the Berlin team that Margaret will lead the review next time.
B: Will do. I will talk to Margaret and Priya about the Berlin plan this week.
notes: Tobias Meyer, Lisbon, Kestrel app, Anika Bose, Porto warehouse
A: Good morning. I am calling about the Kestrel app release for Lisbon.
B: Yes, Tobias told me the Kestrel build is almost ready.
A: Is Anika still testing it at the Porto warehouse?
B: Anika finished in Porto on Monday and flew back to Lisbon.
A: Then let us ask Tobias to publish Kestrel on Thursday.
B: I agree. I will call Tobias and Anika after lunch.
notes: Dr Okafor, Nairobi clinic, Helix scanner, Fatima Yusuf, Mombasa
A: Hello, this is the Nairobi clinic. Is Doctor Okafor available?
B: Doctor Okafor is in Mombasa until Wednesday. Can I help?
A: We need a second Helix scanner for the Nairobi clinic.
B: Fatima Yusuf handles the Helix orders. I will forward your request to Fatima.
A: Thank you. Please ask Fatima to call me before the weekend.
B: Of course. Fatima and Doctor Okafor will both get your message today.
notes: Hannah Fischer, Vienna, Orion server, Lukas Weber, Salzburg conference
A: Hi Hannah, are you still in Vienna this week?
B: Yes, I am in Vienna until the Salzburg conference starts.
A: Lukas said the Orion server crashed again last night.
B: I know. Lukas and I restarted Orion this morning from Vienna.
A: Will you present the Orion results at the Salzburg conference?
B: Lukas will present them. Hannah is my name, not his, so do not put me on the slides.
notes: Sofia Alvarez, Madrid, Nimbus camera, Diego Torres, Valencia store
A: Sofia, how did the Nimbus camera launch go in Madrid?
B: Very well. Diego sold almost two hundred Nimbus cameras on the first day.
A: What about the Valencia store?
B: Valencia opens next month. Diego will move there from Madrid.
A: Please send me photos of the Nimbus display in Valencia.
B: I will ask Diego and Sofia from the Madrid team to take them.
notes: Kenji Sato, Osaka, Sakura robot, Yuki Tanaka, Kyoto lab
A: Kenji, is the Sakura robot ready for the demo in Osaka?
B: Almost. Yuki is fixing the arm in the Kyoto lab right now.
A: How long will Yuki need?
B: Two days at most. Then Yuki will drive the Sakura robot to Osaka.
A: Good. I will tell the Osaka team that Kenji and Yuki arrive on Friday.
B: Thanks. The Kyoto lab will send the Sakura manual tonight.
notes: Elena Petrova, Prague, Falcon invoice system, Marek Novak, Brno office
A: Elena, the Falcon invoice system stopped working in Prague.
B: I heard. Marek is looking at the Falcon logs in the Brno office.
A: Our customers in Prague cannot pay until Falcon is back.
B: Marek thinks it is a database problem. Elena will call you when it is fixed.
A: You are Elena, right? So you will call me yourself?
B: Yes, sorry. I will call you as soon as Marek and the Brno office have news.
notes: Aisha Khan, Dubai, Atlas tablet, Omar Haddad, Abu Dhabi branch
A: Hello Aisha, do we have enough Atlas tablets for the Dubai schools?
B: Not yet. Omar ordered another thousand Atlas tablets last week.
A: When will they reach Dubai?
B: Omar says the first boxes go to the Abu Dhabi branch on Monday.
A: Then the Abu Dhabi branch can send half of them to Dubai.
B: Good idea. I will ask Omar and Aisha from the Dubai office to plan the trucks.
notes: Liam Murphy, Galway, Beacon headphones, Niamh Byrne, Cork factory
A: Liam, the Beacon headphones from the Cork factory sound wonderful.
B: Thanks. Niamh designed the new Beacon speaker in Galway.
A: Can Niamh visit the Cork factory next week?
B: Niamh is busy in Galway until the end of the month.
A: Then Liam can go to Cork instead, can he not?
B: Yes, I will go to Cork and bring the Beacon samples back to Galway.
notes: Ingrid Larsen, Oslo, Polaris map, Erik Dahl, Bergen harbour
A: Ingrid, the Polaris map shows the wrong roads near Bergen harbour.
B: Erik noticed that too. He is updating Polaris from Oslo.
A: When can Erik finish the Bergen update?
B: By Tuesday. Then Polaris will show every road around Bergen harbour.
A: Please ask Ingrid in Oslo to check it before we publish.
B: I am Ingrid. I will check the Polaris map with Erik on Tuesday.
CALLS
  pairs=("en-us en-us+f3" "en-us+m3 en-us+f2" "en-us+m5 en-us+f4" "en-us+f3 en-us+m3"
         "en-us+f2 en-us" "en-us+m3 en-us+f4" "en-us+f4 en-us+m5" "en-us en-us+f2"
         "en-us+m5 en-us+f3" "en-us+f2 en-us+m3")
  call=-1
  declare -a qs=() as=()
  flush_call() {
    [[ $call -ge 0 ]] || return 0
    local pair=(${pairs[$call]})
    local script
    script="$(two_track "$work/items/call-$call.mov" 45 "${pair[0]}" "${pair[1]}" 9000 \
      "${qs[@]}" -- "${as[@]}")"
    add names "$work/items/call-$call.mov" "$script" "$work/items/call-$call.notes"
  }
  while IFS= read -r line; do
    case "$line" in
      notes:*) flush_call; call=$((call + 1)); qs=() as=()
               printf '%s\n' "${line#notes: }" | tr ',' '\n' | sed 's/^ *//' \
                 >"$work/items/call-$call.notes" ;;
      A:*) qs+=("${line#A: }") ;;
      B:*) as+=("${line#B: }") ;;
    esac
  done <"$work/items/calls.txt"
  flush_call
fi

# run_way OUT BINARY AUDIO [OPTIONS...]: the transcript's words in time order
# into OUT, and the command's processor seconds into OUT.cpu.
run_way() {
  local out="$1" bin="$2" audio="$3"
  shift 3
  /usr/bin/time -f '%U %S' -o "$out.time" env HOME="$work/home" "$bin" transcript "$audio" \
    --force --engine apple --lang en-US --json "$@" 2>/dev/null |
    python3 -c '
import json, re, sys
markdown = json.load(sys.stdin)["markdown"]
lines = [re.sub(r"^\[[0-9:]+\] (\*\*[^*]*\*\*: )?", "", l) for l in markdown.splitlines() if l.startswith("[")]
print(" ".join(lines))' >"$out"
  awk '{print $1 + $2}' "$out.time" >"$out.cpu"
}

# recall NOTES REFERENCE HYPOTHESIS: "found total" for the names of the notes
# (the capitalised words) in the reference, occurrence by occurrence.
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

ways=("one pass:--one-pass" "adapted:" "notes:--one-pass --notes" "both:--notes")
echo "== Word error rate by set (substitutions + deletions + insertions over reference words) =="
echo "   processor seconds of the whole set in brackets; names recall after the rate"
printf '  %-16s %6s' set words
for way in "${ways[@]}"; do printf ' %22s' "${way%%:*}"; done
printf ' %10s\n' reference
for set in librivox cards commands interview-45dB interview-20dB interview-10dB voice \
           long-interview names; do
  [[ -f "$work/$set.list" ]] || continue
  declare -A errors=() cpu=() found=() named=()
  total=0 errors_ref=0
  while IFS=$'\t' read -r audio text notes; do
    for way in "${ways[@]}"; do
      name="${way%%:*}"
      read -r -a options <<<"${way#*:}"
      if [[ " ${options[*]} " == *" --notes "* ]]; then
        [[ -n "$notes" ]] || continue
        options+=("$notes")
      fi
      run_way "$work/hyp" "$binary" "$audio" "${options[@]}"
      read -r e n < <(wer "$text" "$(cat "$work/hyp")")
      errors[$name]=$((${errors[$name]:-0} + e))
      cpu[$name]="$(python3 -c "print(${cpu[$name]:-0} + $(cat "$work/hyp.cpu"))")"
      if [[ "$set" == names ]]; then
        read -r f t < <(recall "$notes" "$text" "$(cat "$work/hyp")")
        found[$name]=$((${found[$name]:-0} + f)) named[$name]=$((${named[$name]:-0} + t))
      fi
    done
    total=$((total + n))
    if [[ -n "$reference" ]]; then
      run_way "$work/hyp" "$reference" "$audio"
      read -r e _ < <(wer "$text" "$(cat "$work/hyp")")
      errors_ref=$((errors_ref + e))
    fi
  done <"$work/$set.list"
  line="$(printf '  %-16s %6d' "$set" "$total")"
  for way in "${ways[@]}"; do
    name="${way%%:*}"
    if [[ -z "${errors[$name]:-}" ]]; then
      line+="$(printf ' %22s' -)"
      continue
    fi
    cell="$(python3 -c "print(f'{${errors[$name]}/$total:.1%} ({${cpu[$name]}:.0f} s)')")"
    if [[ -n "${named[$name]:-}" && "${named[$name]}" -gt 0 ]]; then
      cell+="$(python3 -c "print(f' {${found[$name]}/${named[$name]}:.0%}')")"
    fi
    line+="$(printf ' %22s' "$cell")"
  done
  if [[ -n "$reference" ]]; then
    line+="$(python3 -c "print(f' {$errors_ref/$total:10.1%}')")"
  else
    line+="$(printf ' %10s' -)"
  fi
  echo "$line"
  unset errors cpu found named
done
