/*
 * Exercises the PocketSphinx speech service through its interface, from finding a model by locale
 * to decoding real speech. The fixture builds the service over a temporary home folder and an
 * FFmpeg media framework, and skips the tests when the English model or sample recording is
 * absent. Tests take a recognizer for a locale, start a task on an audio file and hand it a
 * handler from Reports. Reports arrive on another thread, so a mutex guards them and a test waits
 * for the first one before reading. The last test runs a file through recognizeInSlices instead.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_framework.h"
#include "testutil/test_util.h"
#include "transcribe/recognition.h"
#include "transcribe/speech_recognizer.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::mediaFixture;
using testing::TempDir;

constexpr const char* kEnglishModel = "/usr/share/pocketsphinx/model/en-us";
constexpr const char* kGoForwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";

// What a task reported: collected from the recognizer's thread.
class Reports {
 public:
  // The handler captures `this`, so the Reports object must outlive any call the task can still
  // make.
  RecognitionHandler handler() {
    return [this](const RecognitionResult* result, const RecognitionError* error) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      // Copies the pointed-to value, so the test thread never depends on how long the recognizer
      // keeps the original. A null pointer leaves the stored value as it was.
      if (result != nullptr) result_ = *result;
      if (error != nullptr) error_ = *error;
      changed_.notify_all();
    };
  }

  // Waits for the first report. The bound only keeps a broken decoder from
  // hanging the test run; it is not a speed requirement.
  void waitForFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a report that came before the wait began, whose notification would
    // otherwise be missed. A failed ASSERT leaves only this helper, not the calling test; the
    // has_value() assertions that follow in the tests stop them.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::minutes(2), [this] { return calls_ > 0; }))
        << "the recognizer never reported";
  }

  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Returns a copy made under the lock. It is a temporary, so a test that keeps references into
  // the segments must store it first.
  std::optional<RecognitionResult> result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }
  std::optional<RecognitionError> error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::optional<RecognitionResult> result_;
  std::optional<RecognitionError> error_;
};

// Joins the words with single spaces, so {"go", "forward"} gives "go forward"; a result without
// segments gives an empty string.
std::string joinedWords(const RecognitionResult& result) {
  std::string text;
  for (const WordSegment& word : result.segments) {
    if (!text.empty()) text += ' ';
    text += word.substring;
  }
  return text;
}

class SpeechPocketSphinx : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so no test meets a null
    // service_.
    if (!fs::exists(std::string(kEnglishModel) + "/en-us/mdef") || !fs::exists(kGoForwardRaw))
      GTEST_SKIP() << "PocketSphinx English model or test data not installed";
    media_ = newFFmpegMediaFramework();
    service_ = newPocketSphinxSpeechService(home_ / "data", *media_);
  }

  // "go forward ten meters", 2.8 s of real speech, optionally after silence.
  static std::string goForward(int delay_ms) {
    // The recording is headerless, so its sample format, rate and channel count must stand before
    // -i, where FFmpeg applies them to the input.
    std::vector<std::string> args = {"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                                     kGoForwardRaw};
    if (delay_ms > 0) {
      // adelay counts in milliseconds: 3000 puts 48000 silent samples, three seconds at 16 kHz,
      // before the speech.
      args.insert(args.end(), {"-af", "adelay=" + std::to_string(delay_ms) + ":all=1"});
    }
    args.insert(args.end(), {"-c:a", "pcm_s16le"});
    // The delay is part of the file name, so the delayed and undelayed variants cannot be mistaken
    // for each other.
    return mediaFixture("speech-goforward-" + std::to_string(delay_ms) + ".wav", args);
  }

  // Lays out a user model made of placeholder text files. That is enough for tests of lookup by
  // file name, while loading such a model must fail.
  void makeModel(const std::string& code, const std::vector<std::string>& parts) {
    // Has to lie under the same "data" folder that SetUp passes to the service, or the model would
    // not be found.
    fs::path folder = fs::path(home_.path()) / "data/models/speech" / code;
    fs::create_directories(folder);
    for (const std::string& part : parts) {
      fs::path target = folder / part;
      // A part may name a subfolder, as "xx-yy/mdef" does, which must exist before the file is
      // written.
      fs::create_directories(target.parent_path());
      testing::writeFile(target.string(), "not a model\n");
    }
  }

  // Members are destroyed in reverse order: the service goes before the media framework it was
  // given by reference, and the folder goes last.
  TempDir home_;
  std::unique_ptr<MediaFramework> media_;
  std::unique_ptr<SpeechService> service_;
};

// authorizeSpeech throws for any other status, so this answer is what lets a transcription go
// ahead.
TEST_F(SpeechPocketSphinx, AnswersThePermissionRequestAuthorized) {
  EXPECT_EQ(service_->requestAuthorization(), SpeechAuthorizationStatus::kAuthorized);
}

TEST_F(SpeechPocketSphinx, FindsModelsByLocaleCode) {
  makeModel("xx-YY", {"xx-yy/mdef", "xx-yy.lm.bin", "cmudict-xx-yy.dict"});
  makeModel("qq-QQ", {"qq-qq/mdef", "qq-qq.lm.bin"});           // no dictionary
  makeModel("rr-RR", {"acoustic/mdef", "words.lm", "words.dic"});  // other names, one of each
  makeModel("ss-SS", {"ss-ss/means", "ss-ss.lm.bin", "ss-ss.dict"});  // acoustic folder without mdef
  struct Case {
    std::string locale;
    bool exists;
    bool supported;
  };
  // `exists` means a recognizer is returned at all; `supported` means its folder also holds an
  // acoustic model, a language model and a dictionary. Locales containing path steps must give no
  // recognizer, even where the joined path would lead to a real folder.
  const std::vector<Case> cases = {
      {"en-US", true, true},   // the system's English model
      {"EN-us", true, true},   // looked up lower-cased
      {"zh-CN", false, false}, // no model installed
      {"xx-YY", true, true},   // the user's model folder
      {"qq-QQ", true, false},
      {"rr-RR", true, true},
      {"ss-SS", true, false},
      {"../en-us", false, false},
      {"en-us/..", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizerForLocale(c.locale);
    EXPECT_EQ(recognizer != nullptr, c.exists) << c.locale;
    if (recognizer) EXPECT_EQ(recognizer->supportsOnDeviceRecognition(), c.supported) << c.locale;
  }
}

TEST_F(SpeechPocketSphinx, UserModelFolderTakesPrecedence) {
  // An incomplete user folder for en-US hides the system model.
  makeModel("en-US", {"en-us/mdef"});
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizerForLocale("en-US");
  ASSERT_NE(recognizer, nullptr);
  // The user folder holds only an acoustic part, so falling back to the complete system model
  // would show up here as true.
  EXPECT_FALSE(recognizer->supportsOnDeviceRecognition());
  EXPECT_FALSE(recognizer->isAvailable());
}

TEST_F(SpeechPocketSphinx, DamagedModelIsUnavailableAndReportsAnError) {
  // A garbage acoustic model makes the library give up fatally; a garbage
  // language model beside a sound acoustic model makes it fail softly.
  // Neither may end the process.
  makeModel("xx-YY", {"xx-yy/mdef", "xx-yy.lm.bin", "cmudict-xx-yy.dict"});
  fs::path damaged = fs::path(home_.path()) / "data/models/speech/zz-ZZ";
  fs::create_directories(damaged);
  // Links to the sound acoustic model and dictionary leave the language model as the one bad part,
  // so this locale reaches the soft failure and xx-YY the fatal one.
  fs::create_directory_symlink(std::string(kEnglishModel) + "/en-us", damaged / "zz-zz");
  fs::create_symlink(std::string(kEnglishModel) + "/cmudict-en-us.dict", damaged / "zz-zz.dict");
  testing::writeFile((damaged / "zz-zz.lm.bin").string(), std::string(4096, 'x'));

  std::string audio = goForward(0);
  for (const std::string locale : {"xx-YY", "zz-ZZ"}) {
    std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizerForLocale(locale);
    ASSERT_NE(recognizer, nullptr) << locale;
    EXPECT_TRUE(recognizer->supportsOnDeviceRecognition()) << locale;
    // Support depends on the parts being present by name, availability on the model actually
    // loading; this model passes the first and fails the second.
    EXPECT_FALSE(recognizer->isAvailable()) << locale;
    Reports reports;
    // The returned task is dropped at once, so the report must arrive without the caller keeping
    // the task alive.
    recognizer->recognitionTask(audio, reports.handler());
    reports.waitForFirst();
    ASSERT_TRUE(reports.error().has_value()) << locale;
    EXPECT_EQ(reports.error()->domain, "colloquo.speech") << locale;
    EXPECT_EQ(reports.error()->code, 1) << locale;
    EXPECT_EQ(reports.error()->description,
              home_.path() + "/data/models/speech/" + locale + ": the speech model could not be loaded")
        << locale;
    EXPECT_FALSE(reports.result().has_value()) << locale;
  }
}

TEST_F(SpeechPocketSphinx, RecognizesRealSpeechWithWordTimesOnTheAudioTimeLine) {
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizerForLocale("en-US");
  ASSERT_NE(recognizer, nullptr);
  ASSERT_TRUE(recognizer->supportsOnDeviceRecognition());
  ASSERT_TRUE(recognizer->isAvailable());
  // The same words after three seconds of silence start three seconds later:
  // silence is never dropped from the time line.
  for (int delay_ms : {0, 3000}) {
    // A fresh collector for each pass keeps calls() to one task, while the shared recognizer shows
    // that a second utterance starts its time line at zero again.
    Reports reports;
    recognizer->recognitionTask(goForward(delay_ms), reports.handler());
    reports.waitForFirst();
    ASSERT_TRUE(reports.result().has_value()) << delay_ms;
    RecognitionResult result = *reports.result();
    EXPECT_TRUE(result.isFinal) << delay_ms;
    EXPECT_EQ(joinedWords(result), "go forward ten meters") << delay_ms;
    ASSERT_EQ(result.segments.size(), 4u) << delay_ms;
    double delay = delay_ms / 1000.0;
    // For the delayed file the first word is expected at 3.0 + 0.46 = 3.46 s, give or take 0.1 s;
    // below, the last word should end near 3.0 + 2.12 = 5.12 s.
    EXPECT_NEAR(result.segments.front().timestamp, delay + 0.46, 0.1) << delay_ms;
    const WordSegment& last = result.segments.back();
    EXPECT_NEAR(last.timestamp + last.duration, delay + 2.12, 0.1) << delay_ms;
    for (size_t i = 1; i < result.segments.size(); ++i) {
      const WordSegment& before = result.segments[i - 1];
      EXPECT_GT(result.segments[i].timestamp, before.timestamp) << delay_ms << " word " << i;
      EXPECT_GT(before.duration, 0.0) << delay_ms << " word " << i;
    }
    EXPECT_EQ(reports.calls(), 1) << delay_ms;
  }
}

// The source is 16 kHz mono, re-encoded here as 44.1 kHz stereo AAC, so the decoding path has to
// convert it back before recognition. Only the words are compared, not their times.
TEST_F(SpeechPocketSphinx, ResampledCompressedAudioIsRecognized) {
  std::string audio = mediaFixture(
      "speech-goforward-stereo44k.m4a",
      {"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", kGoForwardRaw, "-ar", "44100", "-ac", "2",
       "-c:a", "aac", "-b:a", "128k"});
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizerForLocale("en-US");
  Reports reports;
  recognizer->recognitionTask(audio, reports.handler());
  reports.waitForFirst();
  ASSERT_TRUE(reports.result().has_value());
  EXPECT_EQ(joinedWords(*reports.result()), "go forward ten meters");
}

TEST_F(SpeechPocketSphinx, ReportsNoSpeechAndUnreadableAudioAsErrors) {
  std::string silence = mediaFixture(
      "speech-silence-2s.wav", {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "2",
                                "-c:a", "pcm_s16le"});
  std::string missing = home_ / "missing.m4a";
  struct Case {
    std::string label;
    std::string path;
    RecognitionError error;
  };
  // Domain and code are matched exactly because handleRecognitionResult uses both to tell silence,
  // which yields an empty slice, from a failure, which is thrown.
  const std::vector<Case> cases = {
      {"silence", silence, {"kAFAssistantErrorDomain", 1110, "No speech detected"}},
      {"missing file", missing, {"colloquo.speech", 2, missing + ": No such file or directory"}},
  };
  // One recognizer serves both cases, so an error must leave it usable for the next request.
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizerForLocale("en-US");
  for (const Case& c : cases) {
    Reports reports;
    recognizer->recognitionTask(c.path, reports.handler());
    reports.waitForFirst();
    ASSERT_TRUE(reports.error().has_value()) << c.label;
    EXPECT_EQ(reports.error()->domain, c.error.domain) << c.label;
    EXPECT_EQ(reports.error()->code, c.error.code) << c.label;
    EXPECT_EQ(reports.error()->description, c.error.description) << c.label;
    EXPECT_FALSE(reports.result().has_value()) << c.label;
  }
}

TEST_F(SpeechPocketSphinx, CancelledTaskReportsNothingAndTheDecoderServesTheNextRequest) {
  // -stream_loop 15 repeats the input 15 more times: 16 x 2.8 s is about 45 s of speech, long
  // enough for the cancellation to arrive while the task is still at work.
  std::string long_speech = mediaFixture(
      "speech-goforward-looped.wav", {"-stream_loop", "15", "-f", "s16le", "-ar", "16000", "-ac",
                                      "1", "-i", kGoForwardRaw, "-c:a", "pcm_s16le"});
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizerForLocale("en-US");
  Reports cancelled;
  std::shared_ptr<RecognitionTask> task =
      recognizer->recognitionTask(long_speech, cancelled.handler());
  task->cancel();
  task->cancel();  // harmless twice

  // The next request waits for the cancelled one's thread, then decodes from
  // a clean utterance.
  Reports next;
  recognizer->recognitionTask(goForward(0), next.handler());
  next.waitForFirst();
  // Checked only after the next request has reported: by then the cancelled task's thread has
  // ended, so no late call can follow.
  EXPECT_EQ(cancelled.calls(), 0);
  ASSERT_TRUE(next.result().has_value());
  EXPECT_EQ(joinedWords(*next.result()), "go forward ten meters");
  // A start near 0.46 s also shows that audio already consumed by the cancelled task does not
  // shift the new time line.
  EXPECT_NEAR(next.result()->segments.front().timestamp, 0.46, 0.1);
}

TEST_F(SpeechPocketSphinx, DestroyingTheRecognizerStopsItsTask) {
  std::string long_speech = mediaFixture(
      "speech-goforward-looped.wav", {"-stream_loop", "15", "-f", "s16le", "-ar", "16000", "-ac",
                                      "1", "-i", kGoForwardRaw, "-c:a", "pcm_s16le"});
  // Declared outside the block so that it outlives the recognizer, whose task holds a handler
  // pointing into it.
  Reports reports;
  {
    std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizerForLocale("en-US");
    recognizer->recognitionTask(long_speech, reports.handler());
  }
  // Leaving the block destroys the recognizer while about 45 s of speech is pending; its
  // destructor has to stop the task without a report, not even an error.
  EXPECT_EQ(reports.calls(), 0);
}

TEST_F(SpeechPocketSphinx, TranscribesAFileThroughSlices) {
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizerForLocale("en-US");
  Context ctx = makeContext(home_.path());
  // The context borrows the framework; the fixture keeps ownership and outlives the call.
  ctx.media = media_.get();
  std::string work = home_ / "work";
  fs::create_directory(work);
  std::vector<Segment> segments = recognizeInSlices(ctx, goForward(3000), *recognizer, work);
  // The audio lasts about 5.8 s, so it fits one 45 s slice, and the words span about 1.66 s, well
  // inside the 8 s phrase limit of phrasesFromWords.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments.front().text, "go forward ten meters");
  EXPECT_NEAR(segments.front().seconds, 3.46, 0.1);
  // phrasesFromWords fills in only the time and the text, so the speaker stays unset.
  EXPECT_FALSE(segments.front().speaker.has_value());
  // The work folder belongs to the caller, and no intermediate file may remain in it after the
  // call.
  EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace
}  // namespace colloquo
