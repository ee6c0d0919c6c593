#!/usr/bin/env bash
# `cmake --install` puts the binary, its media module, the man page and the
# bash completion in place, the installed binary runs and finds its media
# module, and the installed completion completes (tests/completion_test.sh,
# with the installed binary for recording ids).
set -uo pipefail
build="$1"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
if ! DESTDIR="$dest" cmake --install "$build" --prefix /usr/local >/dev/null; then
  echo "cmake --install failed"; exit 1
fi
fail=0
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
for f in bin/colloquo-cli "$libdir/colloquo-cli/colloquo-media.so" share/man/man1/colloquo-cli.1 \
         share/bash-completion/completions/colloquo-cli; do
  [ -f "$dest/usr/local/$f" ] || { echo "not installed: $f"; fail=1; }
done
if ! "$dest/usr/local/bin/colloquo-cli" --help | head -1 | grep -q '^colloquo-cli — '; then
  echo "installed binary does not print its usage"; fail=1
fi
# A command that reads media loads the installed module, not the build's.
media="$dest/tone.wav"
python3 - "$media" <<'PY'
import struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(struct.pack("<h", 0) * 16000)
PY
if ! HOME="$dest" LD_DEBUG=libs "$dest/usr/local/bin/colloquo-cli" info "$media" --json \
    2>"$dest/loaded" | grep -q '"audioTrackCount": 1'; then
  echo "installed binary cannot read media"; fail=1
fi
if ! grep -qF "$dest/usr/local/$libdir/colloquo-cli/colloquo-media.so" "$dest/loaded"; then
  echo "installed binary did not load the installed media module"; fail=1
fi
if ! bash "$(dirname "$0")/completion_test.sh" \
    "$dest/usr/local/share/bash-completion/completions/colloquo-cli" "$dest/usr/local/bin/colloquo-cli"; then
  echo "the installed completion fails"; fail=1
fi

# Without root: into ~/.local, where bash-completion and man look by
# themselves, and into another prefix, found through XDG_DATA_DIRS and PATH.
home="$dest/home"
other="$dest/opt/colloquo"
mkdir -p "$home"
for prefix in "$home/.local" "$other"; do
  if ! HOME="$home" cmake --install "$build" --prefix "$prefix" >/dev/null; then
    echo "cmake --install --prefix $prefix failed"; fail=1
  fi
done
# What a new interactive bash does on the first TAB after colloquo-cli.
loads() {  # loads HOME XDG_DATA_DIRS|"" -> the completion's function, if any
  env -u BASH_COMPLETION_USER_DIR -u XDG_DATA_HOME HOME="$1" ${2:+XDG_DATA_DIRS="$2"} \
    bash --norc --noprofile -c 'source /usr/share/bash-completion/bash_completion
      __load_completion colloquo-cli && complete -p colloquo-cli' 2>/dev/null
}
if [[ "$(loads "$home" "")" != *"-F _colloquo_cli colloquo-cli"* ]]; then
  echo "bash-completion does not find the completion under ~/.local"; fail=1
fi
if [[ "$(loads "$dest" "$other/share:/usr/local/share:/usr/share")" != *"-F _colloquo_cli colloquo-cli"* ]]; then
  echo "bash-completion does not find the completion through XDG_DATA_DIRS"; fail=1
fi
if [[ -n "$(loads "$dest" "")" ]]; then
  echo "the completion is found without being installed for this user"; fail=1
fi
for prefix in "$home/.local" "$other"; do
  if ! PATH="$prefix/bin:$PATH" HOME="$home" env -u MANPATH man -w colloquo-cli 2>/dev/null |
      grep -qxF "$prefix/share/man/man1/colloquo-cli.1"; then
    echo "man does not find the page installed under $prefix"; fail=1
  fi
done
[ "$fail" -eq 0 ] && echo "install: 1 passed, 0 failed" || exit 1
