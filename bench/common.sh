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
