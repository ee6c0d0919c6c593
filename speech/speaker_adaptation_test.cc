/*
 * Checks speaker adaptation on three levels: which method an amount of speech selects, how
 * quantized mixture weights become floats, and whole adaptation runs. The accuracy test has
 * espeak-ng speak a known text, recognizes it in pieces, adapts to the words of that first pass
 * and recognizes the same samples again, so both passes are scored against the same reference. The
 * failure test puts small shell scripts in the place of the training programs, which makes each
 * kind of failure repeatable without real training. Tests that write files do so in temporary
 * folders of their own and share no state.
 */
#include "speech/speaker_adaptation.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>
#include <optional>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "speech/recognition.h"
#include "speech/speech_recognizer.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// A deadline that only keeps a broken decoder from hanging the test run.
Deadline generousDeadline() { return Deadline(600, threadProcessorClock()); }

// Lower-cases first because the pattern accepts only a to z and the apostrophe. Punctuation,
// digits and hyphens separate words, so "Don't stop." gives "don't" and "stop".
std::vector<std::string> wordsOfText(const std::string& text) {
  std::vector<std::string> words;
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::regex word("[a-z']+");
  for (auto it = std::sregex_iterator(lower.begin(), lower.end(), word);
       it != std::sregex_iterator(); ++it)
    words.push_back(it->str());
  return words;
}

// Substitutions, deletions and insertions between the words.
size_t wordErrors(const std::vector<std::string>& reference,
                  const std::vector<std::string>& hypothesis) {
  // One row of the edit-distance table is enough. After round i, row[j] is the cost of turning the
  // first i reference words into the first j hypothesis words. Before the first round that cost is
  // j insertions.
  std::vector<size_t> row(hypothesis.size() + 1);
  for (size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    // Keeps the diagonal value, the cost for i - 1 and j - 1, which the assignments to the row
    // would otherwise overwrite before it is used.
    size_t previous = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      // The three choices are a deletion, an insertion, and a match or substitution. With
      // reference "a b" and hypothesis "b", the row goes from 0 1 to 1 1 and then 2 1, so the
      // result is one error.
      const size_t here = std::min({row[j] + 1, row[j - 1] + 1,
                                    previous + (reference[i - 1] != hypothesis[j - 1] ? 1 : 0)});
      previous = row[j];
      row[j] = here;
    }
  }
  return row[hypothesis.size()];
}

// About 75 seconds of one espeak-ng voice reading varied sentences, as 16 kHz
// samples: enough recognized speech for MLLR.
const char* const kReading[] = {
    "The old lighthouse stood at the end of a narrow road that ran along the cliffs.",
    "Every summer the village held a market in the square with cheese, honey and bread.",
    "Water boils at a lower temperature on a mountain because the air pressure is lower.",
    "She opened the letter slowly, read the first line twice, and sat down by the window.",
    "The train to the north leaves at seven in the morning and arrives a little after noon.",
    "Most birds that spend the winter in the south return in spring to build their nests.",
    "He painted the fence white, but the rain came back before the paint could dry.",
    "A good map shows the roads, the rivers, the hills and the small paths between them.",
    "The children counted the stars until they fell asleep on the blanket in the garden.",
    "When the power went out, the whole street gathered around one candle and told stories.",
    "Our company moved its offices to a larger building near the river last year.",
    "The recipe calls for two cups of flour, one egg, a spoon of sugar and a pinch of salt.",
    "Scientists measured the temperature of the lake every hour for three weeks.",
    "The museum keeps its oldest books in a cool dark room where nobody may eat or drink.",
    "Heavy snow closed the mountain pass, so the trucks waited in the valley for two days.",
    "The teacher asked the class to write a short story about a journey they would like.",
};

