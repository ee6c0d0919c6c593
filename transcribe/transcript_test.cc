/*
 * Runs the transcript command against media made with ffmpeg filters and compares whole Markdown
 * texts, files on disk and error messages. A shell script stands in for whisper-cli and logs its
 * runs to a file, while a fake speech service plays the on-device engine; the slow tests at the
 * end use the real PocketSphinx service instead. The fixture gives a test its own home, index,
 * model file and temporary folder and points the environment at them, so settings must be in place
 * before a run starts. After a run the tests look at the cached transcript, the index entry, the
 * run log and whether the temporary folder is empty again.
 */
#include "transcribe/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/json.h"
#include "library/locations.h"
#include "library/paths.h"
#include "media/media_framework.h"
#include "speech/speech_recognizer.h"
#include "testutil/scoped_env.h"
#include "testutil/speech_stand_in.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::mediaFixture;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeExecutable;
using testing::writeFile;

// A whisper-cli stand-in: notes each run (and the folder it ran in), then
// writes two segments, the first naming the engine language and the length of
// the WAV it was given.
const char* const kWhisperCLIStandIn = R"SH(#!/bin/sh
echo "$(pwd)|$(stat -c %a .)" >> "$STANDIN_RUNS"
runs=$(wc -l < "$STANDIN_RUNS")
case "$STANDIN_MODE" in
  fail-second) [ "$runs" -ge 2 ] && exit 2 ;;
  # Waits (at most 10 s) until the other side's run has started too, then
  # notes its arguments, the WAV's format and the work folder's files.
  meet) mkdir -p "$STANDIN_MEET" && touch "$STANDIN_MEET/$$"
    i=0; while [ "$(ls "$STANDIN_MEET" | wc -l)" -lt 2 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
    [ "$(ls "$STANDIN_MEET" | wc -l)" -ge 2 ] || exit 9
    { printf '%s ' "$@"; echo; echo "$(soxi -r "$4") $(soxi -c "$4") $(soxi -b "$4")"; ls; } > "$STANDIN_MEET.$$" ;;
  # Writes the user's notes where the subtitles are to go.
  notes-at-out) printf 'my notes\n' > "$STANDIN_OUT" ;;
  # Moves the work folder away and puts a folder of the user's in its place.
  swap) mv "$(pwd)" "$(pwd).moved" && mkdir "$(pwd)" && echo "the user's" > "$(pwd)/data.csv"
    exit 3 ;;
esac
dur=$(soxi -D "$4" | awk '{printf "%.1f", $1}')
# Hears nothing in a WAV shorter than STANDIN_SILENT_BELOW seconds (in any, unset).
if [ "$STANDIN_MODE" = silent ] && awk "BEGIN { exit !($dur < ${STANDIN_SILENT_BELOW:-1e9}) }"; then
  echo '{"transcription": []}' > "$9.json"
  exit 0
fi
cat > "$9.json" <<EOF
{"transcription": [{"offsets": {"from": 0}, "text": " $6 dur=$dur "},
                   {"offsets": {"from": 1000}, "text": " second "}]}
EOF
)SH";

constexpr TranscriptLanguage kEnglish = TranscriptLanguage::enUS;
constexpr TranscriptLanguage kMandarin = TranscriptLanguage::zhCN;
constexpr EngineChoice kAuto = EngineChoice::automatic;
constexpr EngineChoice kWhisper = EngineChoice::whisper;
constexpr EngineChoice kApple = EngineChoice::apple;

// The transcript's own labels, written out here as literals rather than taken from the code under
// test, so that a changed label makes the comparisons fail.
const std::string kSystem = "面试官 / 对方";
const std::string kMe = "我";

// Builds the expected head of a transcript: six lines and a blank one, so the first segment is at
// index 6 + 1 = 7 of lines(). Tests that index into the text or add 7 to a line count depend on
// that. The microphone-first audio mode and the Speakers line are not covered; the test that needs
// them spells its head out.
std::string header(const std::string& source, const std::string& duration, bool dual,
                   const std::string& engine = "whisper-cli",
                   const std::string& language = "en-US") {
  return "# Meeting Transcript\n- Source: " + source + "\n- Duration: " + duration +
         "\n- Audio Mode: " +
         (dual ? "Dual-Track (Track 1 = System/Interviewer, Track 2 = Mic/Me)"
               : "Single-Track (speaker identity is not inferred)") +
         "\n- Engine: " + engine + "\n- Language: " + language + "\n\n";
}

// Speaks "hello world" in every file it is given.
class FakeRecognizer final : public SpeechRecognizer {
 public:
  // Ignores the samples, so the result depends on nothing but the side's offset. The words run
  // from 0.2 to 0.5 s and from 0.6 to 0.9 s; with the 0.1 s gap they are joined into one phrase,
  // which is where the kept times 200 and 900 in the on-device test come from.
  std::vector<WordSegment> recognize(std::span<const int16_t>, Deadline&,
                                     const CancelFlag&) override {
    return {{"hello", 0.2, 0.3}, {"world", 0.6, 0.3}};
  }
};

// Workers ask for their recognizers from threads of their own.
class FakeSpeech final : public RecognizeOnlySpeechService {
 public:
  // The locale is noted before either error is thrown, so refused requests show up in the list as
  // well. A missing model wins over one that does not load when both flags are false.
  std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
    std::lock_guard<std::mutex> lock(lock_);
    locales.push_back(locale);
    if (!hasModel) throw noOnDeviceModelError(locale);
    if (!loads) throw speechUnavailableError();
    return std::make_unique<FakeRecognizer>();
  }
  SpeechAuthorizationStatus requestAuthorization() override {
    ++authorizations;
    return status;
  }

  // Cleared by a test to make recognizer() fail in one of two ways: no model for the locale, or a
  // model that cannot be loaded now. The messages the user sees differ.
  bool hasModel = true;
  bool loads = true;
  SpeechAuthorizationStatus status = SpeechAuthorizationStatus::kAuthorized;
  // The locales asked for, in order and with repeats. An empty list proves that no on-device
  // recognition was even attempted.
  std::vector<std::string> locales;
  // Counts the permission requests: 0 shows that a run stopped earlier or used Whisper, and 1
  // after a two-track run shows that the sides do not ask separately.
  int authorizations = 0;

 private:
  // Guards the list of locales while workers append to it. The tests read the list without the
  // lock, which is fine because they do so after the run has returned.
  std::mutex lock_;
};

// A line feed at the end adds no empty last element, so back() is the last line with content and
// the size of the run log is the number of runs. Blank lines inside the text are kept, and empty
// text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Two AAC tracks: system 4 s from the start, mic 2 s starting at 1.5 s.
std::string lateMicMovie() {
  return mediaFixture("transcribe-late-mic.mov",
                      {"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-itsoffset", "1.5",
                       "-f", "lavfi", "-i", "sine=frequency=880:duration=2", "-map", "0:a",
                       "-map", "1:a", "-c:a", "aac"});
}

// Speech as the speech-region detector sees it: a 300 Hz tone in bursts of a
// third of a second, pauses of digital silence between them.
const char* const kBursts = "aevalsrc=0.5*sin(2*PI*300*t)*gt(sin(2*PI*1.5*t)\\,0):s=16000:d=";

// The filter text ends in "d=", so the length has to be appended to it. The length is also part of
// the file name, which keeps the 20-second and the 9-second fixture apart.
std::string burstsM4A(int seconds) {
  return mediaFixture("transcribe-bursts-" + std::to_string(seconds) + ".m4a",
                      {"-f", "lavfi", "-i", kBursts + std::to_string(seconds), "-c:a", "aac"});
}

