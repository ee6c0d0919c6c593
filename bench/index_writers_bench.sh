#!/usr/bin/env bash
# Concurrent writers of one recordings.json: N export-audio runs of N
# recordings at once, while a stand-in recorder appends an entry every 3 ms
# (new file renamed over the old, no lock, as an application saves). Passes
# when every export that succeeded is noted, and no recorder entry is lost.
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
python3 - "$work/rec" "$data/recordings.json" "$writers" <<'PY'
import json, shutil, sys
folder, index, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
entries = []
for i in range(count):
    if i: shutil.copy(f"{folder}/0.m4a", f"{folder}/{i}.m4a")
    entries.append({"id": f"rec-{i}", "filePath": f"{folder}/{i}.m4a", "createdAt": 1000 + i})
json.dump(entries, open(index, "w"))
PY

# The recorder: appends until told to stop, then reports how many it added.
python3 - "$data/recordings.json" "$work/stop" > "$work/recorder.count" <<'PY' &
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

start=$(date +%s%N)
pids=()
for i in $(seq 0 $((writers - 1))); do
  HOME="$home" "$binary" export-audio "rec-$i" >/dev/null 2>"$work/err.$i" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
touch "$work/stop"
wait "$recorder"

python3 - "$data/recordings.json" "$(cat "$work/recorder.count")" "$writers" "$work" <<'PY'
import glob, json, sys
entries = json.load(open(sys.argv[1]))
added, writers, work = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ids = {e["id"] for e in entries}
lost = [i for i in range(added) if f"recorder-{i}" not in ids]
warned = sum("Index changed" in open(p).read() for p in glob.glob(f"{work}/err.*"))
noted = sum(1 for e in entries if e["id"].startswith("rec-") and "audioExportPath" in e)
print(f"exports noted: {noted}/{writers}, gave up with a warning: {warned}, "
      f"recorder entries: {added}, lost: {len(lost)}")
sys.exit(1 if lost or noted + warned < writers else 0)
PY
echo "$bench: $writers parallel exports in ${elapsed_ms} ms, $failed failed"
[ "$failed" -eq 0 ]
