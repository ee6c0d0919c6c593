#!/usr/bin/env bash
# The bash completion, loaded the way a login shell loads it (bash-completion
# first), completes whole file names with spaces and quotes as one word,
# recording ids from `colloquo-cli list --json`, options with the exclusive
# ones left out, and option values.
#
#   bash tests/completion_test.sh COMPLETION_FILE BINARY
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
completion="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
binary="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
[ -f /usr/share/bash-completion/bash_completion ] || {
  echo "bash-completion is not installed (scripts/setup.sh installs it)"; exit 1; }

sandbox="$(mktemp -d)"
trap 'rm -rf "$sandbox"' EXIT
home="$sandbox/home"
data="$home/Library/Application Support/Colloquo"
mkdir -p "$data" "$home/Movies/Colloquo" "$sandbox/bin" "$sandbox/work/Sub Dir" \
         "$sandbox/work/Standup.vpk" "$sandbox/work/x:y dir"
ln -s "$binary" "$sandbox/bin/colloquo-cli"
cd "$sandbox/work"
# Recordings as the recorder names them; none needs to be playable here.
for f in "Design Review 2026-12-15.mov" "Design Sync.MP4" "it's (final) & done.m4a" \
         "notes.txt" "voice:memo.wav" "Subs.vtt"; do
  printf 'x' > "$f"
done
printf 'x' > "$home/Movies/Colloquo/scanned.mov"
cat > "$data/recordings.json" <<JSON
[
  {"id": "design-review-1", "filePath": "$sandbox/work/Design Review 2026-12-15.mov",
   "createdAt": "2026-12-15T10:00:00Z"},
  {"id": "weekly sync", "filePath": "$sandbox/work/Design Sync.MP4",
   "createdAt": "2026-12-14T10:00:00Z"},
  {"id": "say \"hi\"", "filePath": "$sandbox/work/notes.txt", "createdAt": "2026-12-13T10:00:00Z"}
]
JSON
scanned_id="$(HOME="$home" "$binary" list --json | sed -n 's/^    "id": "\(file-[0-9a-f]*\)",$/\1/p')"
[ -n "$scanned_id" ] || { echo "no id for the scanned recording"; exit 1; }

# words typed, "|" between them (the last one is being completed)
#                                        expected completions, sorted, "|" between them
cases=(
  'tr'                                   'transcript'
  'i'                                    'info|interview-mode'
  # Recording files: whole names, whatever characters they hold.
  'transcript|Design\ R'                 'Design Review 2026-12-15.mov'
  "transcript|\"Design R"                'Design Review 2026-12-15.mov'
  "transcript|'Design R"                 'Design Review 2026-12-15.mov'
  'transcript|Design'                    'Design Review 2026-12-15.mov|Design Sync.MP4'
  "info|it"                              "it's (final) & done.m4a"
  'info|voice:'                          'memo.wav'
  'export-audio|S'                       'Standup.vpk|Sub Dir'
  'info|notes'                           ''
  # Recording ids from the tool's own listing, and latest.
  'info|des'                             'design-review-1'
  'info|wee'                             'weekly sync'
  'info|say'                             'say "hi"'
  "info|file-"                           "$scanned_id"
  'info|la'                              'latest'
  'info|./D'                             './Design Review 2026-12-15.mov|./Design Sync.MP4'
  # Once the recording is there, only options.
  'info|latest|'                         '--help|--json'
  'transcript|latest|-'                  '--engine|--force|--format|--from|--help|--json|--lang|--mic-track|--out|--speakers|--to'
  'transcript|latest|--json|--f'         '--force|--format|--from'
  'transcript|latest|--json|--fo'        '--force|--format'
  'transcript|latest|--format|srt|--fo'  '--force'
  'list|-'                               '--dir|--help|--json|--limit'
  # Options that exclude each other.
  'extract-frames|latest|--at|5|-'       '--help|--json|--out-dir'
  'extract-frames|latest|--count|2|--'   '--help|--json|--out-dir'
  'extract-frames|latest|--every|5|-'    '--help|--json|--out-dir'
  'interview-mode|-'                     '--help|--off|--on|--status'
  'interview-mode|--on|-'                '--help'
  'interview-mode|--status|'             '--help'
  # Option values.
  'export-audio|latest|--track|'         'mic|mixed|system'
  'transcript|latest|--lang|'            'en-US|zh-CN'
  'transcript|latest|--lang|e'           'en-US'
  'transcript|latest|--engine|'          'apple|auto|whisper'
  'transcript|latest|--format|'          'markdown|srt|vtt'
  'transcript|latest|--mic-track|'       '0|1'
  'transcript|latest|--speakers|'        ''
  'extract-frames|latest|--count|'       ''
  'list|--dir|S'                         'Standup.vpk|Sub Dir'
  'export-audio|latest|--out|S'          'Standup.vpk|Sub Dir'
  'transcript|latest|--out|S'            'Standup.vpk|Sub Dir|Subs.vtt'
  'export-audio|latest|--out|x:'         'y dir'
  'list|--dir|x:y\ '                     'y dir'
  'help|'                                ''
  '--v'                                  '--version'
  '--version|'                           ''
  # search takes the user's words, never a recording.
  'se'                                   'search'
  'search|'                              ''
  'search|Des'                           ''
  'search|budget|-'                      '--context|--exact|--help|--json'
)

