#!/usr/bin/env bash
# Speed of `export-audio` on an MPEG-4 audio file whose sync-sample table
# lists only its first sample (legal: every AAC packet decodes on its own,
# but a reader that trusts the table finds no other place to start), against
# the same file without that table.
#
# Makes a 10-minute stereo AAC recording (the index after the media), and a
# copy with a one-entry sync-sample table added to its track, then times
# `colloquo-cli export-audio <file> --force --out <tmp>.m4a` on both with
# hyperfine (one worker per hardware thread) and prints the time ratio; 1.0
# means the table costs nothing. Both exports must give the same bytes.
#
# Usage: bench/sync_sample_bench.sh [colloquo-cli binary] [folder]
#   binary  default: build/colloquo-cli under the source tree
#   folder  where the recordings are made (and kept); default: a temporary
#           folder removed at the end. Recordings found there are reused.
# Needs ffmpeg, hyperfine and python3 (scripts/setup.sh --bench).
set -euo pipefail

bench=sync_sample_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
bench_require ffmpeg hyperfine python3

bench_work
bench_recordings "${2:-}"
unset COLLOQUO_EXPORT_JOBS

plain="$folder/tone-10min.m4a"
table="$folder/tone-10min-one-sync-sample.m4a"
if [[ ! -s "$plain" ]]; then
  echo "Making a 10-minute recording ..."
  ffmpeg -nostdin -y -hide_banner -loglevel error \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.1:sample_rate=48000:duration=600" \
    -ac 2 -c:a aac -b:a 128k "$plain.part.m4a"
  mv "$plain.part.m4a" "$plain"
fi
if [[ ! -s "$table" ]]; then
  # Adds `stss` (one entry: sample 1) at the end of the track's sample
  # table and grows every box around it; the media comes first, so no
  # chunk offset moves.
  python3 - "$plain" "$table" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
stss = struct.pack(">I4sIII", 20, b"stss", 0, 1, 1)
def find(start, end, kind):
    at = start
    while at + 8 <= end:
        size, name = struct.unpack(">I4s", data[at:at + 8])
        if name == kind:
            return at, size
        at += size
    raise SystemExit("no %s box" % kind.decode())
path, start, end = [], 0, len(data)
for kind in (b"moov", b"trak", b"mdia", b"minf", b"stbl"):
    at, size = find(start, end, kind)
    path.append(at)
    start, end = at + 8, at + size
if data.find(b"stss", path[-1], end) != -1:
    raise SystemExit("the track already has a sync-sample table")
data[end:end] = stss
for at in path:
    size = struct.unpack(">I", data[at:at + 4])[0]
    data[at:at + 4] = struct.pack(">I", size + len(stss))
open(sys.argv[2], "wb").write(data)
PY
fi

q() { printf '%q' "$1"; }
cli="env HOME=$(q "$work/home") $(q "$binary")"
ours() { echo "$cli export-audio $(q "$1") --force --out $(q "$2")"; }

eval "$(ours "$plain" "$work/plain.m4a")" >/dev/null
eval "$(ours "$table" "$work/table.m4a")" >/dev/null
if cmp -s "$work/plain.m4a" "$work/table.m4a"; then
  echo "same bytes with and without the table"
else
  echo "sync_sample_bench: the table changed the export's bytes" >&2
fi

hyperfine --style basic --warmup 1 --runs 3 --export-json "$work/times.json" \
  -n "export-audio (10 min, every sample a sync sample)" "$(ours "$plain" "$work/out.m4a")" \
  -n "export-audio (10 min, one-entry sync-sample table)" "$(ours "$table" "$work/out.m4a")"

python3 - "$work/times.json" <<'EOF_PY'
import json, sys
plain, table = (r["mean"] for r in json.load(open(sys.argv[1]))["results"])
print(f"time: without the table {plain:.2f} s, with it {table:.2f} s, ratio {table / plain:.2f}x")
EOF_PY
