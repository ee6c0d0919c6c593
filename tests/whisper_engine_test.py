#!/usr/bin/env python3
"""End-to-end tests of `transcript --engine whisper` on a real whisper.cpp
command-line program, built from source with small random-weight models by
tests/whisper_engine/build_engine.sh (cached between runs).

Usage: whisper_engine_test.py COLLOQUO_CLI
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLI = os.path.abspath(sys.argv[1])
SYSTEM = "面试官 / 对方"
ME = "我"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def clock(seconds):
    whole = int(seconds)
    h, m, s = whole // 3600, whole % 3600 // 60, whole % 60
    return "%02d:%02d:%02d" % (h, m, s) if h else "%02d:%02d" % (m, s)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-y", "-hide_banner", "-loglevel", "error", *args], check=True)


# The real engine this test built; other tests running at the same time
# start stand-ins of the same name, which are not counted.
ENGINE_BINARY = None


def engine_processes():
    """Pids of running processes of the real engine (zombies are not running)."""
    pids = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index(b"(") + 1:stat.rindex(b")")]
        state = stat[stat.rindex(b")") + 2:stat.rindex(b")") + 3]
        if name != b"whisper-cli" or state == b"Z":
            continue
        try:
            exe = os.path.realpath("/proc/%s/exe" % entry)
        except OSError:
            continue
        if ENGINE_BINARY is None or exe == ENGINE_BINARY:
            pids.add(int(entry))
    return pids


class Home:
    """A home folder with the engine on PATH and a private TMPDIR."""

    def __init__(self, cache, root, engine_wrapper=None):
        self.path = tempfile.mkdtemp(prefix="home-", dir=root)
        self.tmp = os.path.join(self.path, "tmp")
        self.bin = os.path.join(self.path, "bin")
        os.makedirs(self.tmp)
        os.makedirs(self.bin)
        engine = os.path.join(self.bin, "whisper-cli")
        real = os.path.join(cache, "bin", "whisper-cli")
        if engine_wrapper:
            with open(engine, "w") as f:
                f.write(engine_wrapper.replace("@REAL@", real))
            os.chmod(engine, 0o755)
        else:
            os.symlink(real, engine)

    def env(self, model):
        env = {k: v for k, v in os.environb.items()
               if not k.startswith(b"COLLOQUO_") and k not in (b"HOME", b"TMPDIR", b"PATH")}
        env[b"HOME"] = self.path.encode()
        env[b"TMPDIR"] = self.tmp.encode()
        env[b"PATH"] = (self.bin + ":/usr/bin:/bin").encode()
        env[b"COLLOQUO_WHISPER_MODEL"] = model if isinstance(model, bytes) else model.encode()
        return env

    def transcript(self, recording, model, *options):
        return subprocess.run([CLI, "transcript", recording, "--engine", "whisper", "--force",
                               "--json", *options],
                              env=self.env(model), capture_output=True, cwd=self.path)

    def nothing_left(self, label):
        check(os.listdir(self.tmp) == [], label + ": work folder left: %s" % os.listdir(self.tmp))


def markdown_body(result):
    document = json.loads(result.stdout)
    return document["markdown"].split("\n\n", 1)[1]


def engine_rows(cache, model, wav):
    """The engine's own segments for `wav`, run by hand."""
    base = wav[:-4]
    subprocess.run([os.path.join(cache, "bin", "whisper-cli"), "-m", model, "-f", wav,
                    "-l", "en", "-oj", "-of", base], check=True, capture_output=True)
    with open(base + ".json", encoding="utf-8") as f:
        return json.load(f)["transcription"]


