#!/usr/bin/env bash
# `cmake --install` puts the binary, the man page and the bash completion in
# place, the installed binary runs, and the installed completion completes
# (tests/completion_test.sh, with the installed binary for recording ids).
set -uo pipefail
build="$1"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
if ! DESTDIR="$dest" cmake --install "$build" --prefix /usr/local >/dev/null; then
  echo "cmake --install failed"; exit 1
fi
fail=0
for f in bin/colloquo-cli share/man/man1/colloquo-cli.1 share/bash-completion/completions/colloquo-cli; do
  [ -f "$dest/usr/local/$f" ] || { echo "not installed: $f"; fail=1; }
done
if ! "$dest/usr/local/bin/colloquo-cli" --help | head -1 | grep -q '^colloquo-cli — '; then
  echo "installed binary does not print its usage"; fail=1
fi
if ! bash "$(dirname "$0")/completion_test.sh" \
    "$dest/usr/local/share/bash-completion/completions/colloquo-cli" "$dest/usr/local/bin/colloquo-cli"; then
  echo "the installed completion fails"; fail=1
fi
[ "$fail" -eq 0 ] && echo "install: 1 passed, 0 failed" || exit 1
