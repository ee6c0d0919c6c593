# Shared by the benchmark scripts: finding the binary and the tools they need.
# Source it after setting `bench` to the script's name.

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# bench_binary [PATH]: the colloquo-cli to time (default build/colloquo-cli),
# as an absolute path; exits when there is none.
bench_binary() {
  local binary
  binary="$(realpath "${1:-$bench_root/build/colloquo-cli}")"
  [[ -x "$binary" ]] || { echo "$bench: no colloquo-cli at $binary (build first)" >&2; exit 1; }
  printf '%s\n' "$binary"
}

# bench_require TOOL...: exits when one of the tools is not installed
# (bash scripts/setup.sh --bench installs them).
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench: $tool is not installed" >&2; exit 1; }
  done
}

# wer REFERENCE HYPOTHESIS: word error rate (substitutions + deletions +
# insertions over reference words) after lower-casing and dropping punctuation.
wer() {
  python3 - "$1" "$2" <<'PY'
import re, sys
def words(text):
    return re.findall(r"[a-z0-9']+", text.lower())
ref, hyp = words(sys.argv[1]), words(sys.argv[2])
row = list(range(len(hyp) + 1))
for i, r in enumerate(ref, 1):
    prev, row[0] = row[0], i
    for j, h in enumerate(hyp, 1):
        cur = min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
        prev, row[j] = row[j], cur
print(f"{row[-1]} {len(ref)}")
PY
}

# bench_work: sets `work` to a new scratch folder, with `work/home` in it,
# that is removed when the script exits.
bench_work() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/${bench//_/-}-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home"
}

# bench_recordings [FOLDER]: sets `folder`, where the recordings are made and
# kept: FOLDER when given (reused by later runs), else inside `work`.
bench_recordings() {
  folder="$(realpath -m "${1:-$work/recordings}")"
  mkdir -p "$folder"
}
