#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sphinxbase/err.h>

#include "library/errors.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"
#include "speech/pocketsphinx_fatal.h"
#include "speech/recognition.h"
#include "speech/speech_recognizer.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::mediaFixture;
using testing::TempDir;

constexpr const char* kEnglishModel = "/usr/share/pocketsphinx/model/en-us";
constexpr const char* kGoForwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";

// A deadline that only keeps a broken decoder from hanging the test run; it
// is not a speed requirement.
Deadline generousDeadline() { return Deadline(600, threadProcessorClock()); }

// The words of one request, or the description of its error.
struct Recognized {
  std::vector<WordSegment> words;
  std::string error;
};

Recognized recognizeAll(SpeechRecognizer& recognizer, std::span<const int16_t> samples) {
  Recognized out;
  Deadline deadline = generousDeadline();
  CancelFlag cancel;
  try {
    out.words = recognizer.recognize(samples, deadline, cancel);
  } catch (const PlatformError& e) {
    out.error = e.what();
  }
  return out;
}

// The files of a complete acoustic model folder named `name`.
std::vector<std::string> acousticFiles(const std::string& name) {
  std::vector<std::string> files;
  for (const char* file : {"mdef", "means", "variances", "transition_matrices", "sendump"})
    files.push_back(name + "/" + file);
  return files;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string joinedWords(const std::vector<WordSegment>& words) {
  std::string text;
  for (const WordSegment& word : words) {
    if (!text.empty()) text += ' ';
    text += word.substring;
  }
  return text;
}

class SlowSpeechPocketSphinx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(std::string(kEnglishModel) + "/en-us/mdef") || !fs::exists(kGoForwardRaw))
      GTEST_SKIP() << "PocketSphinx English model or test data not installed";
    media_ = newFFmpegMediaFramework();
    service_ = newPocketSphinxSpeechService(home_ / "data");
  }

  SpeechSamples samplesOf(const std::string& path) {
    SpeechSamples samples;
    media_->decodeSpeechPCM(path, [&](const int16_t* data, size_t count) {
      samples.insert(samples.end(), data, data + count);
      return true;
    });
    return samples;
  }

  // The words of one request, with their start times.
  std::string recognized(SpeechRecognizer& recognizer, std::span<const int16_t> samples) {
    Recognized result = recognizeAll(recognizer, samples);
    if (!result.error.empty() || result.words.empty()) return "(no result)";
    std::string text;
    for (const WordSegment& word : result.words) {
      char line[64];
      std::snprintf(line, sizeof line, " %.2f:", word.timestamp);
      text += line + word.substring;
    }
    return text;
  }

  // "go forward ten meters", 2.8 s of real speech, optionally after silence.
  static std::string goForward(int delay_ms) {
    std::vector<std::string> args = {"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                                     kGoForwardRaw};
    if (delay_ms > 0) {
      args.insert(args.end(), {"-af", "adelay=" + std::to_string(delay_ms) + ":all=1"});
    }
    args.insert(args.end(), {"-c:a", "pcm_s16le"});
    return mediaFixture("speech-goforward-" + std::to_string(delay_ms) + ".wav", args);
  }

  void makeModel(const std::string& code, const std::vector<std::string>& parts) {
    fs::path folder = fs::path(home_.path()) / "data/models/speech" / code;
    fs::create_directories(folder);
    for (const std::string& part : parts) {
      fs::path target = folder / part;
      fs::create_directories(target.parent_path());
      testing::writeFile(target.string(), "not a model\n");
    }
  }

  TempDir home_;
  std::unique_ptr<MediaFramework> media_;
  std::unique_ptr<SpeechService> service_;
};

TEST_F(SlowSpeechPocketSphinx, AnswersThePermissionRequestAuthorized) {
  EXPECT_EQ(service_->requestAuthorization(), SpeechAuthorizationStatus::kAuthorized);
}