# Each case's words are handed over as the shell splits them.
status=0
queries=() expected=()
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  queries+=("${cases[i]}") expected+=("${cases[i + 1]}")
done
answers="$(printf '%s\n' "${queries[@]}" |
  HOME="$home" PATH="$sandbox/bin:$PATH" bash --norc --noprofile "$here/complete_words.sh" "$completion")"
mapfile -t got <<<"$answers"
failed=0
for ((i = 0; i < ${#queries[@]}; i++)); do
  if [[ ${got[i]-} != "${expected[i]}" ]]; then
    echo "completing '${queries[i]}': expected '${expected[i]}', got '${got[i]-}'"
    failed=$((failed + 1))
  fi
done
echo "completion: $((${#queries[@]} - failed)) passed, $failed failed"
((failed == 0)) || status=1

# What readline puts on the line: an interactive bash on a terminal, the
# line typed up to TAB.
#            typed                                  the line after TAB
typing=(
  'colloquo-cli transcript Design\ R'              'colloquo-cli transcript Design\ Review\ 2026-12-15.mov '
  'colloquo-cli transcript "Design R'              'colloquo-cli transcript "Design Review 2026-12-15.mov" '
  "colloquo-cli info it"                           "colloquo-cli info it\\'s\\ \\(final\\)\\ \\&\\ done.m4a "
  'colloquo-cli info wee'                          'colloquo-cli info weekly\ sync '
)
python3 - "$completion" "$home" "$sandbox/bin:$PATH" "${typing[@]}" <<'PYTHON' || status=1
import os, pty, re, select, sys, time

completion, home, path, cases = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

def read_for(fd, seconds):
    out, end = b"", time.time() + seconds
    while time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                out += os.read(fd, 4096)
            except OSError:
                break
    return out.decode(errors="replace")

def clean(echoed):
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", echoed).replace("\r", "")

failed = passed = 0
for typed, expected in zip(cases[::2], cases[1::2]):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(HOME=home, PATH=path, TERM="dumb")
        os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
    os.write(fd, ("PS1='> '; bind 'set bell-style none'; source /usr/share/bash-completion/bash_completion; "
                  "source '%s'; echo READY\n" % completion).encode())
    seen = ""
    for _ in range(100):
        seen += read_for(fd, 0.1)
        if "\nREADY" in seen.replace("\r", ""):
            break
    read_for(fd, 0.2)
    os.write(fd, (typed + "\t").encode())
    # The completion runs colloquo-cli; a loaded machine may take a while.
    echoed = ""
    for _ in range(100):
        echoed += read_for(fd, 0.1)
        if clean(echoed) == expected:
            break
    echoed += read_for(fd, 0.3)  # and nothing more comes
    os.write(fd, b"\x03exit\n")
    read_for(fd, 0.3)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(fd)
    line = clean(echoed)
    if line != expected:
        print("typing %r then TAB: expected %r, got %r" % (typed, expected, line))
        failed += 1
    else:
        passed += 1
print("readline: %d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
PYTHON
exit $status
