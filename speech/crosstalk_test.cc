#include "speech/crosstalk.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_framework.h"
#include "testutil/test_util.h"
#include "speech/recognition.h"
#include "speech/speech_recognizer.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::mediaFixture;
using testing::runProcess;
using testing::TempDir;

constexpr const char* kEnglishModel = "/usr/share/pocketsphinx/model/en-us";
constexpr size_t kRate = kSpeechSampleRate;

// An interview in eight turns, 6.5 s apart from 1 s on: the other side
// (system track) asks, the user (microphone) answers. The two sides share
// few words, so a line's words tell whose they are.
const std::vector<std::string> kQuestions = {
    "Thanks for joining today. Could you start by telling me about your last project?",
    "What was the hardest part of that work, looking back on it now?",
    "How did you decide what to build first, and who made that decision?",
    "Tell me about a time you disagreed with your manager and what happened next."};
const std::vector<std::string> kAnswers = {
    "Sure. I led a small team that rebuilt the billing service over about six months.",
    "Moving the old data without stopping the service. We did it in small batches at night.",
    "We listed the failures customers saw most often and fixed those before anything else.",
    "We argued about the release date. I showed the test results and we moved it by a week."};
constexpr double kSeconds = 54;

int questionStartMs(size_t i) { return 1000 + 13000 * static_cast<int>(i); }
// Answers follow their question; in double talk they start 3 s early, over
// the end of the question.
int answerStartMs(size_t i, bool double_talk) {
  return 1000 + 6500 + 13000 * static_cast<int>(i) - (double_talk ? 3000 : 0);
}

struct Room {
  const char* name;
  bool leaks;        // false: headphones
  int decibels;      // the leak's level against the system track
  int delay_ms;      // how much later the microphone hears it
  bool reverberant;  // coloured by the room and its echoes, not just a copy
  bool double_talk;  // answers start over the end of the questions
};

// The interview as a two-track AAC recording (system, then microphone),
// faint pink noise on both tracks.
std::string interview(const Room& room) {
  TempDir voices;
  std::vector<std::string> args;
  for (size_t i = 0; i < kQuestions.size(); ++i) {
    for (int side = 0; side < 2; ++side) {
      std::string wav = voices / ("turn-" + std::to_string(i) + "-" + std::to_string(side) + ".wav");
      runProcess({"espeak-ng", "-v", side == 0 ? "en-us" : "en-us+f3", "-s", "160", "-w", wav,
                  side == 0 ? kQuestions[i] : kAnswers[i]});
      args.insert(args.end(), {"-i", wav});
    }
  }
  const std::string length = std::to_string(static_cast<int>(kSeconds));
  std::string graph;
  std::string questions, answers;
  for (size_t i = 0; i < kQuestions.size(); ++i) {
    const std::string q = std::to_string(2 * i), a = std::to_string(2 * i + 1);
    graph += "[" + q + "]adelay=" + std::to_string(questionStartMs(i)) + ":all=1[q" + q + "];";
    graph += "[" + a + "]adelay=" + std::to_string(answerStartMs(i, room.double_talk)) +
             ":all=1[a" + a + "];";
    questions += "[q" + q + "]";
    answers += "[a" + a + "]";
  }
  auto noise = [&](int seed) {
    return "anoisesrc=color=pink:amplitude=0.003:seed=" + std::to_string(seed) +
           ":sample_rate=22050:duration=" + length;
  };
  const std::string fit = ",apad=whole_dur=" + length + ",atrim=0:" + length;
  graph += questions + "amix=inputs=4:normalize=0:duration=longest" + fit + ",asplit[qs][ql];";
  graph += noise(1) + "[n1];" + noise(2) + "[n2];";
  graph += "[qs][n1]amix=inputs=2:normalize=0:duration=first[system];";
  if (room.leaks) {
    std::string path = "adelay=" + std::to_string(room.delay_ms) + ":all=1";
    if (room.reverberant) path += ",highpass=f=200,lowpass=f=5000,aecho=0.8:0.7:15|40:0.4|0.2";
    graph += "[ql]" + path + ",volume=" + std::to_string(room.decibels) + "dB[leak];";
    graph += answers + "[n2][leak]amix=inputs=6:normalize=0:duration=longest" + fit + "[mic]";
  } else {
    graph += "[ql]anullsink;";
    graph += answers + "[n2]amix=inputs=5:normalize=0:duration=longest" + fit + "[mic]";
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[system]", "-map", "[mic]", "-ar",
                           "48000", "-c:a", "aac", "-b:a", "96k"});
  return mediaFixture(std::string("interview-") + room.name + ".mov", args);
}