TEST_F(SlowSpeechPocketSphinx, FindsCompleteModelsByLocaleCode) {
  const std::string root = home_.path() + "/data/models/speech/";
  makeModel("xx-YY", plus(acousticFiles("xx-yy"), {"xx-yy.lm.bin", "cmudict-xx-yy.dict"}));
  makeModel("rr-RR", plus(acousticFiles("acoustic"), {"words.lm", "words.dic"}));  // other names
  makeModel("qq-QQ", plus(acousticFiles("qq-qq"), {"qq-qq.lm.bin"}));
  makeModel("ss-SS", {"ss-ss/means", "ss-ss.lm.bin", "ss-ss.dict"});
  makeModel("tt-TT", {"tt-tt/mdef", "tt-tt/means", "tt-tt/variances",
                      "tt-tt/transition_matrices", "a.lm", "b.lm", "tt-tt.dict"});
  makeModel("uu-UU", {});
  // A model that is found is loaded: the stand-in files above are found
  // and then fail to load.
  const std::string loads = "";
  const std::string unavailable = speechUnavailableError().message();
  auto none = [](const std::string& locale) { return noOnDeviceModelError(locale).message(); };
  struct Case {
    std::string locale;
    std::string error;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"en-US", loads, ""},        // the system's English model
      {"EN-us", loads, ""},        // looked up lower-cased
      {"zh-CN", none("zh-CN"), ""},  // no model installed
      {"xx-YY", unavailable, ""},  // the user's model folder
      {"rr-RR", unavailable, ""},
      {"qq-QQ", none("qq-QQ"), "qq-QQ (missing: dictionary)."},
      {"ss-SS", none("ss-SS"),
       "ss-SS (missing: ss-ss/mdef, ss-ss/variances, ss-ss/transition_matrices, ss-ss/sendump "
       "or ss-ss/mixture_weights)."},
      {"tt-TT", none("tt-TT"),
       "tt-TT (missing: tt-tt/sendump or tt-tt/mixture_weights, language model)."},
      {"uu-UU", none("uu-UU"), "uu-UU (missing: acoustic model, language model, dictionary)."},
      {"../en-us", none("../en-us"), ""},
      {"en-us/..", none("en-us/.."), ""},
      {"", none(""), ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    std::string error;
    try {
      std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizer(c.locale);
      EXPECT_NE(recognizer, nullptr) << c.locale;
    } catch (const CLIError& e) {
      error = e.message();
    }
    std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, c.error) << c.locale;
    EXPECT_EQ(warning, c.warning.empty() ? ""
                                         : "Ignoring incomplete speech model folder " + root +
                                               c.warning + "\n")
        << c.locale;
  }
}

TEST_F(SlowSpeechPocketSphinx, IncompleteUserFolderLeavesTheSystemModelInUseWithOneWarning) {
  makeModel("en-US", {});
  ::testing::internal::CaptureStderr();
  std::unique_ptr<SpeechRecognizer> first = service_->recognizer("en-US");
  std::unique_ptr<SpeechRecognizer> second = service_->recognizer("en-US");
  std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings, "Ignoring incomplete speech model folder " + home_.path() +
                          "/data/models/speech/en-US (missing: acoustic model, language model, "
                          "dictionary).\n")
      << "one warning however many recognizers";
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(recognized(*first, samplesOf(goForward(0))),
            recognized(*service_->recognizer("EN-us"), samplesOf(goForward(0))));
}

TEST_F(SlowSpeechPocketSphinx, CompleteUserFolderTakesPrecedence) {
  // A complete but damaged user model is chosen over the system's, so it is
  // unavailable.
  makeModel("en-US", plus(acousticFiles("en-us"), {"en-us.lm.bin", "cmudict-en-us.dict"}));
  try {
    service_->recognizer("en-US");
    ADD_FAILURE() << "the damaged user model was not chosen";
  } catch (const CLIError& e) {
    EXPECT_EQ(e.message(), speechUnavailableError().message());
  }
}

