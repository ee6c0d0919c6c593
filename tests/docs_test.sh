#!/usr/bin/env bash
# The man page renders without warnings; every error line the README's
# troubleshooting names is one the tool's sources can print; every documented
# environment variable is read by the code, and every variable the code reads
# is documented in the man page; the README's batch recipe transcribes exactly
# the recordings that have no transcript and can be read.
#
#   bash tests/docs_test.sh BINARY
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
fail=0
warnings="$(MANWIDTH=80 man --warnings -l "$root/doc/colloquo-cli.1" 2>&1 >/dev/null)"
if [ -n "$warnings" ]; then
  echo "man page warnings:"; echo "$warnings"; fail=1
fi

python3 - "$root" <<'PYTHON' || fail=1
import pathlib, re, sys

root = pathlib.Path(sys.argv[1])
sources = [p for folder in ("app", "library", "media", "export", "frames", "speech", "whisper", "transcribe")
           for p in sorted((root / folder).glob("*.[ch]*")) if not p.stem.endswith("_test")]
code = "\n".join(p.read_text(encoding="utf-8") for p in sources)
failures = []

# The text of every string literal, adjacent literals joined as the compiler
# joins them.
def literal_text(body):
    return re.sub(r'\\x([0-9A-Fa-f]{2})', lambda m: chr(int(m.group(1), 16)),
                  body.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\"))

fragments = set()
for run in re.finditer(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*', code):
    parts = re.findall(r'"((?:[^"\\\n]|\\.)*)"', run.group(0))
    text = literal_text("".join(parts))
    if len(text) >= 2:
        fragments.add(text)

def printable(message):
    """Whether the message is fixed text from the sources with only single
    words (numbers, names, paths) filled in between."""
    reachable = {0: False}  # position -> reached through a filled-in word
    for i in range(len(message) + 1):
        if i not in reachable:
            continue
        if i == len(message):
            return True
        for fragment in fragments:
            if message.startswith(fragment, i):
                reachable.setdefault(i + len(fragment), False)
        if not reachable[i]:
            j = i
            while j < len(message) and not message[j].isspace():
                j += 1
                reachable.setdefault(j, True)
    return False

readme = (root / "README.md").read_text(encoding="utf-8")
section = re.search(r"^## Troubleshooting\n(.*?)^## ", readme, re.S | re.M)
if not section:
    failures.append("README has no Troubleshooting section")
    lines = []
else:
    lines = re.findall(r"^    colloquo-cli: (.+)$", section.group(1), re.M)
if len(lines) < 4:
    failures.append("Troubleshooting names %d error lines" % len(lines))
for line in lines:
    if not printable(line):
        failures.append("no source prints: colloquo-cli: " + line)

# Environment variables: the README's table and the man page's entries.
documented = set(re.findall(r"^\| `([A-Z][A-Z0-9_]+)` \|", readme, re.M))
man = (root / "doc" / "colloquo-cli.1").read_text(encoding="utf-8")
environment = re.search(r"^\.SH ENVIRONMENT\n(.*?)^\.SH ", man, re.S | re.M)
man_names = set(re.findall(r"^\.TP\n\.B ([A-Z][A-Z0-9_]+)$", environment.group(1), re.M)) if environment else set()
if not documented or not man_names:
    failures.append("no environment variables documented (README table, man ENVIRONMENT)")
for name in sorted(documented | man_names):
    if '"%s"' % name not in code or "getenv" not in code:
        failures.append("documented but never read: " + name)
for name in sorted(documented - man_names):
    failures.append("in the README's Environment table but not the man page's: " + name)
for name in sorted(man_names):
    if "`" + name not in readme:
        failures.append("in the man page's ENVIRONMENT but nowhere in the README: " + name)
for name in sorted(set(re.findall(r'getenv\("([A-Za-z0-9_]+)"\)', code))):
    if name not in man_names:
        failures.append("read but not in the man page's ENVIRONMENT: " + name)

for failure in failures:
    print(failure)
print("docs: %d error lines and %d variables checked, %d problems"
      % (len(lines), len(documented | man_names), len(failures)))
sys.exit(1 if failures else 0)
PYTHON
# The batch recipe, run as the README prints it, with a colloquo-cli whose
# transcript only notes the id it was given.
sandbox="$(mktemp -d)"
trap 'rm -rf "$sandbox"' EXIT
home="$sandbox/home"
data="$home/Library/Application Support/Colloquo"
mkdir -p "$data/transcripts" "$home/Movies/Colloquo" "$sandbox/bin"
ffmpeg -y -hide_banner -loglevel error -f lavfi -i "sine=duration=1" "$home/Movies/Colloquo/talk one.m4a"
cp "$home/Movies/Colloquo/talk one.m4a" "$home/Movies/Colloquo/done.m4a"
ffmpeg -y -hide_banner -loglevel error -f lavfi -i "testsrc=duration=1" -pix_fmt yuv420p "$home/Movies/Colloquo/silent.mp4"
printf 'not media' > "$home/Movies/Colloquo/broken.mov"
cat > "$data/recordings.json" <<JSON
[{"id": "talk-1", "filePath": "~/Movies/Colloquo/talk one.m4a"},
 {"id": "done-1", "filePath": "~/Movies/Colloquo/done.m4a"},
 {"id": "gone-1", "filePath": "~/Movies/Colloquo/gone.m4a"}]
JSON
printf 'done\n' > "$data/transcripts/done-1.md"
cat > "$sandbox/bin/colloquo-cli" <<SH
#!/bin/sh
if [ "\$1" = transcript ]; then echo "\$*" >> "$sandbox/transcribed"; exit 0; fi
exec "$cli" "\$@"
SH
chmod +x "$sandbox/bin/colloquo-cli"
recipe="$(sed -n '/^\*\*Every recording at once/,/^## /{/^    /s/^    //p}' "$root/README.md")"
if ! (cd "$home" && HOME="$home" PATH="$sandbox/bin:$PATH" bash -c "$recipe") 2>"$sandbox/err"; then
  echo "the batch recipe fails:"; cat "$sandbox/err"; fail=1
fi
if [ "$(cat "$sandbox/transcribed" 2>/dev/null)" != "transcript talk-1 --lang en-US" ]; then
  echo "the batch recipe transcribed: $(cat "$sandbox/transcribed" 2>/dev/null)"; fail=1
fi
[ "$fail" -eq 0 ] && echo "docs: 1 passed, 0 failed" || exit 1