std::set<std::string> wordsOf(const std::vector<std::string>& texts) {
  std::set<std::string> words;
  std::regex word("[a-z']+");
  for (std::string text : texts) {
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word);
         it != std::sregex_iterator(); ++it) {
      words.insert(it->str());
    }
  }
  return words;
}

// Words only the other side says, and words only the user says.
struct Vocabulary {
  std::set<std::string> theirs, ours;
  Vocabulary() {
    std::set<std::string> q = wordsOf(kQuestions), a = wordsOf(kAnswers);
    std::set_difference(q.begin(), q.end(), a.begin(), a.end(),
                        std::inserter(theirs, theirs.end()));
    std::set_difference(a.begin(), a.end(), q.begin(), q.end(), std::inserter(ours, ours.end()));
  }
};

struct Attribution {
  size_t lines = 0;        // the user's lines
  size_t theirLines = 0;   // ...that hold the other side's words
  size_t userWords = 0;    // the user's own words found in them
};

Attribution attribute(const std::vector<Segment>& mine) {
  static const Vocabulary vocabulary;
  Attribution counts;
  for (const Segment& line : mine) {
    size_t theirs = 0, ours = 0;
    std::regex word("[a-z']+");
    for (auto it = std::sregex_iterator(line.text.begin(), line.text.end(), word);
         it != std::sregex_iterator(); ++it) {
      theirs += vocabulary.theirs.count(it->str());
      ours += vocabulary.ours.count(it->str());
    }
    ++counts.lines;
    if (theirs >= 2 && theirs > ours) ++counts.theirLines;
    counts.userWords += ours;
  }
  return counts;
}

std::vector<int16_t> decodeTrack(MediaFramework& media, const MediaAsset& asset, size_t index) {
  std::vector<int16_t> samples;
  media.decodeSpeechRange(asset.audioTracks.at(index), TimeRange{0, kSeconds},
                          [&](const int16_t* data, size_t count) {
                            samples.insert(samples.end(), data, data + count);
                            return true;
                          });
  return samples;
}

double secondsIn(const std::vector<SampleRange>& ranges, double from, double to) {
  double total = 0;
  for (const SampleRange& r : ranges) {
    total += std::max(0.0, std::min(to, double(r.end) / kRate) -
                               std::max(from, double(r.begin) / kRate));
  }
  return total;
}

const Room kHeadphones{"headphones", false, 0, 0, false, false};
const Room kDoubleTalk{"double-talk", true, -18, 40, false, true};
const std::vector<Room> kRooms = {
    kHeadphones,
    {"leak-12db-10ms", true, -12, 10, false, false},
    {"leak-18db-25ms", true, -18, 25, false, false},
    {"leak-24db-60ms", true, -24, 60, false, false},
    {"room-18db-30ms", true, -18, 30, true, false},
    kDoubleTalk,
    {"room-double-talk-12db-50ms", true, -12, 50, true, true},
};