TEST(SpeechPocketSphinxFatal, FatalLibraryErrorOnAWorkerThreadFailsOnlyTheCall) {
  bool survived = true;
  bool after = false;
  std::thread worker([&] {
    survived = survivingDecoderFatal([] { E_FATAL("stand-in fatal error\n"); });
    after = survivingDecoderFatal([] {});
  });
  worker.join();
  EXPECT_FALSE(survived);
  EXPECT_TRUE(after);
}

TEST_F(SlowSpeechPocketSphinx, DamagedModelIsUnavailableAndReportsAnError) {
  // A garbage acoustic model makes the library give up fatally; a garbage
  // language model beside a sound acoustic model makes it fail softly.
  // Neither may end the process.
  makeModel("xx-YY", plus(acousticFiles("xx-yy"), {"xx-yy.lm.bin", "cmudict-xx-yy.dict"}));
  fs::path damaged = fs::path(home_.path()) / "data/models/speech/zz-ZZ";
  fs::create_directories(damaged);
  fs::create_directory_symlink(std::string(kEnglishModel) + "/en-us", damaged / "zz-zz");
  fs::create_symlink(std::string(kEnglishModel) + "/cmudict-en-us.dict", damaged / "zz-zz.dict");
  testing::writeFile((damaged / "zz-zz.lm.bin").string(), std::string(4096, 'x'));

  for (const std::string locale : {"xx-YY", "zz-ZZ"}) {
    // Twice: a model that failed once fails the same way again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string error;
      try {
        service_->recognizer(locale);
      } catch (const CLIError& e) {
        error = e.message();
      }
      EXPECT_EQ(error, speechUnavailableError().message()) << locale << " " << attempt;
    }
  }
  // The process goes on, and a sound model still works.
  Recognized sound = recognizeAll(*service_->recognizer("en-US"), samplesOf(goForward(0)));
  EXPECT_EQ(joinedWords(sound.words), "go forward ten meters");
}

TEST_F(SlowSpeechPocketSphinx, RecognizesRealSpeechWithWordTimesOnTheAudioTimeLine) {
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizer("en-US");
  ASSERT_NE(recognizer, nullptr);
  // The same words after three seconds of silence start three seconds later:
  // silence is never dropped from the time line.
  for (int delay_ms : {0, 3000}) {
    Recognized result = recognizeAll(*recognizer, samplesOf(goForward(delay_ms)));
    EXPECT_EQ(result.error, "") << delay_ms;
    const std::vector<WordSegment>& words = result.words;
    EXPECT_EQ(joinedWords(words), "go forward ten meters") << delay_ms;
    ASSERT_EQ(words.size(), 4u) << delay_ms;
    double delay = delay_ms / 1000.0;
    EXPECT_NEAR(words.front().timestamp, delay + 0.46, 0.1) << delay_ms;
    const WordSegment& last = words.back();
    EXPECT_NEAR(last.timestamp + last.duration, delay + 2.12, 0.1) << delay_ms;
    for (size_t i = 1; i < words.size(); ++i) {
      const WordSegment& before = words[i - 1];
      EXPECT_GT(words[i].timestamp, before.timestamp) << delay_ms << " word " << i;
      EXPECT_GT(before.duration, 0.0) << delay_ms << " word " << i;
    }
  }
}