// A ggml model file's start: the magic, then the vocabulary size and more.
std::string ggmlHeader(int32_t vocabulary) {
  // The vocabulary size follows the magic as four bytes, lowest first: 51864 is 0xCA98 and becomes
  // 98 CA 00 00. The 40 filler bytes bring the text to 48 bytes; cutting it to 6 leaves the magic
  // and half of the number.
  std::string bytes = "lmgg";
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((vocabulary >> shift) & 0xff);
  return bytes + std::string(40, '\x01');
}

// Gives a test a private home and everything the command reads from its surroundings. The order of
// the members matters: home_ is built first and destroyed last, so the folder outlives the media
// framework, the speech service and the environment settings that refer to paths in it.
class TranscribeTranscriptTest : public ::testing::Test {
 protected:
  TranscribeTranscriptTest() : media_(newFFmpegMediaFramework()) {
    locations_ = makeLocations(home_.path());
    fs::create_directories(tmp());
    fs::create_directories(home_ / "bin");
    // The script's folder comes first on PATH, so it is found before an installed whisper-cli.
    // /usr/bin and /bin stay behind it because the script itself needs soxi, awk and the like; a
    // test that sets PATH to those two alone takes the engine away.
    writeExecutable(home_ / "bin/whisper-cli", kWhisperCLIStandIn);
    // These bytes are no ggml header, so the check for English-only models leaves the file to the
    // engine and Mandarin runs with it are accepted.
    writeFile(home_ / "ggml-base.bin", "weights");
    env_.set("PATH", home_ / "bin" + ":/usr/bin:/bin");
    env_.set("TMPDIR", tmp());
    env_.set("STANDIN_RUNS", runsFile());
    env_.set("COLLOQUO_WHISPER_MODEL", home_ / "ggml-base.bin");
    // Cleared so that values set in the developer's shell can change neither the choice of engine
    // nor the script's behaviour.
    env_.unset("COLLOQUO_MLX_MODEL");
    env_.unset("STANDIN_MODE");
    fs::create_directories(locations_.dataDirectory);
    // The entry starts without a transcriptPath, so finding one afterwards proves that the run
    // noted it, and its absence after a failure proves that nothing was noted.
    writeFile(locations_.indexFileURL, R"([{"id": "rec-1", "path": "somewhere"}])");
  }

  std::string tmp() const { return home_ / "tmp"; }
  std::string runsFile() const { return home_ / "runs.txt"; }
  // One "folder|mode" line for each start of the script, written before the script does anything
  // else, so runs that fail are counted too. Where the engine never ran there is no file, and the
  // tests expect an empty list.
  std::vector<std::string> runs() const { return lines(readFile(runsFile())); }
  std::string transcriptPath() const { return locations_.dataDirectory + "/transcripts/rec-1.md"; }
  Recording recording(const std::string& url) const { return Recording{"rec-1", url}; }

  // True when a run has left nothing behind: work folders are made inside this folder, so a
  // leftover one or a stray file in it shows here.
  bool tmpIsEmpty() const { return fs::is_empty(tmp()); }
  // Read from the disk again at each call, so it shows what the last run wrote rather than a copy
  // from before.
  Json indexEntry() const { return parseJSON(readFile(locations_.indexFileURL), "index").at(0); }

  TranscriptResult transcribe(const Recording& rec, TranscriptLanguage language,
                              EngineChoice engine, bool force) {
    return transcribeRecording(locations_, *media_, speech_, rec, language, engine, force);
  }