// Where the microphone only hears the questions, the leak is found; where
// the user speaks, nothing is touched.
TEST(Crosstalk, FindsTheLeakAndNeverTheUsersSpeech) {
  std::unique_ptr<MediaFramework> media = newFFmpegMediaFramework();
  for (const Room& room : kRooms) {
    SCOPED_TRACE(room.name);
    MediaAsset asset = media->open(interview(room));
    std::vector<int16_t> system = decodeTrack(*media, asset, 0);
    std::vector<int16_t> mic = decodeTrack(*media, asset, 1);
    std::vector<SampleRange> ranges =
        crosstalkRanges(mic.data(), mic.size(), OtherSide{system.data(), system.size(), 0});
    if (!room.leaks) {
      EXPECT_TRUE(ranges.empty());
      continue;
    }
    for (size_t i = 0; i < kAnswers.size(); ++i) {
      // The answers' sound, about 5 s each, is never turned down.
      double answer = answerStartMs(i, room.double_talk) / 1000.0;
      EXPECT_EQ(secondsIn(ranges, answer, answer + 5.0), 0.0) << "answer " << i;
      // The question's leak, apart from what overlaps an answer, is.
      double question = questionStartMs(i) / 1000.0 + 0.2;
      double question_end = room.double_talk ? answer - 0.4 : question + 3.8;
      EXPECT_GE(secondsIn(ranges, question, question_end), 0.9 * (question_end - question))
          << "question " << i;
    }
  }
}

std::string describe(const std::vector<SampleRange>& ranges) {
  std::string text;
  for (const SampleRange& r : ranges) {
    text += "[" + std::to_string(r.begin) + ", " + std::to_string(r.end) + ")";
  }
  return text;
}

// The analysis reads the other side only within its reach: cut down to it,
// for stretches anywhere on the time line and with the tracks shifted
// against each other, the other side gives the same ranges as whole. A
// window of the other side that moves with the slices relies on it.
TEST(Crosstalk, TheOtherSideBeyondItsReachChangesNothing) {
  std::unique_ptr<MediaFramework> media = newFFmpegMediaFramework();
  for (const Room& room : {kRooms[1], kDoubleTalk}) {
    SCOPED_TRACE(room.name);
    MediaAsset asset = media->open(interview(room));
    const std::vector<int16_t> system = decodeTrack(*media, asset, 0);
    const std::vector<int16_t> mic = decodeTrack(*media, asset, 1);
    struct Stretch {
      const char* label;
      size_t begin;
      size_t count;
      long long shift;  // the other side's sample played with mic sample 0
    };
    const std::vector<Stretch> stretches = {
        {"a slice in the middle", 7 * kRate, 20 * kRate + 77, 0},
        {"the other side's time line shifted", 7 * kRate, 20 * kRate, 1234},
        {"reaching before the other side's start", 0, 14 * kRate, -700},
        {"reaching past the other side's end", mic.size() - 12 * kRate, 12 * kRate, 900},
    };
    bool found = false;
    for (const Stretch& s : stretches) {
      const int16_t* part = mic.data() + s.begin;
      const long long start = static_cast<long long>(s.begin) + s.shift;
      const OtherSideReach reach = otherSideReach(s.count);
      const long long first = std::max(0LL, start + reach.first);
      const long long end = std::min(static_cast<long long>(system.size()), start + reach.end);
      ASSERT_LT(first, end) << s.label;
      const std::vector<SampleRange> whole =
          crosstalkRanges(part, s.count, OtherSide{system.data(), system.size(), start});
      const std::vector<SampleRange> cut = crosstalkRanges(
          part, s.count,
          OtherSide{system.data() + first, static_cast<size_t>(end - first), start - first});
      EXPECT_EQ(describe(cut), describe(whole)) << s.label;
      found = found || !whole.empty();
    }
    EXPECT_TRUE(found) << "no leak found: the comparison shows nothing";
  }
}

