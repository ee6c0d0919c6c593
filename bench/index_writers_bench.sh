#!/usr/bin/env bash
# Concurrent writers of one recordings.json: N export-audio runs of N
# recordings at once, while a stand-in recorder appends an entry every 3 ms
# (new file renamed over the old, no lock, as an application saves). Runs
# once without the recorder (every export must be noted) and once with it
# (no entry may be lost; an export's note may be given up with the warning,
# or overwritten by the recorder's own unlocked save).
# Usage: bench/index_writers_bench.sh [colloquo-cli] [N]
set -euo pipefail
bench=index_writers_bench
source "$(dirname "$0")/common.sh"
binary="$(bench_binary "${1:-}")"
writers="${2:-20}"
bench_require ffmpeg python3

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
home="$work/home"
data="$home/Library/Application Support/Colloquo"
mkdir -p "$data" "$work/rec"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=3" -c:a aac -f ipod "$work/rec/0.m4a"
for i in $(seq 1 $((writers - 1))); do cp "$work/rec/0.m4a" "$work/rec/$i.m4a"; done


run_round() {  # run_round WITH_RECORDER
  local with_recorder="$1"
  python3 - "$work/rec" "$data/recordings.json" "$writers" <<'PY'
import json, sys
folder, index, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
json.dump([{"id": f"rec-{i}", "filePath": f"{folder}/{i}.m4a", "createdAt": 1000 + i}
           for i in range(count)], open(index, "w"))
PY
  rm -rf "$data/exports" "$work/stop" "$work"/err.*
  echo 0 > "$work/recorder.count"
  local recorder=""
  if [ "$with_recorder" = 1 ]; then
    # The recorder: appends until told to stop, then says how many it added.
    python3 - "$data/recordings.json" "$work/stop" > "$work/recorder.count" 2>"$work/recorder.err" <<'PY' &
import json, os, sys, time
index, stop = sys.argv[1], sys.argv[2]
added = 0
while not os.path.exists(stop):
    entries = json.load(open(index))
    entries.append({"id": f"recorder-{added}", "filePath": "/nowhere.m4a", "createdAt": 1})
    with open(index + ".saving", "w") as f:
        json.dump(entries, f)
    os.rename(index + ".saving", index)
    added += 1
    time.sleep(0.003)
print(added)
PY
    recorder=$!
    sleep 1  # the recorder is busy before the exports start
  fi

  local start pids=() failed=0 elapsed_ms
  start=$(date +%s%N)
  # Niced, so the recorder keeps its pace while the exports run.
  for i in $(seq 0 $((writers - 1))); do
    HOME="$home" nice -n 10 "$binary" export-audio "rec-$i" >/dev/null 2>"$work/err.$i" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
  elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  touch "$work/stop"
  [ -z "$recorder" ] || wait "$recorder" || { cat "$work/recorder.err" >&2; return 1; }

  echo "$bench: recorder=$with_recorder: $writers parallel exports in ${elapsed_ms} ms, $failed failed"
  [ "$failed" -eq 0 ] || return 1
  python3 - "$data/recordings.json" "$(cat "$work/recorder.count")" "$writers" "$work" "$with_recorder" <<'PY'
import glob, json, sys
entries = json.load(open(sys.argv[1]))
added, writers, work = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with_recorder = sys.argv[5] == "1"
ids = {e["id"] for e in entries}
lost = [i for i in range(added) if f"recorder-{i}" not in ids]
lost += [i for i in range(writers) if f"rec-{i}" not in ids]
warned = sum("Index changed" in open(p).read() for p in glob.glob(f"{work}/err.*"))
noted = sum(1 for e in entries if e["id"].startswith("rec-") and "audioExportPath" in e)
print(f"exports noted: {noted}/{writers}, gave up with a warning: {warned}, "
      f"recorder entries: {added}, lost: {len(lost)}")
sys.exit(1 if lost or (not with_recorder and noted < writers) else 0)
PY
}

run_round 0
run_round 1