// A spotter reports each moment its phrase is said, on the request's time
// line even where silence parts the request into several utterances, and
// nothing for a phrase not said.
TEST_F(SlowSpeechPocketSphinx, SpotterHearsAPhraseEachTimeItIsSaidAndNoOther) {
  // "go forward ten meters" twice, four seconds of silence between.
  SpeechSamples twice = samplesOf(goForward(0));
  const size_t once = twice.size();
  twice.resize(once + 4 * kSpeechSampleRate, 0);
  const SpeechSamples again = samplesOf(goForward(0));
  twice.insert(twice.end(), again.begin(), again.end());
  const double second = static_cast<double>(once) / kSpeechSampleRate + 4;

  std::unique_ptr<SpeechRecognizer> spotter = service_->spotter("en-US", {"Ten", "meters"});
  Recognized heard = recognizeAll(*spotter, twice);
  EXPECT_EQ(heard.error, "");
  ASSERT_EQ(heard.words.size(), 2u) << joinedWords(heard.words);
  // "ten meters" ends the sentence: about 1.3 s to 2.1 s.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(heard.words[i].substring, "Ten meters");
    EXPECT_NEAR(heard.words[i].timestamp, (i == 0 ? 0 : second) + 1.4, 0.3) << i;
    EXPECT_GT(heard.words[i].duration, 0.2) << i;
  }
  // A request starts afresh: the same answer again.
  Recognized repeated = recognizeAll(*spotter, twice);
  ASSERT_EQ(repeated.words.size(), 2u);
  EXPECT_EQ(repeated.words[1].timestamp, heard.words[1].timestamp);

  // A word the dictionary lacks is said by espeak-ng; a phrase not said is
  // not heard.
  std::unique_ptr<SpeechRecognizer> other = service_->spotter("en-US", {"Zorbulax", "twelve"});
  EXPECT_TRUE(recognizeAll(*other, twice).words.empty());
}

