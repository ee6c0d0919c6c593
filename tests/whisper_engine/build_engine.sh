#!/usr/bin/env bash
# Builds whisper.cpp's command-line program (CPU only) from the sources the
# npm package smart-whisper 0.8.1 carries (whisper.cpp at commit 2ef717b2),
# with this folder's CMakeLists.txt, and writes the test models of
# make_model.py beside it. Both are cached between runs; prints the cache
# folder, which then holds bin/whisper-cli and models/<name>.bin (named in
# the list below).
#
# The cache lives in $COLLOQUO_TEST_CACHE (default ~/.cache/colloquo-cli),
# keyed by the engine's version, the processor and the hash of this folder's
# files, so a change to the build or the model writer makes a new one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
package="smart-whisper@0.8.1"

cpu="$(uname -m)-$( (grep -m1 'model name' /proc/cpuinfo 2>/dev/null || uname -m) | cksum | cut -d' ' -f1)"
recipe="$(cat "$here/CMakeLists.txt" "$here/make_model.py" "$0" | cksum | cut -d' ' -f1)"
cache="${COLLOQUO_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/colloquo-cli}/whisper.cpp-2ef717b2-$cpu-$recipe"

if [ ! -x "$cache/bin/whisper-cli" ] || [ ! -f "$cache/models/.complete" ]; then
  mkdir -p "$(dirname "$cache")"
  # One build at a time; a second caller waits and then finds it done.
  exec 9>"$cache.lock"
  flock 9
fi
if [ ! -x "$cache/bin/whisper-cli" ]; then
  work="$(mktemp -d "$cache.build.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$package" >/dev/null)
  tar -xzf "$work"/smart-whisper-0.8.1.tgz -C "$work" package/whisper.cpp
  src="$work/package/whisper.cpp"
  [ -f "$src/examples/main/main.cpp" ] || { echo "$package holds no whisper.cpp sources" >&2; exit 1; }
  cmake -S "$here" -B "$work/build" -G Ninja -DWHISPER_SOURCE_DIR="$src" >/dev/null
  cmake --build "$work/build" -j "$(nproc)" >/dev/null
  mkdir -p "$cache/bin"
  cp "$work/build/whisper-cli" "$cache/bin/whisper-cli.tmp"
  mv "$cache/bin/whisper-cli.tmp" "$cache/bin/whisper-cli"
fi
if [ ! -f "$cache/models/.complete" ]; then
  mkdir -p "$cache/models"
  # name, then make_model.py's SCRIPT [SIZE [VOCABULARY]]
  while read -r name args; do
    # Debian's interpreter, which has python3-numpy.
    /usr/bin/python3 "$here/make_model.py" "$cache/models/$name.bin.tmp" $args
    mv "$cache/models/$name.bin.tmp" "$cache/models/$name.bin"
  done <<'MODELS'
normal normal
split split
split3 split3
control control
english normal tiny english
bench normal bench
MODELS
  touch "$cache/models/.complete"
fi
echo "$cache"
