#!/usr/bin/env bash
# Speed of `search` over a large library against `grep -ri` over the same
# transcripts folder.
#
# Makes a library of 500 recordings, each with a cached transcript of an hour
# (two sides, a segment every 2 to 6 seconds; one in five in Chinese), runs
# one search to build the index beside the cache (timed once: what the first
# search after many new transcripts costs), then times with hyperfine, side
# by side:
#   - `colloquo-cli search budget --exact` (literal only),
#   - `colloquo-cli search budget` (literal, then by sound),
#   - `colloquo-cli search 'design review meeting'` (a phrase said now and
#     then, literal, then by sound),
#   - `colloquo-cli search 预算` (Chinese: literal only, no pronunciation),
#   - `colloquo-cli search Zanzibar --exact` (a name said nowhere: what
#     asking whether anyone ever said something costs),
#   - `grep -ri` of the same query over the transcripts folder,
# and prints the ratio of each pair; `colloquo-cli --help` and `list --limit
# 0` show what starting the program (loading its shared libraries) and
# discovery cost before any searching. `search` runs discovery, checks every
# transcript's stamp against its index entry, scans the folded texts (and the
# phones) kept there and makes its hits from the segments and the copy of
# the transcript kept beside them; grep scans every byte of every file.
#
# Last runs (8 hardware threads, shared, load average 5-10; the elapsed
# times moved by a third from run to run): 75-91 ms for `search budget
# --exact`, 80-154 ms for `search budget`, 46-59 ms for `search 预算`, 34-40
# ms for `search Zanzibar --exact`, against 18-27, 16-30, 15-19 and 33-37 ms
# for grep: ratios 3.4-4.2, 4.1-5.2, 2.6-3.5 and 1.0-1.1 (processor time:
# 6.5-7.6, 11-15, 5-6 and 1.3-1.5). The build before the per-record filters,
# in the same runs: 67-125, 89-153, 53-89 and 44-61 ms. `--help` took 14-24
# ms and `list --limit 0` 24-49 ms.
#
# Usage: bench/search_bench.sh [--keep DIR] [colloquo-cli binary]
#   --keep DIR  makes the library in DIR and keeps it there; a later run with
#               the same DIR reuses it (and its index), for profiling.
set -euo pipefail

bench=search_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
keep=""
if [[ "${1:-}" == "--keep" ]]; then
  keep="${2:?--keep needs a folder}"
  shift 2
fi
binary="$(bench_binary "${1:-}")"
bench_require hyperfine grep python3 jq bc

work="$(mktemp -d "${TMPDIR:-/tmp}/search-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
home="$work/home"
if [[ -n "$keep" ]]; then
  mkdir -p "$keep"
  home="$(realpath "$keep")/home"
fi
data="$home/Library/Application Support/Colloquo"
made="$home/.made"
mkdir -p "$data/transcripts" "$home/Movies/Colloquo"

[[ -f "$made" ]] || python3 - "$home" "$data" <<'PY'
import json, os, random, sys
home, data = sys.argv[1], sys.argv[2]
random.seed(7)
english = ("the we our team product quarter plan review design customer release meeting next "
           "week problem idea numbers think really should could would maybe interview "
           "question answer process data model user feedback launch so and then it was is "
           "that this you they there what when how good right okay yes no about time people "
           "work first last year month today tomorrow call email send share screen slide "
           "deck chart sales market price cost revenue growth hiring office remote").split()