TEST_F(SlowSpeechPocketSphinx, SpotterRefusesPhrasesNothingCanSay) {
  const struct {
    std::vector<std::string> words;
    std::string message;
  } kCases[] = {
      {{"\xE4\xBD\xA0\xE5\xA5\xBD", "budget"},
       "Cannot listen for the query: no pronunciation is known for \"\xE4\xBD\xA0\xE5\xA5\xBD\"."},
      {{}, "The query has no words to listen for. Run --help."},
      {std::vector<std::string>(20, "extraordinary"),
       "The query is too long to listen for: up to 64 sounds, about 15 words."},
  };
  for (const auto& c : kCases) {
    try {
      service_->spotter("en-US", c.words);
      ADD_FAILURE() << c.message;
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(SlowSpeechPocketSphinx, ResampledCompressedAudioIsRecognized) {
  std::string audio = mediaFixture(
      "speech-goforward-stereo44k.m4a",
      {"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", kGoForwardRaw, "-ar", "44100", "-ac", "2",
       "-c:a", "aac", "-b:a", "128k"});
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizer("en-US");
  Recognized result = recognizeAll(*recognizer, samplesOf(audio));
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(joinedWords(result.words), "go forward ten meters");
}

TEST_F(SlowSpeechPocketSphinx, ReportsNoSpeechForSilenceAndEmptyAudio) {
  std::string silence = mediaFixture(
      "speech-silence-2s.wav", {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "2",
                                "-c:a", "pcm_s16le"});
  std::string hum = mediaFixture(
      "speech-hum-5s.wav", {"-f", "lavfi", "-i", "anoisesrc=r=16000:a=0.002:d=5", "-c:a",
                            "pcm_s16le"});
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizer("en-US");
  for (const SpeechSamples& samples : {samplesOf(silence), samplesOf(hum), SpeechSamples()}) {
    Recognized result = recognizeAll(*recognizer, samples);
    EXPECT_EQ(result.error, "") << samples.size();
    EXPECT_TRUE(result.words.empty()) << samples.size();
  }
}

TEST_F(SlowSpeechPocketSphinx, SilenceBetweenUtterancesIsSkippedButKeepsTheTimeLine) {
  // The same sentence twice, 20 s apart: the second is found 22.8 s later.
  std::string twice = mediaFixture(
      "speech-goforward-twice.wav",
      {"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", kGoForwardRaw, "-f", "s16le", "-ar",
       "16000", "-ac", "1", "-i", kGoForwardRaw, "-filter_complex",
       "[1]adelay=22800:all=1[b];[0][b]amix=inputs=2:normalize=0", "-c:a", "pcm_s16le"});
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizer("en-US");
  Recognized result = recognizeAll(*recognizer, samplesOf(twice));
  const std::vector<WordSegment>& words = result.words;
  ASSERT_EQ(joinedWords(words), "go forward ten meters go forward ten meters");
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NEAR(words[i + 4].timestamp - words[i].timestamp, 22.8, 0.05) << i;
}

TEST_F(SlowSpeechPocketSphinx, EveryRequestStartsFromTheSameDecoderState) {
  // What a decoder heard before must not change what it hears next.
  std::string other = mediaFixture(
      "speech-librivox-0870.wav",
      {"-i", "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
       "-c:a", "pcm_s16le"});
  auto target = samplesOf(goForward(1000));
  std::unique_ptr<SpeechRecognizer> fresh = service_->recognizer("en-US");
  std::unique_ptr<SpeechRecognizer> used = service_->recognizer("en-US");
  recognized(*used, samplesOf(other));
  recognized(*used, samplesOf(goForward(0)));
  EXPECT_EQ(recognized(*used, target), recognized(*fresh, target));
}

// Two or three sentences of espeak-ng speech, a pause between them, over
// steady sox noise: 16 kHz mono, made once per build.
struct Spoken {
  std::string name;
  std::string voice;      // espeak-ng voice
  std::string ssml;       // the text, with <break/> pauses
  std::string noise;      // sox synth noise type
  std::string noiseGain;  // sox vol factor of the noise
};

std::string spokenFixture(const Spoken& spoken) {
  TempDir work;
  const std::string speech = work / "speech.wav";
  const std::string noise = work / "noise.wav";
  testing::ProcessResult said = testing::runProcess(
      {"espeak-ng", "-m", "-v", spoken.voice, "-s", "165", "-w", speech,
       "<speak>" + spoken.ssml + "</speak>"});
  EXPECT_EQ(said.status, 0) << said.err;
  testing::ProcessResult made = testing::runProcess(
      {"sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", noise, "synth", "20",
       spoken.noise, "vol", spoken.noiseGain});
  EXPECT_EQ(made.status, 0) << made.err;
  return mediaFixture("speech-state-" + spoken.name + ".wav",
                      {"-i", speech, "-i", noise, "-filter_complex",
                       "[0]aresample=16000,adelay=1500:all=1[s];[s][1]amix=inputs=2:"
                       "duration=shortest:normalize=0",
                       "-ac", "1", "-c:a", "pcm_s16le"});
}

TEST_F(SlowSpeechPocketSphinx, ASliceGivesTheSameWordsAfterAnyOtherSliceAsOnAFreshDecoder) {
  // What one decoder heard before must not change what it hears next: the
  // front end's noise estimate, the cepstral mean and the word search all
  // start afresh. Pairs of slices over different noises and voices, and real
  // read speech, each slice after another one on a used decoder against the
  // same slice on a decoder that has heard nothing.
  const std::vector<Spoken> spoken = {
      {"pink", "en-us",
       "Thanks for joining today. <break time=\"1500ms\"/> Could you start by telling me "
       "about your last project?",
       "pinknoise", "0.02"},
      {"brown", "en-us+f3",
       "Moving the old data. <break time=\"1500ms\"/> We did it in small batches at night.",
       "brownnoise", "0.1"},
      {"white", "en-us+m3", "How did you decide what to build first?", "whitenoise", "0.005"},
  };
  std::map<std::string, SpeechSamples> slices;
  for (const Spoken& s : spoken) slices[s.name] = samplesOf(spokenFixture(s));
  slices["read"] = samplesOf(mediaFixture(
      "speech-librivox-0870.wav",
      {"-i", "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
       "-c:a", "pcm_s16le"}));

  std::map<std::string, std::string> fresh;
  for (const auto& [name, samples] : slices) {
    fresh[name] = recognized(*service_->recognizer("en-US"), samples);
    EXPECT_NE(fresh[name], "(no result)") << name;
  }
  // One decoder through a chain of slices, so each is heard right after the
  // one before it.
  const std::vector<std::string> chain = {"brown", "pink", "read", "white", "brown", "read", "pink"};
  std::unique_ptr<SpeechRecognizer> used = service_->recognizer("en-US");
  for (size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(recognized(*used, slices[chain[i]]), fresh[chain[i]])
        << chain[i] << (i > 0 ? " after " + chain[i - 1] : " first");
  }
}

TEST_F(SlowSpeechPocketSphinx, StoppedRequestEndsAtTheNextLookAndTheDecoderServesTheNextRequest) {
  // 45 s of speech: far more work than any stop below leaves it, so a
  // request that returns no words stopped early.
  std::string long_speech = mediaFixture(
      "speech-goforward-looped.wav", {"-stream_loop", "15", "-f", "s16le", "-ar", "16000", "-ac",
                                      "1", "-i", kGoForwardRaw, "-c:a", "pcm_s16le"});
  const SpeechSamples speech = samplesOf(long_speech);
  const SpeechSamples next = samplesOf(goForward(0));
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizer("en-US");
  const std::string timeout =
      "Apple speech recognition timed out on a 45-second slice; no partial transcript was cached.";
  // What the slice around the request gives: its words, or its error.
  auto slice = [&](double timeout_seconds) {
    RecognitionLimits limits;
    limits.timeoutSeconds = timeout_seconds;
    try {
      std::vector<Segment> segments = recognize(speech, *recognizer, 0.0, limits);
      return std::string(segments.empty() ? "(no words)" : "(words)");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  // What the recognizer itself returns under `cancel`.
  auto direct = [&](const CancelFlag& cancel) {
    Deadline deadline = generousDeadline();
    const bool none = recognizer->recognize(speech, deadline, cancel).empty();
    return std::string(none ? "(no words)" : "(words)");
  };
  struct Case {
    std::string label;
    std::function<std::string()> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"cancelled before it starts",
       [&] {
         CancelFlag cancel;
         cancel.cancel();
         return direct(cancel);
       },
       "(no words)"},
      {"cancelled while it decodes",
       [&] {
         CancelFlag cancel;
         std::thread canceller([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           cancel.cancel();
         });
         std::string outcome = direct(cancel);
         canceller.join();
         return outcome;
       },
       "(no words)"},
      {"no time at all", [&] { return slice(0); }, timeout},
      {"time-out while it decodes", [&] { return slice(0.3); }, timeout},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.expected) << c.label;
    // The stopped request closed its utterance: the next one decodes as on a
    // fresh decoder.
    Recognized result = recognizeAll(*recognizer, next);
    EXPECT_EQ(joinedWords(result.words), "go forward ten meters") << c.label;
    ASSERT_FALSE(result.words.empty()) << c.label;
    EXPECT_NEAR(result.words.front().timestamp, 0.46, 0.1) << c.label;
  }
}

TEST_F(SlowSpeechPocketSphinx, TranscribesASourceThroughSlices) {
  std::unique_ptr<SpeechRecognizer> recognizer = service_->recognizer("en-US");
  MediaAsset asset = media_->open(goForward(3000));
  SliceWork work;
  work.first = recognizer.get();
  std::vector<std::vector<Segment>> segments = recognizeInSlices(
      *media_, {SpeechSource{asset.audioTracks.at(0), TimeRange{0, 5.8}}}, work);
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].size(), 1u);
  EXPECT_EQ(segments[0].front().text, "go forward ten meters");
  EXPECT_NEAR(segments[0].front().seconds, 3.46, 0.1);
  EXPECT_FALSE(segments[0].front().speaker.has_value());
}

}  // namespace
}  // namespace colloquo