def main():
    cache = subprocess.run(["bash", os.path.join(HERE, "whisper_engine", "build_engine.sh")],
                           check=True, capture_output=True, text=True).stdout.strip()
    models = os.path.join(cache, "models")
    global ENGINE_BINARY
    ENGINE_BINARY = os.path.realpath(os.path.join(cache, "bin", "whisper-cli"))
    root = tempfile.mkdtemp(prefix="colloquo-whisper-test-")
    try:
        run_all(cache, models, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("whisper engine: all passed")
    return 0


def run_all(cache, models, root):
    # System audio 4 s; the microphone 3 s, starting 1.5 s in.
    movie = os.path.join(root, "two-track.mov")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-itsoffset", "1.5",
           "-f", "lavfi", "-i", "sine=frequency=880:duration=3", "-map", "0:a", "-map", "1:a",
           "-c:a", "aac", movie)
    single = os.path.join(root, "single.m4a")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "aac", single)

    # A normal two-track transcript equals the engine's own JSON, segment by
    # segment, and the two engine runs overlap in time.
    log = os.path.join(root, "runs.log")
    wrapper = ("#!/bin/sh\necho \"start $(date +%s.%N)\" >> " + log + "\n"
               "\"@REAL@\" \"$@\"\nrc=$?\necho \"end $(date +%s.%N)\" >> " + log + "\nexit $rc\n")
    home = Home(cache, root, wrapper)
    result = home.transcript(movie, os.path.join(models, "normal.bin"), "--lang", "en-US")
    if check(result.returncode == 0, "normal: %s" % result.stderr.decode(errors="replace")):
        start = float(subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:1",
                                      "-show_entries", "stream=start_time", "-of", "csv=p=0",
                                      movie], check=True, capture_output=True,
                                     text=True).stdout.strip())
        segments = []
        for index, (label, offset) in enumerate(((SYSTEM, 0.0), (ME, start))):
            wav = os.path.join(root, "side%d.wav" % index)
            ffmpeg("-i", movie, "-map", "0:a:%d" % index, "-ar", "16000", "-ac", "1",
                   "-c:a", "pcm_s16le", wav)
            for row in engine_rows(cache, os.path.join(models, "normal.bin"), wav):
                segments.append((row["offsets"]["from"] / 1000.0 + offset, index,
                                 "[%s] **%s**: %s" % (clock(row["offsets"]["from"] / 1000.0 + offset),
                                                     label, row["text"].strip())))
        expected = "".join(line + "\n" for _, _, line in sorted(segments))
        check(len(segments) == 6, "normal: the engine wrote %d segments" % len(segments))
        check(markdown_body(result) == expected,
              "normal: transcript\n%s\ndiffers from the engine's\n%s" % (markdown_body(result), expected))
        with open(log) as f:
            events = [line.split() for line in f]
        starts = [float(t) for kind, t in events if kind == "start"]
        ends = [float(t) for kind, t in events if kind == "end"]
        check(len(starts) == 2 and max(starts) < min(ends),
              "normal: the engine runs did not overlap: %s" % events)
    home.nothing_left("normal")

    # Split characters (over two segments, or a byte a segment over three and
    # four), raw control characters and quotes give a transcript; so does an
    # English-only model asked for English.
    for model, language, lines in (
            ("split", "zh-CN", ["[00:00] 你好", "[00:00] 😀", "[00:00] ok"]),
            ("split3", "zh-CN", ["[00:00] 中", "[00:00] 😀", "[00:02] ok"]),
            ("control", "en-US", ["[00:00] tab bed", "[00:00] line  break\\", "[00:00] bell"]),
            ("normal", "en-US", ["[00:00] Hello there.", "[00:00] Say \"cheese\" now",
                                 "[00:00] Fine, thanks"]),
            ("english", "en-US", ["[00:00] Hello there.", "[00:00] Say \"cheese\" now",
                                  "[00:00] Fine, thanks"])):
        home = Home(cache, root)
        result = home.transcript(single, os.path.join(models, model + ".bin"), "--lang", language)
        if check(result.returncode == 0, "%s: %s" % (model, result.stderr.decode(errors="replace"))):
            check(markdown_body(result) == "".join(line + "\n" for line in lines),
                  "%s: transcript %r" % (model, markdown_body(result)))
        home.nothing_left(model)

    # The same English-only model asked for Mandarin would write English under
    # a zh-CN header: it is refused in one line, before the engine runs.
    log = os.path.join(root, "english.log")
    home = Home(cache, root, "#!/bin/sh\necho run >> " + log + "\nexec \"@REAL@\" \"$@\"\n")
    english = os.path.join(models, "english.bin")
    result = home.transcript(single, english, "--lang", "zh-CN")
    check(result.returncode == 1 and result.stderr.decode(errors="replace") ==
          "colloquo-cli: %s is an English-only Whisper model; it cannot transcribe zh-CN. Add "
          "--lang en-US if the speech is English, or set COLLOQUO_WHISPER_MODEL to a "
          "multilingual model.\n" % english,
          "English-only model with zh-CN: %d %r" % (result.returncode, result.stderr))
    check(not os.path.exists(log), "English-only model with zh-CN: the engine ran")
    home.nothing_left("English-only model with zh-CN")

    # An odd model path: spaces, quotes, a tab, a byte that is not UTF-8 and
    # a leading "~".
    home = Home(cache, root)
    name = b"odd dir/it's \"q\"\t\xff.bin"
    os.makedirs(os.path.join(home.path.encode(), b"odd dir"))
    shutil.copy(os.path.join(models, "normal.bin"), os.path.join(home.path.encode(), name))
    result = home.transcript(single, b"~/" + name, "--lang", "en-US")
    if check(result.returncode == 0, "odd path: %s" % result.stderr.decode(errors="replace")):
        check("Say \"cheese\" now" in markdown_body(result), "odd path: %r" % markdown_body(result))
    home.nothing_left("odd path")

    # One side too short for the engine (under a second): it writes an empty
    # transcription for that side, and the other side is still transcribed.
    short = os.path.join(root, "short-mic.mov")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=4",
           "-f", "lavfi", "-i", "sine=frequency=880:duration=0.5", "-map", "0:a", "-map", "1:a",
           "-c:a", "aac", short)
    home = Home(cache, root)
    result = home.transcript(short, os.path.join(models, "normal.bin"), "--lang", "en-US")
    if check(result.returncode == 0, "short side: %s" % result.stderr.decode(errors="replace")):
        body = markdown_body(result)
        check(body.count("**%s**" % SYSTEM) == 3 and ME not in body, "short side: %r" % body)
    home.nothing_left("short side")

    # Models that are no models: one clear line, nothing left behind, nothing
    # cached. A header without weights loads as an empty model that hears
    # nothing: in a recording of a steady tone, which holds no speech, that
    # is the empty transcript; in one with 20 s of speech it is a failure
    # that names the model.
    speech = os.path.join(root, "speech.m4a")
    ffmpeg("-f", "lavfi", "-i",
           "aevalsrc=0.5*sin(2*PI*300*t)*gt(sin(2*PI*1.5*t)\\,0):s=16000:d=20", "-c:a", "aac",
           speech)
    with open(os.path.join(models, "normal.bin"), "rb") as f:
        weights = f.read()
    header_length = 4 + 44 + 8 + 80 * 201 * 4 + 4
    position = header_length
    for _ in range(50257):
        position += 4 + int.from_bytes(weights[position:position + 4], "little")
    failed = ("colloquo-cli: whisper-cli failed (status ",
              "); verify its local model and runtime. Try --engine apple.\n")
    heard_nothing = ("colloquo-cli: whisper-cli heard no words in about 20 s of speech with the "
                     "model @MODEL@; no transcript was saved. Check that the model file is whole "
                     "and made for whisper-cli, or try --engine apple.\n")
    before = engine_processes()
    for label, content, recording, expected in (
            ("truncated", weights[:len(weights) // 2], single, failed),
            ("garbage", bytes(range(256)) * 64, single, failed),
            ("empty", b"", single, failed),
            ("folder", None, single, failed),
            ("cut short by 1 KiB", weights[:-1024], speech, failed),
            ("header without weights", weights[:position], speech, heard_nothing),
            ("header without weights, no speech", weights[:position], single, None)):
        home = Home(cache, root)
        model = os.path.join(home.path, "model.bin")
        if content is None:
            os.makedirs(model)
        else:
            with open(model, "wb") as f:
                f.write(content)
        result = home.transcript(recording, model, "--lang", "en-US")
        err = result.stderr.decode(errors="replace")
        cached = os.path.join(home.path, "Library", "Application Support", "Colloquo",
                              "transcripts")
        if expected is None:
            check(result.returncode == 0 and "_No speech recognized._" in markdown_body(result),
                  "%s: %d %s" % (label, result.returncode, err))
        elif isinstance(expected, tuple):
            check(result.returncode == 1 and err.count("\n") == 1 and
                  err.startswith(expected[0]) and err.endswith(expected[1]),
                  "%s: %d %r" % (label, result.returncode, err))
        else:
            check(result.returncode == 1 and err == expected.replace("@MODEL@", model),
                  "%s: %d %r" % (label, result.returncode, err))
        if expected is not None:
            check(not os.path.exists(cached), "%s: a transcript was cached" % label)
        home.nothing_left(label)
    check(engine_processes() <= before, "bad models: engines left running")

    # An engine killed by a signal: one line; the other side's run is stopped.
    long_movie = os.path.join(root, "long.mov")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=25", "-f", "lavfi", "-i",
           "sine=frequency=880:duration=25", "-map", "0:a", "-map", "1:a", "-c:a", "aac",
           long_movie)
    home = Home(cache, root)
    tool = subprocess.Popen([CLI, "transcript", long_movie, "--engine", "whisper", "--force",
                             "--lang", "en-US"], env=home.env(os.path.join(models, "bench.bin")),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=home.path)
    engines = children_named(tool.pid, 2)
    check(len(engines) == 2, "killed engine: %d engines seen" % len(engines))
    if engines:
        os.kill(min(engines), signal.SIGKILL)
    err = tool.communicate(timeout=60)[1].decode(errors="replace")
    check(tool.returncode == 1 and err == "colloquo-cli: whisper-cli failed (status 137); verify "
          "its local model and runtime. Try --engine apple.\n", "killed engine: %r" % err)
    check(not (engine_processes() & set(engines)), "killed engine: the other engine still runs")
    home.nothing_left("killed engine")

    # SIGKILL of the tool leaves no engine behind.
    home = Home(cache, root)
    tool = subprocess.Popen([CLI, "transcript", long_movie, "--engine", "whisper", "--force",
                             "--lang", "en-US"], env=home.env(os.path.join(models, "bench.bin")),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=home.path)
    engines = children_named(tool.pid, 2)
    check(len(engines) == 2, "killed tool: %d engines seen" % len(engines))
    tool.kill()
    tool.wait()
    deadline = time.monotonic() + 5
    while engine_processes() & set(engines) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = engine_processes() & set(engines)
    check(not left, "killed tool: engines %s outlived it" % sorted(left))
    for pid in left:
        os.kill(pid, signal.SIGKILL)


def children_named(parent, count, seconds=30):
    """Waits until `parent` has `count` running whisper-cli children."""
    deadline = time.monotonic() + seconds
    found = set()
    while time.monotonic() < deadline:
        found = set()
        for pid in engine_processes():
            try:
                with open("/proc/%d/stat" % pid, "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rindex(b")") + 2:].split()[1]) == parent:
                found.add(pid)
        if len(found) >= count:
            break
        time.sleep(0.02)
    return sorted(found)


if __name__ == "__main__":
    sys.exit(main())