// Fills `text` with the sentences, one to a line, and returns the same text as spoken audio. The
// caller later uses `text` as the reference, so what is spoken and what is scored cannot drift
// apart. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
SpeechSamples readingSamples(const TempDir& dir, std::string& text) {
  text.clear();
  for (const char* sentence : kReading) text += std::string(sentence) + "\n";
  writeFile(dir / "reading.txt", text);
  testing::ProcessResult said = testing::runProcess(
      {"espeak-ng", "-v", "en-us+m3", "-s", "150", "-w", dir / "reading.wav", "-f",
       dir / "reading.txt"});
  EXPECT_EQ(said.status, 0) << said.err;
  // Converts the voice to the rate and sample type of SpeechSamples, without a header, so the
  // file's bytes can be taken as samples directly.
  testing::ProcessResult raw = testing::runProcess(
      {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", dir / "reading.wav", "-ar",
       "16000", "-ac", "1", "-f", "s16le", dir / "reading.raw"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  const std::string bytes = testing::readFile(dir / "reading.raw");
  // Two bytes make one sample; an odd last byte would be dropped by the division. The plain copy
  // relies on a little-endian machine, as the raw file is little-endian.
  SpeechSamples samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The first pass of `samples` in 45-second pieces: the pieces for an
// adaptation, and all their words.
std::vector<std::string> recognizePieces(SpeechRecognizer& recognizer, const SpeechSamples& samples,
                                         std::vector<AdaptationPiece>* pieces) {
  std::vector<std::string> words;
  // 45 s is 720000 samples. A 75 s reading has 1200000, so it gives one full piece and one of
  // 480000; the min below keeps the last piece inside the buffer.
  const size_t step = 45 * kSpeechSampleRate;
  for (size_t at = 0; at < samples.size(); at += step) {
    SpeechSamples piece(samples.begin() + at,
                        samples.begin() + std::min(samples.size(), at + step));
    // A fresh deadline for each piece, so that time spent on earlier pieces does not count against
    // later ones.
    Deadline deadline = generousDeadline();
    CancelFlag cancel;
    std::vector<WordSegment> found = recognizer.recognize(piece, deadline, cancel);
    for (const WordSegment& word : found) words.push_back(word.substring);
    if (pieces != nullptr) {
      // The words were copied out above, so the segments can be moved here. The lambda holds its
      // own copy of the samples, since `piece` ends with this round of the loop. Word times stay
      // relative to the start of their piece, matching the audio the lambda returns.
      pieces->push_back(AdaptationPiece{[piece] { return piece; }, std::move(found)});
    }
  }
  return words;
}

// The weights test reads this folder directly, so it needs the distribution's English model
// installed; it does not skip itself without it.
constexpr const char* kStockAcoustic = "/usr/share/pocketsphinx/model/en-us/en-us";

// Each threshold is tried just below and exactly at its value: reaching it already selects the
// next method. NaN compares false with every number, and must end in no adaptation rather than in
// MAP.
TEST(SpeechAdaptationMethod, FollowsTheAmountOfRecognizedSpeech) {
  const struct {
    double seconds;
    AdaptationMethod method;
  } cases[] = {
      {0, AdaptationMethod::kNone},
      {kMllrFromSpeechSeconds - 0.01, AdaptationMethod::kNone},
      {kMllrFromSpeechSeconds, AdaptationMethod::kMllr},
      {kMapFromSpeechSeconds - 0.01, AdaptationMethod::kMllr},
      {kMapFromSpeechSeconds, AdaptationMethod::kMap},
      {3600, AdaptationMethod::kMap},
      {NAN, AdaptationMethod::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(adaptationMethodFor(c.seconds), c.method) << c.seconds;
}

// Reads a float mixture-weights file back: [senone][stream][density].
std::vector<float> readMixtureWeights(const std::string& path, int32_t dims[3]) {
  // Skips the text header up to its "endhdr" line; the binary part starts right after it. If that
  // line is absent, the loop ends at the end of the file, the magic stays 0 and the check below
  // fails.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line) && line != "endhdr") {
  }
  // The magic is read in this machine's byte order, so a match also shows that the numbers after
  // it can be read without swapping.
  uint32_t magic = 0;
  in.read(reinterpret_cast<char*>(&magic), 4);
  EXPECT_EQ(magic, 0x11223344u);
  int32_t total = 0;
  in.read(reinterpret_cast<char*>(dims), 12);
  in.read(reinterpret_cast<char*>(&total), 4);
  std::vector<float> values(static_cast<size_t>(total));
  in.read(reinterpret_cast<char*>(values.data()), 4 * static_cast<std::streamsize>(total));
  // Reading exactly the expected bytes leaves the stream good, while a file that is too short
  // fails here. Whether the count agrees with the three dimensions is left to the caller.
  EXPECT_TRUE(in.good());
  return values;
}

// The float weights re-quantized give back the decoder's own 8-bit values,
// and every senone's weights in every stream sum to one.
TEST(SpeechAdaptationWeights, SendumpBecomesTheMixtureWeightsItQuantized) {
  TempDir dir;
  const std::string sendump = std::string(kStockAcoustic) + "/sendump";
  writeMixtureWeightsFromSendump(sendump, dir / "mixture_weights");
  int32_t dims[3] = {0, 0, 0};
  const std::vector<float> weights = readMixtureWeights(dir / "mixture_weights", dims);
  // These are ASSERTs because the index arithmetic below has the sizes 3, 128 and 5126 built in;
  // going on with other dimensions could read outside the vector.
  ASSERT_EQ(dims[0], 5126);  // senones
  ASSERT_EQ(dims[1], 3);     // streams
  ASSERT_EQ(dims[2], 128);   // densities
  ASSERT_EQ(weights.size(), 5126u * 3 * 128);
  // Every 97th senone, 53 of them, is a sample spread over the whole file that keeps the test
  // quick.
  for (int s = 0; s < dims[0]; s += 97) {
    for (int f = 0; f < dims[1]; ++f) {
      double sum = 0;
      for (int d = 0; d < dims[2]; ++d) sum += weights[(static_cast<size_t>(s) * 3 + f) * 128 + d];
      EXPECT_NEAR(sum, 1.0, 1e-4) << "senone " << s << " stream " << f;
    }
  }
  // The sendump's data: 8-bit values, [stream][density][senone], at its end.
  std::ifstream in(sendump, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Counts back from the end of the file by 5126 * 3 * 128 = 1968384 bytes, so the header's length
  // need not be known.
  const size_t start = bytes.size() - 5126u * 3 * 128;
  // The size of one quantizer step in natural logarithms, about 0.1024. A stored 10 thus stands
  // for a weight near exp(-1.024), or 0.36, before renormalisation.
  const double step = std::log(1.0001) * 1024;
  for (const auto& [s, f] : {std::pair{0, 0}, {17, 1}, {4000, 2}, {5125, 0}}) {
    // Each weight keeps its place relative to the others of its row: its
    // quantized value plus one shared shift (the renormalisation), give or
    // take the one step the quantizer truncated.
    double lowest = 1e9, highest = -1e9;
    for (int d = 0; d < 128; ++d) {
      // The two files order their values differently: here the senone runs fastest, in the float
      // file the density does. For senone 17, stream 1, density 0 this is byte 656145 of the data,
      // but float 6656. The cast keeps values above 127 from turning negative where char is
      // signed.
      const int q = static_cast<unsigned char>(
          bytes[start + (static_cast<size_t>(f) * 128 + d) * 5126 + s]);
      if (q == 255) continue;  // clipped by the quantizer
      const float w = weights[(static_cast<size_t>(s) * 3 + f) * 128 + d];
      lowest = std::min(lowest, -std::log(w) / step - q);
      highest = std::max(highest, -std::log(w) / step - q);
    }
    // A small spread means that one shift explains the whole row, and the next check keeps that
    // shift under two steps. If every value of a row were clipped, `lowest` would still be 1e9 and
    // the next check would fail, so such a row cannot pass unnoticed.
    EXPECT_LT(highest - lowest, 1e-3) << "senone " << s << " stream " << f;
    EXPECT_LT(std::abs(lowest), 2.0) << "senone " << s << " stream " << f;
  }

  // Half a file has lost part of its weights, and the text file below has no valid header at all;
  // both must be refused with an exception rather than converted.
  writeFile(dir / "short", bytes.substr(0, bytes.size() / 2));
  EXPECT_THROW(writeMixtureWeightsFromSendump(dir / "short", dir / "out"), PlatformError);
  writeFile(dir / "text", "not a sendump at all, just some text of some length\n");
  EXPECT_THROW(writeMixtureWeightsFromSendump(dir / "text", dir / "out"), PlatformError);
}

// The second pass with a model adapted by MLLR or by MAP to the voice of its
// own first pass, from that pass's words, recognizes that voice with fewer
// errors.
TEST(SpeechAdaptationOnTheDecoder, SlowSecondPassLowersTheErrorOfOneVoice) {
  TempDir dir;
  std::string text;
  const SpeechSamples samples = readingSamples(dir, text);
  // Nothing creates this data folder, so no user model can be found in it and the system's model
  // is the one tested.
  std::unique_ptr<SpeechService> service = newPocketSphinxSpeechService(dir / "data");
  const std::optional<SpeechModel> model = service->modelForLocale("en-US");
  ASSERT_TRUE(model.has_value());
  std::unique_ptr<SpeechRecognizer> stock = service->recognizerForModel(*model);
  std::vector<AdaptationPiece> pieces;
  const std::vector<std::string> first = recognizePieces(*stock, samples, &pieces);
  // Adds up the durations of the recognized words, not the length of the audio, so pauses do not
  // count as speech.
  double speech = 0;
  for (const AdaptationPiece& piece : pieces) {
    for (const WordSegment& word : piece.words) speech += word.duration;
  }
  EXPECT_NE(adaptationMethodFor(speech), AdaptationMethod::kNone) << speech << " s of speech";

  SpeakerAdapter adapter(*model, {model->dictionary}, dir.path());
  CancelFlag never;
  const std::vector<std::string> reference = wordsOfText(text);
  // Both methods are run on the same pieces, whichever one the amount of speech would select.
  for (AdaptationMethod method : {AdaptationMethod::kMllr, AdaptationMethod::kMap}) {
    SCOPED_TRACE(method == AdaptationMethod::kMllr ? "MLLR" : "MAP");
    const AdaptedModel adapted =
        adapter.adapt(method == AdaptationMethod::kMllr ? "mllr" : "map", pieces, method, never);
    EXPECT_EQ(adapted.method, method);
    // MLLR delivers a transform beside the acoustic model; MAP must leave the transform empty.
    EXPECT_EQ(adapted.transform.empty(), method == AdaptationMethod::kMap);
    // The adapted model lives in the folder it was given.
    EXPECT_EQ((adapted.transform.empty() ? adapted.acoustic : adapted.transform).rfind(dir.path(), 0),
              0u);
    // Starts from a copy of the stock model, so the language model and dictionary stay the same
    // and a change in the words can only come from the adapted acoustics.
    SpeechModel variation = *model;
    variation.acoustic = adapted.acoustic;
    variation.transform = adapted.transform;
    std::unique_ptr<SpeechRecognizer> second = service->recognizerForModel(variation);
    const std::vector<std::string> words = recognizePieces(*second, samples, nullptr);
    ASSERT_FALSE(words.empty());
    // Identical words would suggest that the recognizer ignored the adapted files.
    EXPECT_NE(words, first);
    EXPECT_LT(wordErrors(reference, words), wordErrors(reference, first))
        << "first pass " << wordErrors(reference, first) << " errors in " << reference.size()
        << " words";
  }
}

// Stand-ins for the training programs: each is a script in `dir`.
AdaptationTools standInTools(const TempDir& dir, const std::string& bw,
                             const std::string& mllr_solve, double seconds = 60) {
  // map_adapt always fails, so these tools serve only MLLR runs. The scripts are made executable
  // because the adapter starts them as programs.
  for (const auto& [name, body] : {std::pair{"bw", bw}, {"mllr_solve", mllr_solve},
                                   {"map_adapt", std::string("exit 1")}}) {
    writeFile(dir / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((dir / name).c_str(), 0755);
  }
  AdaptationTools tools;
  tools.programs = dir.path();
  tools.programSeconds = seconds;
  return tools;
}

// Every way an adaptation step can fail ends in AdaptationFailed, which the
// second pass turns into one warning and the first pass's words.
TEST(SpeechAdaptationOnTheDecoder, AFailingStepIsAnAdaptationFailure) {
  TempDir dir;
  std::unique_ptr<SpeechService> service = newPocketSphinxSpeechService(dir / "data");
  const SpeechModel model = *service->modelForLocale("en-US");
  // Two words over a second of quiet noise: enough for the lists, not for a
  // real adaptation (the stand-ins never look).
  const SpeechSamples samples(kSpeechSampleRate, 0);
  const std::vector<AdaptationPiece> pieces = {
      {[samples] { return samples; },
       {WordSegment{"hello", 0.1, 0.3}, WordSegment{"world", 0.45, 0.3}}}};
  // One row per way to fail: what the two scripts do, the time limit in seconds, and text the
  // error must contain.
  struct Case {
    const char* name;
    std::string bw;
    std::string mllr_solve;
    double seconds;
    const char* expected;  // in the failure's description
  };
  // A shell reports death by signal 9 as 128 + 9 = 137. The script writing "nan nan" walks through
  // its arguments to find the path after -outmllrfn. With `exec`, sleep replaces the shell, so
  // stopping the program stops the sleep itself and leaves no child behind.
  const Case cases[] = {
      {"bw fails", "echo 'ERROR: no features' >&2; exit 1", "exit 0", 60,
       "bw failed (status 1): ERROR: no features"},
      {"bw is killed", "kill -9 $$", "exit 0", 60, "bw failed (status 137)"},
      {"the transform is not numbers", "exit 0",
       "while [ $# -gt 0 ]; do [ \"$1\" = -outmllrfn ] && printf '1\\n1\\nnan nan\\n' >\"$2\"; "
       "shift; done",
       60, "the transform holds values that are not numbers"},
      {"no transform is written", "exit 0", "exit 0", 60, "mllr_matrix: No such file"},
      {"a program never ends", "exec sleep 600", "exit 0", 1, "bw ran out of time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder each round, so no script of an earlier case can be picked up.
    TempDir programs;
    SpeakerAdapter adapter(model, {model.dictionary}, dir / c.name,
                           standInTools(programs, c.bw, c.mllr_solve, c.seconds));
    CancelFlag never;
    // A try block instead of EXPECT_THROW, because the message is checked as well. An exception of
    // another type is not caught here and fails the test.
    try {
      adapter.adapt("voice", pieces, AdaptationMethod::kMllr, never);
      ADD_FAILURE() << "adapted";
    } catch (const AdaptationFailed& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
  }

  // A program that is not there.
  AdaptationTools missing;
  missing.programs = dir / "nowhere";
  SpeakerAdapter adapter(model, {model.dictionary}, dir / "missing", missing);
  CancelFlag never;
  EXPECT_THROW(adapter.adapt("voice", pieces, AdaptationMethod::kMllr, never), AdaptationFailed);

  // A set cancel flag stops a program at once, as Ctrl-C or a failed slice
  // elsewhere would.
  TempDir programs;
  SpeakerAdapter waiting(model, {model.dictionary}, dir / "cancelled",
                         standInTools(programs, "exec sleep 600", "exit 0"));
  CancelFlag cancel;
  // The delay gives adapt() time to get as far as the waiting program, so that the flag is set
  // while it runs and not before the start.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(waiting.adapt("voice", pieces, AdaptationMethod::kMllr, cancel),
               AdaptationCancelled);
  // The thread uses `cancel` by reference and must be joined before either is destroyed. The check
  // above is an EXPECT so that a failure cannot return early and skip this.
  canceller.join();
  // 30 s lies well below the tools' 60 s limit and the 600 s sleep, so only the cancel flag can
  // explain an end this early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace colloquo