chinese = list("我们讨论了这个项目的问题下周需要发布新版本客户反馈很好设计评审会议时间今天明天")
system, me = "面试官 / 对方", "我"
entries = []
for i in range(500):
    rid = f"bench-{i:03d}"
    path = f"{home}/Movies/Colloquo/{rid}.m4a"
    open(path, "wb").close()
    entries.append({"id": rid, "filePath": path,
                    "createdAt": f"2026-{1 + i // 28 % 12:02d}-{1 + i % 28:02d}T10:00:00Z"})
    lines = ["# Meeting Transcript", f"- Source: {rid}.m4a", "- Duration: 01:00:00",
             "- Audio Mode: Dual-Track (Track 1 = System/Interviewer, Track 2 = Mic/Me)",
             "- Engine: apple", f"- Language: {'zh-CN' if i % 5 == 0 else 'en-US'}", ""]
    t = 0.0
    while t < 3600:
        words = random.choices(chinese if i % 5 == 0 else english, k=random.randint(6, 18))
        # The words searched for come up now and then, as a topic does.
        if random.random() < 0.01:
            words.insert(random.randrange(len(words)), "预算" if i % 5 == 0 else "Budget")
        text = ("" if i % 5 == 0 else " ").join(words)
        if i % 5 and random.random() < 0.1:
            text = text.capitalize()
        s, sec = int(t), int(t)
        clock = f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60:02d}:{s % 60:02d}"
        lines.append(f"[{clock}] **{system if random.random() < 0.5 else me}**: {text}")
        t += random.uniform(2, 6)
    with open(f"{data}/transcripts/{rid}.md", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
json.dump(entries, open(f"{data}/recordings.json", "w"))
PY
touch "$made"
echo "500 transcripts, $(cat "$data"/transcripts/*.md | wc -l) lines," \
     "$(du -sh "$data/transcripts" | cut -f1)"

q() { printf '%q' "$1"; }
cli="env HOME=$(q "$home") $(q "$binary")"
folder="$(q "$data/transcripts")"
# Both must work, and find lines, before they are timed.
start=$(date +%s.%N)
$cli search budget --exact >/dev/null
echo "first search (indexing 500 transcripts unless kept): $(echo "$(date +%s.%N) - $start" | bc) s"
for word in budget 预算; do
  ours="$($cli search "$word" --exact --json 2>/dev/null | jq length)"
  theirs="$(grep -ri -- "$word" "$data/transcripts" | wc -l)"
  echo "$word: search finds $ours segments, grep -ri $theirs lines"
  [[ "$ours" -gt 0 ]] || { echo "$bench: search found nothing" >&2; exit 1; }
done
echo "budget by sound too: $($cli search budget --json | jq length) hits"
phrase="design review meeting"
echo "$phrase: search finds $($cli search "$phrase" --json | jq length) hits (by sound too)," \
     "grep -ri $(grep -ri -- "$phrase" "$data/transcripts" | wc -l) lines"

hyperfine --style basic --warmup 2 --runs 10 --export-json "$work/times.json" \
  -n "colloquo-cli search budget --exact" "$cli search budget --exact >/dev/null" \
  -n "grep -ri budget" "grep -ri budget $folder >/dev/null" \
  -n "colloquo-cli search budget" "$cli search budget >/dev/null" \
  -n "grep -ri budget (again)" "grep -ri budget $folder >/dev/null" \
  -n "colloquo-cli search '$phrase'" "$cli search $(q "$phrase") >/dev/null" \
  -n "grep -ri '$phrase'" "grep -ri $(q "$phrase") $folder >/dev/null" \
  -n "colloquo-cli search 预算" "$cli search 预算 >/dev/null 2>&1" \
  -n "grep -ri 预算" "grep -ri 预算 $folder >/dev/null" \
  -n "colloquo-cli search Zanzibar --exact" "$cli search Zanzibar --exact >/dev/null || true" \
  -n "grep -ri Zanzibar" "grep -ri Zanzibar $folder >/dev/null || true" \
  -n "colloquo-cli --help" "$cli --help >/dev/null" \
  -n "colloquo-cli list --limit 0" "$cli list --limit 0 >/dev/null"

python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
# Processor time (user and system) beside the elapsed time: on a shared
# machine the elapsed time moves with the load, the processor time less.
cpu = lambda r: r["user"] + r["system"]
for ours, theirs in zip(results[:10:2], results[1:10:2]):
    print(f"{ours['command']}: {ours['mean'] * 1000:.0f} ms vs {theirs['command']}: "
          f"{theirs['mean'] * 1000:.0f} ms, ratio {ours['mean'] / theirs['mean']:.2f}; "
          f"processor {cpu(ours) * 1000:.0f} vs {cpu(theirs) * 1000:.0f} ms, "
          f"ratio {cpu(ours) / cpu(theirs):.2f}")
for floor in results[10:]:
    print(f"{floor['command']}: {floor['mean'] * 1000:.0f} ms, processor {cpu(floor) * 1000:.0f} ms")
PY