TEST(Crosstalk, TurnsRangesDownToTheBackgroundAndLeavesTheRest) {
  std::vector<int16_t> mic(kRate * 2);
  for (size_t i = 0; i < mic.size(); ++i) {
    mic[i] = static_cast<int16_t>((i % 7) * 3 - 9);  // faint background
    if (i >= kRate / 2 && i < kRate) mic[i] = static_cast<int16_t>(i % 2 ? 9000 : -9000);
  }
  const std::vector<int16_t> before = mic;
  EXPECT_EQ(quietenCrosstalk(mic.data(), mic.size(), {SampleRange{kRate / 2, kRate}}), kRate / 2);
  int loudest = 0;
  for (size_t i = kRate / 2 + 160; i + 160 < kRate; ++i) loudest = std::max(loudest, std::abs(mic[i]));
  EXPECT_LT(loudest, 40);
  // Outside the range and its ramps, nothing changes.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + kRate / 2 - 160, mic.begin()));
  EXPECT_TRUE(std::equal(before.begin() + kRate + 160, before.end(), mic.begin() + kRate + 160));
  EXPECT_EQ(quietenCrosstalk(mic.data(), mic.size(), {}), 0u);
}

TEST(Crosstalk, NothingToCompareWithChangesNothing) {
  std::vector<int16_t> mic(kRate, 1000), silent(kRate, 0);
  EXPECT_TRUE(crosstalkRanges(mic.data(), mic.size(), OtherSide{}).empty());
  EXPECT_TRUE(crosstalkRanges(mic.data(), mic.size(), OtherSide{silent.data(), silent.size(), 0})
                  .empty());
  EXPECT_TRUE(crosstalkRanges(nullptr, 0, OtherSide{silent.data(), silent.size(), 0}).empty());
}

// Through the recognizer: with leak, at most one in ten of the user's lines
// holds the other side's words; the user's own words are found as often as
// without the filter.
TEST(Crosstalk, SlowTheUsersLinesHoldTheUsersWords) {
  if (!fs::exists(std::string(kEnglishModel) + "/en-us/mdef"))
    GTEST_SKIP() << "PocketSphinx English model not installed";
  std::unique_ptr<MediaFramework> media = newFFmpegMediaFramework();
  TempDir home;
  std::unique_ptr<SpeechService> speech = newPocketSphinxSpeechService(home / "data");
  std::unique_ptr<SpeechRecognizer> first = speech->recognizer("en-US");
  SliceWork work;
  work.first = first.get();
  work.more = [&] { return speech->recognizer("en-US"); };
  work.workers = 4;
  // A busy machine must not fail the test by the slice time-out.
  work.limits.timeoutSeconds = 900;
  std::string table = "room: user lines / with their words / user words\n";
  // The pure-function test above covers every room; these are the ones
  // the recognizer's attribution is counted on.
  const std::vector<Room> rooms = {kHeadphones, kRooms[1], kRooms[3], kRooms[4], kDoubleTalk};
  for (const Room& room : rooms) {
    SCOPED_TRACE(room.name);
    MediaAsset asset = media->open(interview(room));
    const TimeRange all{0, kSeconds};
    std::vector<std::vector<Segment>> found = recognizeInSlices(
        *media, {SpeechSource{asset.audioTracks.at(0), all}, SpeechSource{asset.audioTracks.at(1), all, 0}},
        work);
    ASSERT_EQ(found.size(), 2u);
    Attribution counts = attribute(found[1]);
    char row[160];
    std::snprintf(row, sizeof row, "%s: %zu / %zu / %zu\n", room.name, counts.lines,
                  counts.theirLines, counts.userWords);
    table += row;
    EXPECT_GE(counts.lines, kAnswers.size());
    EXPECT_LE(counts.theirLines * 10, counts.lines);
    // Headphones: nothing is turned down (the test above), so only double
    // talk can lose the user's words.
    if (room.double_talk) {
      // The microphone alone, as recognized without the filter.
      Attribution unfiltered = attribute(recognizeInSlices(
          *media, {SpeechSource{asset.audioTracks.at(1), all}}, work).at(0));
      EXPECT_GE(counts.userWords + 1, unfiltered.userWords);
    }
  }
  std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace colloquo