  // Turns a run into its error message so that tests can compare the exact text. A run that
  // succeeds gives "(no error)", which the model cases use as the expected outcome; the transcript
  // itself is dropped.
  std::string failure(const Recording& rec, TranscriptLanguage language, EngineChoice engine,
                      bool force) {
    try {
      transcribe(rec, language, engine, force);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  TempDir home_;
  std::unique_ptr<MediaFramework> media_;
  FakeSpeech speech_;
  Locations locations_;
  ScopedEnv env_;
};

TEST_F(TranscribeTranscriptTest, DualTrackRecordingIsPlacedAndLabelled) {
  std::string movie = lateMicMovie();
  TranscriptResult result = transcribe(recording(movie), kEnglish, kAuto, false);

  // The lines are ordered by start across both sides: the system's second segment at 1.0 s comes
  // before the microphone's first at about 1.48 s, though both print as 00:01. The microphone's
  // WAV measures 2.0 s, so it holds the track's own audio without leading silence, and the delay
  // is added to the segment times afterwards.
  const std::string expected = header(lastPathComponent(movie), "00:04", true) +
                               "[00:00] **" + kSystem + "**: en dur=4.0\n"
                               "[00:01] **" + kSystem + "**: second\n"
                               "[00:01] **" + kMe + "**: en dur=2.0\n"
                               "[00:02] **" + kMe + "**: second\n";
  EXPECT_EQ(result.markdown, expected);
  EXPECT_FALSE(result.cached);
  EXPECT_EQ(result.transcriptURL, transcriptPath());
  EXPECT_EQ(readFile(transcriptPath()), expected);
  EXPECT_EQ(testing::fileMode(transcriptPath()), 0600);
  EXPECT_EQ(indexEntry().value("transcriptPath", ""), transcriptPath());
  EXPECT_EQ(speech_.authorizations, 0) << "Whisper needs no speech permission";

  // One run per source, each in the same private work directory, which is
  // gone afterwards.
  std::vector<std::string> seen = runs();
  // The two log lines hold the folder and its mode, so their being equal means that both runs
  // shared one work folder.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  // The temporary path is escaped first, each special character getting a backslash, so that a dot
  // in it matches only a dot. What follows is an upper-case UUID and, after the bar, mode 700: no
  // other user can look into the folder.
  std::regex work_name(std::regex_replace(tmp(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                       "/colloquo-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\|700");
  EXPECT_TRUE(std::regex_match(seen[0], work_name)) << seen[0];
  EXPECT_TRUE(tmpIsEmpty());
}

// The two sides' engine runs overlap (each waits for the other to start),
// share the machine's threads, and read WAVs made straight from the
// recording; the transcript is the same as from runs one after the other.
TEST_F(TranscribeTranscriptTest, BothSidesRunAtOnceWithTheThreadsShared) {
  // In this mode a run marks its start and polls up to 200 times 0.05 s for the other one. If the
  // sides ran one after the other, the first would give up after about 10 s with status 9 and the
  // transcription would fail.
  env_.set("STANDIN_MODE", "meet");
  env_.set("STANDIN_MEET", home_ / "meet");
  std::string movie = lateMicMovie();
  TranscriptResult result = transcribe(recording(movie), kEnglish, kWhisper, true);
  EXPECT_EQ(result.markdown, header(lastPathComponent(movie), "00:04", true) +
                                 "[00:00] **" + kSystem + "**: en dur=4.0\n"
                                 "[00:01] **" + kSystem + "**: second\n"
                                 "[00:01] **" + kMe + "**: en dur=2.0\n"
                                 "[00:02] **" + kMe + "**: second\n");
  // Half of the processors for each of the two engines, and at least one: 8 give 4, while 1, or
  // the 0 that hardware_concurrency may return when it cannot tell, gives 1.
  const std::string threads =
      std::to_string(std::max(1u, std::thread::hardware_concurrency() / 2));
  int notes = 0;
  for (const auto& entry : fs::directory_iterator(home_.path())) {
    std::string name = entry.path().filename().string();
    // The dot tells the notes, named "meet." and a process number, from the folder "meet" where
    // the runs mark their start.
    if (name.rfind("meet.", 0) != 0) continue;
    ++notes;
    std::vector<std::string> note = lines(readFile(entry.path()));
    ASSERT_GE(note.size(), 2u);
    EXPECT_NE(note[0].find(" -oj -of "), std::string::npos) << note[0];
    // Compares everything from the last " -t " to the end, so the thread count must be the final
    // argument. The trailing space comes from the script, which prints one after every argument.
    EXPECT_EQ(note[0].substr(note[0].rfind(" -t ")), " -t " + threads + " ") << note[0];
    // Sample rate, channels and bits as soxi reports them: 16 kHz, mono, 16-bit. The lines after
    // this one are the names of the files in the work folder.
    EXPECT_EQ(note[1], "16000 1 16");
    for (size_t i = 2; i < note.size(); ++i) {
      EXPECT_EQ(note[i].find(".m4a"), std::string::npos) << "no AAC step: " << note[i];
    }
  }
  EXPECT_EQ(notes, 2);
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(TranscribeTranscriptTest, CachedTranscriptIsReusedWhateverTheOptions) {
  std::string movie = lateMicMovie();
  TranscriptResult first = transcribe(recording(movie), kEnglish, kAuto, false);
  // Takes the transcript's path out of the index again, so that the check below can tell whether a
  // cached run writes it anew instead of finding the first run's entry.
  writeFile(locations_.indexFileURL, R"([{"id": "rec-1", "path": "somewhere"}])");
  env_.set("PATH", "/usr/bin:/bin");  // no engine at all now

  TranscriptResult again = transcribe(recording(movie), kMandarin, kApple, false);
  EXPECT_TRUE(again.cached);
  EXPECT_EQ(again.markdown, first.markdown);
  EXPECT_EQ(again.transcriptURL, transcriptPath());
  EXPECT_EQ(runs().size(), 2u) << "no new engine run";
  EXPECT_TRUE(speech_.locales.empty()) << "no recognizer asked for";
  EXPECT_EQ(indexEntry().value("transcriptPath", ""), transcriptPath()) << "noted again";
  EXPECT_TRUE(tmpIsEmpty());

  // A cached file is reused even for a recording that can no longer be probed.
  TranscriptResult gone = transcribe(recording(home_ / "gone.mov"), kEnglish, kWhisper, false);
  EXPECT_TRUE(gone.cached);
}

// A cached transcript is still returned as it is, but a --lang, --engine or
// --mic-track given that differs from what made it gets one line.
TEST_F(TranscribeTranscriptTest, ACachedTranscriptMadeOtherwiseIsPointedOut) {
  std::string movie = lateMicMovie();
  const std::string made = transcribe(recording(movie), kEnglish, kAuto, false).markdown;
  const struct {
    const char* label;
    TranscriptLanguage language;
    bool language_given;
    EngineChoice engine;
    bool engine_given;
    // Tracks count from 0. The cached transcript was made without a choice, which put the
    // microphone on track 1, so asking for 1 is no difference and asking for 0 is one.
    std::optional<size_t> mic_track;
    std::string line;  // empty: none
  } kCases[] = {
      {"another language and engine", kMandarin, true, kApple, true, std::nullopt,
       "The cached transcript was made with --lang en-US --engine whisper, not --lang zh-CN "
       "--engine apple; add --force to transcribe it again."},
      {"another language", kMandarin, true, kAuto, false, std::nullopt,
       "The cached transcript was made with --lang en-US, not --lang zh-CN; add --force to "
       "transcribe it again."},
      {"the microphone on the other track", kEnglish, true, kAuto, false, 0,
       "The cached transcript was made with --mic-track 1, not --mic-track 0; add --force to "
       "transcribe it again."},
      {"the default language, not given", kMandarin, false, kAuto, false, std::nullopt, ""},
      {"the same language and family", kEnglish, true, kWhisper, true, 1, ""},
      {"auto stands for any engine", kEnglish, true, kAuto, true, std::nullopt, ""},
  };
  // Every case runs on the same cached transcript. The language and the engine count as different
  // only when they were given, and a given "auto" is satisfied by whatever engine made the
  // transcript.
  for (const auto& c : kCases) {
    TranscriptRequest request;
    request.language = c.language;
    request.languageGiven = c.language_given;
    request.engine = c.engine;
    request.engineGiven = c.engine_given;
    request.micTrack = c.mic_track;
    ::testing::internal::CaptureStderr();
    TranscriptResult again =
        transcribeRecording(locations_, *media_, speech_, recording(movie), request);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(again.cached) << c.label;
    EXPECT_EQ(again.markdown, made) << c.label;
    // The whole of standard error is compared, so a second line or a notice in one of the silent
    // cases fails as well.
    EXPECT_EQ(err, c.line.empty() ? "" : c.line + "\n") << c.label;
  }
  EXPECT_EQ(runs().size(), 2u) << "nothing transcribed again";
}

// --force without --lang takes the default language; when that is not
// available, the error says which language the replaced transcript had.
TEST_F(TranscribeTranscriptTest, ForceWithoutLanguageNamesTheCachedTranscriptsLanguage) {
  std::string movie = lateMicMovie();
  const std::string made = transcribe(recording(movie), kEnglish, kAuto, false).markdown;
  // With Whisper gone, the automatic choice falls to the on-device engine, and the missing model
  // then makes that one fail. Both steps are needed to reach the message about an unavailable
  // language.
  env_.set("PATH", "/usr/bin:/bin");  // no Whisper engine now: the on-device recognizer
  speech_.hasModel = false;
  const std::string unavailable =
      "Apple on-device recognition is unavailable for zh-CN. Enable/download that language "
      "through macOS, or supply a local Whisper model; this private CLI will not upload audio. "
      "On Linux, add --lang en-US if the speech is English; otherwise put a model into "
      "~/Library/Application Support/Colloquo/models/speech/zh-CN/ or use a Whisper engine "
      "(README: Troubleshooting).";
  // This call goes through the short overload, whose request does not say that a language was
  // given, so zh-CN counts as the default and the hint about the cached en-US transcript is added.
  EXPECT_EQ(failure(recording(movie), kMandarin, kAuto, true),
            unavailable + " The cached transcript is in en-US: add --lang en-US to transcribe it "
                          "again in that language.");
  TranscriptRequest given;
  given.language = kMandarin;
  given.languageGiven = true;
  given.force = true;
  try {
    transcribeRecording(locations_, *media_, speech_, recording(movie), given);
    // Without this line a run that throws nothing would pass unnoticed, since the only check on
    // the message sits in the handler.
    ADD_FAILURE() << "transcribed";
  } catch (const CLIError& e) {
    EXPECT_EQ(e.message(), unavailable) << "--lang was given: it is the one asked for";
  }
  EXPECT_EQ(readFile(transcriptPath()), made);
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(TranscribeTranscriptTest, UnreadableCachedTextFails) {
  fs::create_directories(locations_.dataDirectory + "/transcripts");
  // The bytes FF and FE never occur in UTF-8. The recording itself could be transcribed, so the
  // error shows that a damaged cached text is reported and not quietly replaced when --force is
  // absent.
  writeFile(transcriptPath(), "bad \xff\xfe text\n");
  EXPECT_THROW(transcribe(recording(lateMicMovie()), kEnglish, kAuto, false),
               PlatformError);
}

TEST_F(TranscribeTranscriptTest, ForceReplacesTheCachedTranscript) {
  fs::create_directories(locations_.dataDirectory + "/transcripts");
  writeFile(transcriptPath(), "old transcript\n");
  TranscriptResult result = transcribe(recording(lateMicMovie()), kMandarin, kWhisper, true);
  EXPECT_FALSE(result.cached);
  EXPECT_EQ(readFile(transcriptPath()), result.markdown);
  EXPECT_EQ(lines(result.markdown).at(6), "");
  // The engine is asked for "zh", not "zh-CN": the script echoes its language argument as the
  // first segment's text.
  EXPECT_EQ(lines(result.markdown).at(7), "[00:00] **" + kSystem + "**: zh dur=4.0");
  EXPECT_EQ(testing::fileMode(transcriptPath()), 0600);
}

TEST_F(TranscribeTranscriptTest, FailureKeepsTheOldTranscriptAndRemovesTheWorkDirectory) {
  fs::create_directories(locations_.dataDirectory + "/transcripts");
  writeFile(transcriptPath(), "old transcript\n");
  // The script logs its run before it counts the log's lines, so a run that finds two or more
  // lines ends with status 2, the number that appears in the message below.
  env_.set("STANDIN_MODE", "fail-second");  // the mic source fails
  EXPECT_EQ(failure(recording(lateMicMovie()), kEnglish, kAuto, true),
            "whisper-cli failed (status 2); verify its local model and runtime. Try --engine "
            "apple.");
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(readFile(transcriptPath()), "old transcript\n");
  // The index is noted only for a transcript that was saved. An entry here would point to the old
  // text as if this run had made it.
  EXPECT_FALSE(indexEntry().contains("transcriptPath"));
  EXPECT_TRUE(tmpIsEmpty());
  EXPECT_EQ(fs::directory_iterator(locations_.dataDirectory + "/transcripts")->path().filename(),
            "rec-1.md")
      << "no temporary file left beside the transcript";
}

// The work folder is swapped for a folder of the user's while the engine
// runs: the run's clean-up takes what it made and leaves the user's folder.
TEST_F(TranscribeTranscriptTest, SwappedWorkFolderKeepsWhatTookItsPlace) {
  env_.set("STANDIN_MODE", "swap");
  // The script moves its own folder to the same name with ".moved", puts a new folder with one
  // file in its place and ends with status 3, so the clean-up runs while the path it knows leads
  // to somebody else's folder.
  EXPECT_EQ(failure(recording(testing::sineM4A(2.0)), kEnglish, kWhisper, true),
            "whisper-cli failed (status 3); verify its local model and runtime. Try --engine "
            "apple.");
  const std::string work = runs().at(0).substr(0, runs().at(0).find('|'));
  EXPECT_EQ(readFile(work + "/data.csv"), "the user's\n");
  // The folder the run made was emptied under its new name, so the clean-up followed the folder
  // itself and not its path. Deleting by path would have taken data.csv instead.
  EXPECT_TRUE(fs::is_empty(work + ".moved"));
  // Two entries remain, the user's folder and the emptied one that was moved. The emptied folder
  // stays because its name is no longer the one the run gave it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp()), fs::directory_iterator()), 2);
}

// The --out file is checked before the work and again at the moment it is
// replaced: notes written there while the engine ran are refused with the
// same message and keep their bytes; the transcript itself stays cached.
TEST_F(TranscribeTranscriptTest, OutputWrittenDuringTheRunIsCheckedAgain) {
  const std::string out = home_ / "talk.vtt";
  env_.set("STANDIN_MODE", "notes-at-out");
  // The file does not exist when the command starts, so the first check passes. The script creates
  // it during the run, which leaves the second check as the only one that can refuse it.
  env_.set("STANDIN_OUT", out);
  TranscriptRequest request;
  request.language = kEnglish;
  request.engine = kWhisper;
  request.format = TranscriptFormat::vtt;
  request.output = out;
  std::string error;
  try {
    transcriptCommand(locations_, *media_, speech_, recording(testing::sineM4A(2.0)), request);
  } catch (const CLIError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, "Refusing to replace " + out +
                       ": it is not a WebVTT file. Remove it first or choose another --out path.");
  EXPECT_EQ(readFile(out), "my notes\n");
  // The transcript is cached before the subtitles are written out, so a refused output file does
  // not cost the engine's work: the command can be repeated with another path and reuse it.
  EXPECT_TRUE(fs::exists(transcriptPath()));
  for (const auto& entry : fs::directory_iterator(home_.path())) {
    // rfind with position 0 tests for a prefix. A file whose name starts with ".colloquo-" would
    // be a temporary one left beside the output after the replacement was refused.
    EXPECT_NE(entry.path().filename().string().rfind(".colloquo-", 0), 0u) << entry.path();
  }
}

// An engine that hears no words in audio that holds speech has failed
// (damaged weights, a model for another engine): one line that names the
// model, and no empty transcript in the cache. Audio that is silent still
// gives the empty transcript; a side missed beside one with words is kept
// with a warning.
TEST_F(TranscribeTranscriptTest, NoWordsInSpeechFailsWhereSilenceIsAnEmptyTranscript) {
  const std::string model = home_ / "ggml-base.bin";
  env_.set("STANDIN_MODE", "silent");
  fs::create_directories(locations_.dataDirectory + "/transcripts");
  writeFile(transcriptPath(), "old transcript\n");
  // With no limit set, the script hears nothing in a WAV of any length. The bursts sound for only
  // half of the time, yet the message speaks of about 20 s, so the short pauses between them count
  // as speech.
  EXPECT_EQ(failure(recording(burstsM4A(20)), kEnglish, kWhisper, true),
            "whisper-cli heard no words in about 20 s of speech with the model " + model +
                "; no transcript was saved. Check that the model file is whole and made for "
                "whisper-cli, or try --engine apple.");
  EXPECT_EQ(readFile(transcriptPath()), "old transcript\n");
  EXPECT_FALSE(indexEntry().contains("transcriptPath"));
  EXPECT_TRUE(tmpIsEmpty());

  // Ten seconds of speech may go unheard; silence always may.
  std::string quiet = mediaFixture("transcribe-silence-20.m4a",
                                   {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "20",
                                    "-c:a", "aac"});
  // Both inputs give the empty transcript without an error: one has length but no speech, the
  // other has speech but only 9 s of it. Force is on because the second would otherwise return the
  // first one's cached text.
  for (const std::string& audio : {quiet, burstsM4A(9)}) {
    TranscriptResult result = transcribe(recording(audio), kEnglish, kWhisper, true);
    EXPECT_EQ(lines(result.markdown).back(), "_No speech recognized._") << audio;
    EXPECT_EQ(readFile(transcriptPath()), result.markdown) << audio;
  }

  std::string movie = mediaFixture(
      "transcribe-bursts-20-12.mov",
      {"-f", "lavfi", "-i", kBursts + std::string("20"), "-f", "lavfi", "-i",
       kBursts + std::string("12"), "-map", "0:a", "-map", "1:a", "-c:a", "aac"});
  // The limit lies between the two tracks: 12 s is below 15 and goes unheard, 20 s is not. One
  // side has words, so the run succeeds with a warning although the other side's 12 s would have
  // failed a recording that held nothing else.
  env_.set("STANDIN_SILENT_BELOW", "15");  // the microphone's side is not heard
  ::testing::internal::CaptureStderr();
  TranscriptResult dual = transcribe(recording(movie), kEnglish, kWhisper, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "whisper-cli heard no words in about 12 s of speech in the mic audio with the model " +
                model + "; that side of the transcript is empty.\n");
  EXPECT_EQ(dual.markdown, header(lastPathComponent(movie), "00:20", true) + "[00:00] **" +
                               kSystem + "**: en dur=20.0\n[00:01] **" + kSystem +
                               "**: second\n");
  EXPECT_EQ(readFile(transcriptPath()), dual.markdown);
  EXPECT_TRUE(tmpIsEmpty());
}

// An English-only ggml model (fewer than 51865 tokens in its header) writes
// English whatever language it is asked for: zh-CN with one is refused
// before anything runs. A multilingual model, or a file that is no ggml
// model at all, is left to the engine.
TEST_F(TranscribeTranscriptTest, EnglishOnlyModelIsRefusedForMandarinBeforeAnythingRuns) {
  struct ModelCase {
    std::string label;
    std::string bytes;
    TranscriptLanguage language;
    bool refused;
  };
  // The sizes sit on both sides of the limit: 51864 is refused and 51865 accepted. A file cut
  // after six bytes has the magic but no whole number, so it counts as unknown and goes to the
  // engine.
  const std::vector<ModelCase> cases = {
      {"English-only, zh-CN", ggmlHeader(51864), kMandarin, true},
      {"English-only, en-US", ggmlHeader(51864), kEnglish, false},
      {"multilingual, zh-CN", ggmlHeader(51865), kMandarin, false},
      {"large-v3, zh-CN", ggmlHeader(51866), kMandarin, false},
      {"not ggml, zh-CN", "weights", kMandarin, false},
      {"cut inside the header, zh-CN", ggmlHeader(51864).substr(0, 6), kMandarin, false},
  };
  // The space checks that the path reaches the engine as one argument. The name says ".en" in
  // every case, also for the multilingual headers, so the tests show that the bytes decide and not
  // the file name.
  const std::string model = home_ / "models dir/ggml-tiny.en.bin";
  fs::create_directories(home_ / "models dir");
  env_.set("COLLOQUO_WHISPER_MODEL", model);
  for (const ModelCase& c : cases) {
    writeFile(model, c.bytes);
    // Starts the log afresh, so that its absence proves a refusal came before the engine and its
    // single line belongs to this case alone.
    fs::remove(runsFile());
    // Force is needed because an accepted case leaves a transcript in the cache; the next case
    // would otherwise be answered from it without looking at the model.
    const std::string outcome = failure(recording(testing::sineM4A(2.0)), c.language, kAuto, true);
    if (c.refused) {
      EXPECT_EQ(outcome, model + " is an English-only Whisper model; it cannot transcribe zh-CN. "
                                 "Add --lang en-US if the speech is English, or set "
                                 "COLLOQUO_WHISPER_MODEL to a multilingual model.")
          << c.label;
      EXPECT_FALSE(fs::exists(runsFile())) << c.label << ": the engine ran";
    } else {
      EXPECT_EQ(outcome, "(no error)") << c.label;
      EXPECT_EQ(runs().size(), 1u) << c.label;
    }
    EXPECT_TRUE(tmpIsEmpty()) << c.label;
  }
}

TEST_F(TranscribeTranscriptTest, RelativeTemporaryDirectoryIsTakenFromTheCurrentDirectory) {
  fs::create_directories(home_ / "rel tmp");
  // The relative folder is resolved against this field and not against the directory the test
  // process happens to run in. The value also ends in a slash, and the expected path has just one
  // before "colloquo-".
  locations_.currentDirectory = home_.path();
  env_.set("TMPDIR", "rel tmp/");
  transcribe(recording(testing::sineM4A(2.0)), kEnglish, kAuto, false);
  std::vector<std::string> seen = runs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind(home_ / "rel tmp/colloquo-", 0), 0u) << seen[0];
  EXPECT_TRUE(fs::is_empty(home_ / "rel tmp"));
}

TEST_F(TranscribeTranscriptTest, RecordingWithoutAudioFails) {
  std::string video = mediaFixture("transcribe-video-only.mp4",
                                   {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                    "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  // The failure leaves no transcript behind, so a later run is not answered with an empty cached
  // text.
  EXPECT_EQ(failure(recording(video), kEnglish, kAuto, false), "This recording has no audio.");
  EXPECT_TRUE(tmpIsEmpty());
  EXPECT_FALSE(fs::exists(transcriptPath()));
}

TEST_F(TranscribeTranscriptTest, SingleTrackIsNotLabelled) {
  std::string audio = testing::sineM4A(2.0);
  TranscriptResult result = transcribe(recording(audio), kEnglish, kAuto, false);
  // One side of unknown origin gets no bold label: attributing the words to either speaker would
  // be a guess.
  EXPECT_EQ(result.markdown, header(lastPathComponent(audio), "00:02", false) +
                                 "[00:00] en dur=2.0\n[00:01] second\n");
}

TEST_F(TranscribeTranscriptTest, ThreeTracksTranscribeTheFirstTwoWithAWarning) {
  std::string movie = mediaFixture(
      "transcribe-three-tracks.mov",
      {"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-f", "lavfi", "-i",
       "sine=frequency=660:duration=2", "-f", "lavfi", "-i", "sine=frequency=880:duration=1",
       "-map", "0:a", "-map", "1:a", "-map", "2:a", "-c:a", "aac"});
  ::testing::internal::CaptureStderr();
  TranscriptResult result = transcribe(recording(movie), kEnglish, kAuto, false);
  std::string warnings = ::testing::internal::GetCapturedStderr();
  // The third track lasts 1 s, so a line with "dur=1.0" would betray that it was transcribed. Both
  // sides start at 0 here, which fixes the order for equal times: the system's line comes before
  // the microphone's.
  EXPECT_EQ(warnings,
            "Speaker transcript uses Tracks 0 and 1 only; mixed export contains all 3 tracks.\n");
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(result.markdown, header(lastPathComponent(movie), "00:03", true) +
                                 "[00:00] **" + kSystem + "**: en dur=3.0\n"
                                 "[00:00] **" + kMe + "**: en dur=2.0\n"
                                 "[00:01] **" + kSystem + "**: second\n"
                                 "[00:01] **" + kMe + "**: second\n");
}

TEST_F(TranscribeTranscriptTest, PackageWithOneRoleIsStillLabelled) {
  std::string package = home_ / "Interview.vpk";
  fs::create_directories(package);
  // The role comes from the file's name inside the package. That is why a single side is labelled
  // here although the head still says Single-Track, whereas a plain audio file gets no label.
  fs::copy_file(testing::sineM4A(2.0), package + "/mic.m4a");
  TranscriptResult result = transcribe(recording(package), kEnglish, kAuto, false);
  EXPECT_EQ(result.markdown, header("Interview.vpk", "00:02", false) + "[00:00] **" + kMe +
                                 "**: en dur=2.0\n[00:01] **" + kMe + "**: second\n");
}

TEST_F(TranscribeTranscriptTest, AppleChecksComeBeforePermissionAndWorkDirectory) {
  std::string movie = lateMicMovie();
  speech_.hasModel = false;
  EXPECT_EQ(failure(recording(movie), kEnglish, kApple, false),
            "Apple on-device recognition is unavailable for en-US. Enable/download that language "
            "through macOS, or supply a local Whisper model; this private CLI will not upload "
            "audio. On Linux, install the English model: sudo apt-get install "
            "pocketsphinx-en-us.");
  EXPECT_EQ(failure(recording(movie), kMandarin, kApple, false),
            "Apple on-device recognition is unavailable for zh-CN. Enable/download that language "
            "through macOS, or supply a local Whisper model; this private CLI will not upload "
            "audio. On Linux, add --lang en-US if the speech is English; otherwise put a model "
            "into ~/Library/Application Support/Colloquo/models/speech/zh-CN/ or use a Whisper "
            "engine (README: Troubleshooting).");
  speech_.hasModel = true;
  speech_.loads = false;
  EXPECT_EQ(failure(recording(movie), kEnglish, kApple, false),
            "Apple speech recognition is currently unavailable. Retry later or use a local "
            "Whisper model.");
  EXPECT_EQ(speech_.authorizations, 0);
  // Each of the three failed runs asked for one recognizer and stopped there, before any
  // permission request. A user without a usable model is thus never shown a permission dialog for
  // nothing.
  EXPECT_EQ(speech_.locales, (std::vector<std::string>{"en-US", "zh-CN", "en-US"}));

  speech_.loads = true;
  // The model is now found and loads, so the run gets as far as asking for permission, once. Being
  // denied ends it: the log of engine runs stays empty, so Whisper does not step in when the
  // on-device engine was named.
  speech_.status = SpeechAuthorizationStatus::kDenied;
  EXPECT_THROW(transcribe(recording(movie), kEnglish, kApple, false), CLIError);
  EXPECT_EQ(speech_.authorizations, 1);

  EXPECT_TRUE(tmpIsEmpty());
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(fs::exists(transcriptPath()));
}

TEST_F(TranscribeTranscriptTest, AppleEngineTranscribesOnTheDevice) {
  std::string movie = lateMicMovie();
  TranscriptResult result = transcribe(recording(movie), kEnglish, kApple, false);
  EXPECT_EQ(result.markdown, header(lastPathComponent(movie), "00:04", true, "apple") +
                                 "[00:00] **" + kSystem + "**: hello world\n"
                                 "[00:01] **" + kMe + "**: hello world\n");
  EXPECT_EQ(speech_.authorizations, 1);
  EXPECT_TRUE(runs().empty());
  // The microphone's times are the recognizer's own plus the track's start: 1476 + 200 = 1676 and
  // 1476 + 900 = 2376. The system track starts at 0 and keeps 200 and 900.
  EXPECT_TRUE(tmpIsEmpty());
  // Each phrase's real start and end (its first word's start, its last
  // word's end) on the recording's time line, beside the transcript.
  EXPECT_EQ(readFile(locations_.dataDirectory + "/transcripts/rec-1.times"),
            "colloquo-segment-times 1\n200 900\n1676 2376\n");
  EXPECT_EQ(testing::fileMode(locations_.dataDirectory + "/transcripts/rec-1.times"), 0600);
}

// The sides named, on a recording whose microphone is its first track; then
// the cached transcript renamed without transcribing again.
TEST_F(TranscribeTranscriptTest, NamedSidesWithTheMicrophoneOnTheFirstTrack) {
  std::string movie = lateMicMovie();  // track 0: 4 s, track 1: 2 s from about 1.5 s
  TranscriptRequest request;
  request.language = kEnglish;
  // The microphone's name comes first and the system's second, whatever the order of the tracks;
  // the Speakers line below shows the same order.
  request.speakers = SpeakerNames{"Me", "Dana"};
  request.micTrack = 0;
  TranscriptResult result =
      transcribeRecording(locations_, *media_, speech_, recording(movie), request);
  const std::string head =
      "# Meeting Transcript\n- Source: " + lastPathComponent(movie) + "\n- Duration: 00:04\n"
      "- Audio Mode: Dual-Track (Track 1 = Mic/Me, Track 2 = System/Interviewer)\n";
  EXPECT_EQ(result.markdown, head +
                                 "- Speakers: Me (mic), Dana (system)\n"
                                 "- Engine: whisper-cli\n- Language: en-US\n\n"
                                 "[00:00] **Me**: en dur=4.0\n"
                                 "[00:01] **Me**: second\n"
                                 "[00:01] **Dana**: en dur=2.0\n"
                                 "[00:02] **Dana**: second\n");
  EXPECT_EQ(runs().size(), 2u);
  const std::string times = locations_.dataDirectory + "/transcripts/rec-1.times";
  EXPECT_EQ(readFile(times), "colloquo-segment-times 1\n0 -\n1000 -\n1476 -\n2476 -\n");

  // Names given again rename the cached sides; nothing else changes.
  request.speakers = SpeakerNames{"Ann", "Bo"};
  // Force is still off, so this takes the cached path. The lines are rewritten by side, which
  // needs the record of who is the microphone: track 1 of the head is Mic/Me, so "Me" becomes
  // "Ann".
  request.renameCached = true;
  TranscriptResult renamed =
      transcribeRecording(locations_, *media_, speech_, recording(movie), request);
  EXPECT_TRUE(renamed.cached);
  EXPECT_EQ(renamed.markdown, head +
                                  "- Speakers: Ann (mic), Bo (system)\n"
                                  "- Engine: whisper-cli\n- Language: en-US\n\n"
                                  "[00:00] **Ann**: en dur=4.0\n"
                                  "[00:01] **Ann**: second\n"
                                  "[00:01] **Bo**: en dur=2.0\n"
                                  "[00:02] **Bo**: second\n");
  EXPECT_EQ(readFile(transcriptPath()), renamed.markdown);
  EXPECT_EQ(testing::fileMode(transcriptPath()), 0600);
  EXPECT_EQ(readFile(times), "colloquo-segment-times 1\n0 -\n1000 -\n1476 -\n2476 -\n");
  EXPECT_EQ(runs().size(), 2u) << "nothing transcribed again";

  // Standing names (no --speakers) leave a cached transcript as it is; the
  // own labels given for the run bring them back.
  request.renameCached = false;
  EXPECT_EQ(transcribeRecording(locations_, *media_, speech_, recording(movie), request).markdown,
            renamed.markdown);
  request.renameCached = true;
  // Names made by default stand for the transcript's own labels. The Speakers line disappears with
  // them, and since the microphone is still the first track, its label comes first, the reverse of
  // a run without a chosen track.
  request.speakers = SpeakerNames();
  EXPECT_EQ(transcribeRecording(locations_, *media_, speech_, recording(movie), request).markdown,
            head + "- Engine: whisper-cli\n- Language: en-US\n\n"
                   "[00:00] **" + kMe + "**: en dur=4.0\n"
                   "[00:01] **" + kMe + "**: second\n"
                   "[00:01] **" + kSystem + "**: en dur=2.0\n"
                   "[00:02] **" + kSystem + "**: second\n");
}

TEST_F(TranscribeTranscriptTest, MicTrackMustNameATrackOfTheRecording) {
  std::string audio = testing::sineM4A(2.0);
  TranscriptRequest request;
  request.language = kEnglish;
  // Counted from 0, so 1 asks for a second track, and this file has one. The refusal comes before
  // the engine starts and before anything is saved.
  request.micTrack = 1;
  try {
    transcribeRecording(locations_, *media_, speech_, recording(audio), request);
    ADD_FAILURE() << "a second track was found";
  } catch (const CLIError& e) {
    EXPECT_EQ(e.message(), "--mic-track 1 names a track this recording lacks: it has 1 audio track.");
  }
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(tmpIsEmpty());
  EXPECT_FALSE(fs::exists(transcriptPath()));

  // The one track is the microphone: still one side, nothing to label.
  request.micTrack = 0;
  // Names are given, but a single plain track stays unlabelled and the head has no Speakers line,
  // so the names leave no trace in the text.
  request.speakers = SpeakerNames{"Me", "Dana"};
  EXPECT_EQ(transcribeRecording(locations_, *media_, speech_, recording(audio), request).markdown,
            header(lastPathComponent(audio), "00:02", false) +
                "[00:00] en dur=2.0\n[00:01] second\n");
}

// Runs `body` with standard error on `fd`; returns what a reader of `read_fd`
// (when not negative) saw meanwhile, until the writing side was closed.
std::string withStderrOn(int fd, int read_fd, int close_after, const std::function<void()>& body) {
  // Callers pass the writing descriptor again as close_after, because the reader ends only when
  // nobody holds the writing side open. With a plain file there is nothing to read meanwhile:
  // read_fd is -1 and the result is empty.
  std::string seen;
  std::thread reader;
  if (read_fd >= 0) {
    // Reads while the body runs, since a terminal's buffer is small and a full one would block the
    // writer. The loop ends at 0 or at an error; on Linux the master side of a terminal reports an
    // error once the other side is closed.
    reader = std::thread([&] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(read_fd, buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
    });
  }
  // Kept so that standard error can be put back on both ways out, also when the body throws; later
  // test messages would otherwise go to the wrong place.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  try {
    body();
  } catch (...) {
    ::dup2(saved, STDERR_FILENO);
    throw;
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The order matters: standard error was put back above, which dropped one copy of the writing
  // side, and this closes the other. Joining before that would wait forever for an end that never
  // comes.
  if (close_after >= 0) ::close(close_after);
  if (reader.joinable()) reader.join();
  return seen;
}

TEST_F(TranscribeTranscriptTest, SlowProgressIsDrawnOnATerminalOnly) {
  // Slices are 45 s long, so 100 s make 45 + 45 + 10, the 3 in the expected progress line, and
  // 1:40 is the same length in minutes.
  std::string audio = testing::sineM4A(100.0);  // three slices
  // A pseudo-terminal: the command writes to the side opened by name, as it would to a real
  // terminal, and the test reads from the master. O_NOCTTY keeps it from becoming the test
  // process's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::string drawn = withStderrOn(terminal, master, terminal, [&] {
    transcribe(recording(audio), kEnglish, kApple, true);
  });
  ::close(master);
  EXPECT_NE(drawn.find("\r\033[KTranscribing: 0/3 slices, 0:00 of 1:40 audio ("),
            std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find(" slices, "), std::string::npos) << drawn;
  // The four bytes are a carriage return, the escape character, "[" and "K": back to the start of
  // the line and erase it, so that nothing of the progress stays on the screen.
  EXPECT_EQ(drawn.substr(drawn.size() - 4), "\r\033[K") << "the line is cleared at the end";

  std::string log = home_ / "stderr.txt";
  int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  withStderrOn(file, -1, file, [&] {
    transcribe(recording(audio), kEnglish, kApple, true);
  });
  EXPECT_EQ(readFile(log), "") << "nothing on standard error when it is a file";
}

TEST_F(TranscribeTranscriptTest, WhisperProgressShowsBothSides) {
  // Making the runs wait for each other ensures that both sides are in the engine at the same
  // moment. Otherwise one could finish before the other starts, and the line showing both as
  // transcribing might never be drawn.
  env_.set("STANDIN_MODE", "meet");
  env_.set("STANDIN_MEET", home_ / "meet");
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::string drawn = withStderrOn(terminal, master, terminal, [&] {
    transcribe(recording(lateMicMovie()), kEnglish, kWhisper, true);
  });
  ::close(master);
  for (const char* state :
       {"Transcribing: system audio (1/2) converting, mic audio (2/2) converting (",
        "Transcribing: system audio (1/2) transcribing, mic audio (2/2) transcribing ("}) {
    EXPECT_NE(drawn.find(state), std::string::npos) << state << " not in " << drawn;
  }
  EXPECT_EQ(drawn.substr(drawn.size() - 4), "\r\033[K") << "the line is cleared at the end";
}

// Two tracks of real read speech taking turns, a few utterances each, one
// of them across the 45-second slice boundary.
std::string realSpeechInterview() {
  const std::string data = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-";
  std::vector<std::string> args;
  for (const char* id : {"0870", "0880", "0890", "0920", "0930"}) {
    args.insert(args.end(), {"-i", data + id + ".wav"});
  }
  // Each reading is split in two because a filter's output can be used only once. Side A plays the
  // readings in the order 1, 2, 3, 4, 0 and side B in the order 0, 4, 3, 2, 1, so the same words
  // never start together; the padding makes the pauses, and B begins 3 s late.
  args.insert(args.end(),
              {"-filter_complex",
               "[0]asplit[a0][b0];[1]asplit[a1][b1];[2]asplit[a2][b2];[3]asplit[a3][b3];"
               "[4]asplit[a4][b4];"
               "[a1]apad=pad_dur=6[x0];[a2]apad=pad_dur=6[x1];[a3]apad=pad_dur=6[x2];"
               "[a4]apad=pad_dur=6[x3];[a0]apad=pad_dur=2[x4];"
               "[x0][x1][x2][x3][x4]concat=n=5:v=0:a=1[A];"
               "[b0]adelay=3000:all=1,apad=pad_dur=6[y0];[b4]apad=pad_dur=6[y1];"
               "[b3]apad=pad_dur=6[y2];[b2]apad=pad_dur=6[y3];[b1]apad=pad_dur=2[y4];"
               "[y0][y1][y2][y3][y4]concat=n=5:v=0:a=1[B]",
               "-map", "[A]", "-map", "[B]", "-ar", "48000", "-c:a", "aac"});
  return mediaFixture("transcribe-real-speech-interview.mov", args);
}

TEST_F(TranscribeTranscriptTest, SlowOnDeviceMarkdownIsTheSameWhateverTheNumberOfWorkers) {
  if (!fs::exists("/usr/share/pocketsphinx/test/data/librivox/fileids"))
    GTEST_SKIP() << "pocketsphinx-testdata not installed";
  std::unique_ptr<SpeechService> real = newPocketSphinxSpeechService(locations_.dataDirectory);
  std::string movie = realSpeechInterview();
  std::vector<std::string> markdowns;
  // One worker takes the slices in order, while four finish them in an order that varies. The same
  // text from both shows that the results are put together by position, not by arrival. Force
  // makes the second run transcribe instead of reading the first one's cache.
  for (const char* jobs : {"1", "4"}) {
    env_.set("COLLOQUO_SPEECH_JOBS", jobs);
    markdowns.push_back(transcribeRecording(locations_, *media_, *real, recording(movie), kEnglish,
                                            kApple, true)
                            .markdown);
  }
  EXPECT_EQ(markdowns[1], markdowns[0]);
  EXPECT_NE(markdowns[0].find("**" + kSystem + "**"), std::string::npos) << markdowns[0];
  EXPECT_NE(markdowns[0].find("**" + kMe + "**"), std::string::npos) << markdowns[0];
  // Seven lines of head and at least eight phrases, so that two equal but nearly empty transcripts
  // cannot pass.
  EXPECT_GE(lines(markdowns[0]).size(), 7u + 8u) << markdowns[0];
  EXPECT_TRUE(tmpIsEmpty());
}

// Three minutes of a two-voice espeak-ng interview over faint noise, the
// turns taking place on one track each (the other side silent there): eight
// 45-second slices, so every worker count from 1 to 8 shares them out
// differently.
std::string syntheticInterview() {
  const std::vector<std::string> turns = {
      "Thanks for joining today. Could you start by telling me about your last project?",
      "Sure. I led a small team that rebuilt the billing service over about six months.",
      "What was the hardest part of that work, looking back on it now?",
      "Moving the old data without stopping the service. We did it in small batches at night.",
      "How did you decide what to build first, and who made that decision?",
      "We listed the failures customers saw most often and fixed those first.",
  };
  // Holds the spoken turns until the movie is made from them, and goes away with them on return;
  // the path returned is the fixture's own.
  TempDir work;
  std::vector<std::string> args;
  for (size_t i = 0; i < turns.size(); ++i) {
    const std::string wav = work / ("turn-" + std::to_string(i) + ".wav");
    testing::ProcessResult said = testing::runProcess(
        {"espeak-ng", "-v", i % 2 == 0 ? "en-us" : "en-us+f3", "-s", "160", "-w", wav, turns[i]});
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(said.status, 0) << said.err;
    args.insert(args.end(), {"-i", wav});
  }
  // One round: each turn on its own side's track, silent on the other, with
  // a pause after it (the decoder skips the pauses); four rounds and more
  // make the three minutes, and give each side over 40 seconds of words, so
  // that both are adapted.
  std::string graph;
  std::string side[2];
  for (size_t i = 0; i < turns.size(); ++i) {
    const std::string n = std::to_string(i);
    graph += "[" + n + "]aresample=16000,apad=pad_dur=4,asplit[a" + n + "][b" + n + "];";
    // The muted copy is as long as the turn it came from, so the two sides stay aligned when
    // joined. Turn 0 gives [a0] to side 0 and [q0] to side 1; turn 1 does the reverse. Each label
    // is used exactly once, as the filter graph demands.
    graph += "[b" + n + "]volume=0[q" + n + "];";
    side[0] += i % 2 == 0 ? "[a" + n + "]" : "[q" + n + "]";
    side[1] += i % 2 == 1 ? "[a" + n + "]" : "[q" + n + "]";
  }
  const std::string count = std::to_string(turns.size());
  // A loop count of 4 means the round is played five times. The buffer of 2000000 samples holds
  // 125 s at 16 kHz, and a round has to fit into it to be repeated whole.
  graph += side[0] + "concat=n=" + count + ":v=0:a=1,aloop=loop=4:size=2000000[r0];";
  graph += side[1] + "concat=n=" + count + ":v=0:a=1,aloop=loop=4:size=2000000[r1];";
  graph += "anoisesrc=r=16000:color=pink:amplitude=0.002:seed=7[n0];";
  graph += "anoisesrc=r=16000:color=pink:amplitude=0.002:seed=8[n1];";
  // The noise has no end of its own, so the mix takes its length from the speech, its first input,
  // and is then cut at 185 s. Without normalizing, the speech keeps its level. The two noises have
  // different but fixed seeds: unlike each other, yet the same whenever the fixture is made.
  graph += "[r0][n0]amix=inputs=2:duration=first:normalize=0,atrim=0:185[A];";
  graph += "[r1][n1]amix=inputs=2:duration=first:normalize=0,atrim=0:185[B]";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[A]", "-map", "[B]", "-ar",
                           "48000", "-c:a", "aac", "-b:a", "96k"});
  return mediaFixture("transcribe-synthetic-interview-185s-turns.mov", args);
}

TEST_F(TranscribeTranscriptTest, SlowOnDeviceMarkdownOfALongInterviewIsTheSameForAnyWorkerCount) {
  std::unique_ptr<SpeechService> real = newPocketSphinxSpeechService(locations_.dataDirectory);
  std::string movie = syntheticInterview();
  std::map<std::string, std::string> markdowns;
  // The single worker's text is the reference for the others. A count of 3 does not divide evenly
  // what 2 and 8 do, so the workers' shares differ from run to run.
  for (const char* jobs : {"1", "2", "3", "8"}) {
    env_.set("COLLOQUO_SPEECH_JOBS", jobs);
    markdowns[jobs] =
        transcribeRecording(locations_, *media_, *real, recording(movie), kEnglish, kApple, true)
            .markdown;
  }
  for (const char* jobs : {"2", "3", "8"}) EXPECT_EQ(markdowns[jobs], markdowns["1"]) << jobs;
  // Each side holds enough speech for the second pass, which changes words.
  env_.set("COLLOQUO_SPEECH_JOBS", "8");
  OnDeviceRequest one_pass;
  one_pass.onePass = true;
  // A different text with the second pass off shows that this pass really took part above. Were it
  // skipped for lack of speech, the comparison between worker counts would say nothing about it.
  EXPECT_NE(transcribeRecording(locations_, *media_, *real, recording(movie), kEnglish, kApple, true,
                                one_pass)
                .markdown,
            markdowns["1"]);
  // 185 s is 3 minutes and 5 seconds, so the whole of both tracks was taken in.
  EXPECT_NE(markdowns["1"].find("- Duration: 03:05"), std::string::npos) << markdowns["1"];
  EXPECT_NE(markdowns["1"].find("**" + kSystem + "**"), std::string::npos) << markdowns["1"];
  EXPECT_NE(markdowns["1"].find("**" + kMe + "**"), std::string::npos) << markdowns["1"];
  EXPECT_GE(lines(markdowns["1"]).size(), 7u + 12u) << markdowns["1"];
  EXPECT_TRUE(tmpIsEmpty());
}

// A name the model's dictionary lacks is recognized only when the notes or
// the standing vocabulary name it; a notes file that cannot be used costs one
// line and the transcript is made without it.
TEST_F(TranscribeTranscriptTest, SlowANameTheDictionaryLacksIsRecognizedOnlyWithTheNotes) {
  std::unique_ptr<SpeechService> real = newPocketSphinxSpeechService(locations_.dataDirectory);
  const std::string work = locations_.homeDirectory + "/notes";
  fs::create_directories(work);
  const std::string wav = work + "/call.wav";
  testing::ProcessResult said = testing::runProcess(
      {"espeak-ng", "-v", "en-us", "-s", "150", "-w", wav,
       "Please send the report to Priya. Priya will read it tomorrow morning. "
       "Thank you, Priya."});
  ASSERT_EQ(said.status, 0) << said.err;
  const std::string call = mediaFixture("transcribe-notes-call.m4a",
                                        {"-i", wav, "-ar", "48000", "-c:a", "aac", "-b:a", "96k"});
  writeFile(work + "/notes.txt", "Call with Priya Raman about the quarterly report.\nPriya\n");
  // The length is given because a string made from the literal alone would end at the zero byte: 5
  // letters, the zero and 5 letters are 11. That zero is what makes the file count as binary.
  writeFile(work + "/binary.txt", std::string("Priya\0Raman", 11));
  OnDeviceRequest one_pass;
  one_pass.onePass = true;
  // Runs the same call with the notes given, or with none, and returns the Markdown with what was
  // written to standard error. The transcription is finished before the captured text is fetched,
  // so warnings from the whole run are in it.
  auto transcript = [&](std::optional<std::string> notes) {
    OnDeviceRequest request = one_pass;
    request.notes = notes;
    ::testing::internal::CaptureStderr();
    std::string markdown =
        transcribeRecording(locations_, *media_, *real, recording(call), kEnglish, kApple, true, request)
            .markdown;
    return std::pair{markdown, ::testing::internal::GetCapturedStderr()};
  };
  // The words, after the header.
  auto said_words = [](const std::string& markdown) { return markdown.substr(markdown.find("\n\n")); };
  const auto [plain, plain_err] = transcript(std::nullopt);
  EXPECT_EQ(said_words(plain).find("priya"), std::string::npos) << plain;
  EXPECT_EQ(plain_err, "");
  const auto [noted, noted_err] = transcript(work + "/notes.txt");
  EXPECT_NE(said_words(noted).find("priya"), std::string::npos) << noted;
  EXPECT_EQ(noted_err, "");
  const auto [binary, binary_err] = transcript(work + "/binary.txt");
  // Equal to the run without notes: a refused file must not contribute the readable part before
  // its zero byte.
  EXPECT_EQ(binary, plain);
  EXPECT_EQ(binary_err, "Notes file " + work + "/binary.txt" + " is left out: binary data.\n");

  // The standing vocabulary file in the data folder works for every run.
  writeFile(locations_.dataDirectory + "/vocabulary.txt", "Priya Raman\n");
  const auto [standing, standing_err] = transcript(std::nullopt);
  EXPECT_NE(said_words(standing).find("priya"), std::string::npos) << standing;
  EXPECT_EQ(standing_err, "");
  EXPECT_TRUE(tmpIsEmpty());
}

}  // namespace
}  // namespace colloquo
