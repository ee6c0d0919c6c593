// Speaker adaptation through SphinxTrain's programs: features and the
// training lists written here, the statistics and the new model made by the
// programs, the result checked before a decoder is trusted with it.
#include "speech/speaker_adaptation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <unordered_map>

#include <sphinxbase/bio.h>
#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/fe.h>
#include <pocketsphinx.h>

#include "library/errors.h"
#include "library/subprocess.h"
#include "speech/pocketsphinx_fatal.h"

namespace colloquo {

namespace fs = std::filesystem;

AdaptationMethod adaptationMethodFor(double speech_seconds) {
  if (!(speech_seconds >= kMllrFromSpeechSeconds)) return AdaptationMethod::kNone;
  if (speech_seconds >= kMapFromSpeechSeconds) return AdaptationMethod::kMap;
  return AdaptationMethod::kMllr;
}

namespace {

// A pause longer than this between two recognized words ends an utterance:
// the training programs put silence only at an utterance's two ends, so a
// pause inside one would be forced onto the neighbouring words' sounds.
constexpr double kUtteranceGapSeconds = 0.3;
// Silence kept before the first and after the last word of an utterance.
constexpr double kUtteranceMarginSeconds = 0.1;
// The quantized mixture weights of a sendump: w = base^-(q << shift).
constexpr double kLogBase = 1.0001;
constexpr int kSenoneScoreShift = 10;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr openFile(const std::string& path, const char* mode) {
  FilePtr file(std::fopen(path.c_str(), mode));
  if (!file) throw errnoError(path, errno);
  return file;
}

int32_t readInt(FILE* in, bool swap, const std::string& path) {
  uint32_t raw = 0;
  if (std::fread(&raw, sizeof raw, 1, in) != 1) throw PlatformError(path, "the file is cut short");
  if (swap) raw = __builtin_bswap32(raw);
  int32_t value;
  std::memcpy(&value, &raw, sizeof value);
  return value;
}

// Everything a feature file, list or model needs from the model's
// feat.params: "-name value" per line.
std::map<std::string, std::string> readFeatureParameters(const fs::path& path) {
  std::map<std::string, std::string> parameters;
  std::ifstream in(path);
  std::string name, value;
  while (in >> name >> value) parameters[name] = value;
  return parameters;
}

// The SphinxTrain spelling of the model's kind of Gaussian sharing.
std::string tiedStateMapping(const std::map<std::string, std::string>& parameters) {
  auto found = parameters.find("-model");
  const std::string model = found == parameters.end() ? "cont" : found->second;
  return "." + model + ".";
}

struct ConfigFreer {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct FrontEndFreer {
  void operator()(fe_t* fe) const { fe_free(fe); }
};

// The cepstra of `samples` as the decoder's front end makes them, written
// as a SphinxTrain feature file (a count of values, then the values).
class FeatureWriter {
 public:
  explicit FeatureWriter(const std::string& acoustic) {
    // The model's own front-end settings, then the two that make features
    // line up with the samples: their rate, and every frame kept.
    std::vector<std::string> words = {"colloquo-cli"};
    for (const auto& [name, value] : readFeatureParameters(fs::path(acoustic) / "feat.params")) {
      if (name == "-samprate" || name == "-remove_silence") continue;
      words.push_back(name);
      words.push_back(value);
    }
    for (const char* word : {"-samprate", "16000", "-remove_silence", "no"}) words.push_back(word);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    cmd_ln_t* raw_config = nullptr;
    fe_t* raw_fe = nullptr;
    bool survived = survivingDecoderFatal([&] {
      raw_config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()),
                                  argv.data(), FALSE);
      if (raw_config != nullptr) raw_fe = fe_init_auto_r(raw_config);
    });
    if (!survived) throw AdaptationFailed("the front end met a fatal error");
    config_.reset(raw_config);
    fe_.reset(raw_fe);
    if (!fe_) throw AdaptationFailed("the front end could not be made for " + acoustic);
    width_ = fe_get_output_size(fe_.get());
  }

  int width() const { return width_; }

  // Writes the features of `samples` to `path`; the number of frames.
  size_t write(std::span<const int16_t> samples, const std::string& path) {
    std::vector<float> values;
    constexpr int kBlockFrames = 256;
    std::vector<mfcc_t> storage(static_cast<size_t>(kBlockFrames + 1) * width_);
    std::vector<mfcc_t*> rows(kBlockFrames);
    for (int i = 0; i < kBlockFrames; ++i) rows[i] = storage.data() + static_cast<size_t>(i) * width_;
    mfcc_t* last = storage.data() + static_cast<size_t>(kBlockFrames) * width_;
    auto add = [&](const mfcc_t* row) {
      for (int c = 0; c < width_; ++c) values.push_back(static_cast<float>(MFCC2FLOAT(row[c])));
    };
    fe_t* fe = fe_.get();
    const int16* data = samples.data();
    size_t left = samples.size();
    bool failed = false;
    if (!survivingDecoderFatal([&] { failed = fe_start_utt(fe) < 0; }) || failed)
      throw AdaptationFailed("the front end failed");
    while (left > 0) {
      int32 produced = kBlockFrames;
      if (!survivingDecoderFatal([&] {
            fe_process_frames(fe, &data, &left, rows.data(), &produced, nullptr);
          }))
        throw AdaptationFailed("the front end failed");
      if (produced <= 0) break;
      for (int32 f = 0; f < produced; ++f) add(rows[f]);
    }
    int32 tail = 0;
    if (!survivingDecoderFatal([&] { fe_end_utt(fe, last, &tail); }))
      throw AdaptationFailed("the front end failed");
    if (tail > 0) add(last);
    FilePtr out = openFile(path, "wb");
    const int32_t count = static_cast<int32_t>(values.size());
    if (std::fwrite(&count, sizeof count, 1, out.get()) != 1 ||
        std::fwrite(values.data(), sizeof(float), values.size(), out.get()) != values.size() ||
        std::fflush(out.get()) != 0)
      throw errnoError(path, errno);
    return values.size() / static_cast<size_t>(width_);
  }

 private:
  std::unique_ptr<cmd_ln_t, ConfigFreer> config_;
  std::unique_ptr<fe_t, FrontEndFreer> fe_;
  int width_ = 0;
};

// A word's pronunciations as the training programs want them: the word as
// the dictionary spells it, alternates numbered "(2)", "(3)" ...
std::vector<std::string> dictionaryLines(const std::vector<std::string>& dictionaries,
                                         const std::set<std::string>& words) {
  std::vector<std::string> lines;
  std::set<std::string> found;
  for (const std::string& path : dictionaries) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const size_t end = line.find_first_of(" \t");
      if (end == std::string::npos || end == 0) continue;
      std::string word = line.substr(0, end);
      std::string base = word;
      const size_t open = base.find('(');
      if (open != std::string::npos && open > 0) base = base.substr(0, open);
      if (!words.count(base) || found.count(word)) continue;
      found.insert(word);
      lines.push_back(line);
    }
  }
  return lines;
}

// One training utterance: a stretch of a piece around a run of words
// without a long pause.
struct Utterance {
  size_t begin = 0;  // samples
  size_t end = 0;
  std::vector<std::string> words;
};

std::vector<Utterance> utterancesOf(const std::vector<WordSegment>& words, size_t samples) {
  std::vector<Utterance> utterances;
  auto at = [&](double seconds) {
    return std::min(samples, static_cast<size_t>(std::llround(std::max(0.0, seconds) *
                                                              kSpeechSampleRate)));
  };
  for (size_t i = 0; i < words.size();) {
    size_t j = i + 1;
    double end = words[i].timestamp + words[i].duration;
    while (j < words.size() && words[j].timestamp - end <= kUtteranceGapSeconds) {
      end = std::max(end, words[j].timestamp + words[j].duration);
      ++j;
    }
    Utterance u;
    u.begin = at(words[i].timestamp - kUtteranceMarginSeconds);
    u.end = at(end + kUtteranceMarginSeconds);
    for (size_t k = i; k < j; ++k) u.words.push_back(words[k].substring);
    if (u.end > u.begin) utterances.push_back(std::move(u));
    i = j;
  }
  return utterances;
}

// Reads a SphinxTrain binary file up to its data: the header's lines, then
// the byte-order word. Whether the values need swapping.
bool skipBinaryHeader(FILE* in, const std::string& path) {
  char line[1024];
  if (std::fgets(line, sizeof line, in) == nullptr || std::strcmp(line, "s3\n") != 0)
    throw PlatformError(path, "not a SphinxTrain model file");
  while (std::fgets(line, sizeof line, in) != nullptr) {
    // The programs pad the header with spaces so the data starts aligned.
    const char* text = line + std::strspn(line, " ");
    if (std::strcmp(text, "endhdr\n") == 0) {
      uint32_t magic = 0;
      if (std::fread(&magic, sizeof magic, 1, in) != 1) break;
      if (magic == 0x11223344u) return false;
      if (magic == 0x44332211u) return true;
      break;
    }
  }
  throw PlatformError(path, "not a SphinxTrain model file");
}

// Whether a Gaussian parameter file (means or variances) is whole and every
// value finite (and, for variances, above zero).
void checkGaussianFile(const std::string& path, bool positive) {
  FilePtr in = openFile(path, "rb");
  const bool swap = skipBinaryHeader(in.get(), path);
  const int32_t codebooks = readInt(in.get(), swap, path);
  const int32_t streams = readInt(in.get(), swap, path);
  const int32_t densities = readInt(in.get(), swap, path);
  if (codebooks <= 0 || streams <= 0 || densities <= 0 || streams > 64)
    throw PlatformError(path, "the model's dimensions are wrong");
  long long width = 0;
  for (int32_t s = 0; s < streams; ++s) width += readInt(in.get(), swap, path);
  const int32_t total = readInt(in.get(), swap, path);
  if (total != static_cast<long long>(codebooks) * densities * width)
    throw PlatformError(path, "the model's dimensions are wrong");
  std::vector<uint32_t> raw(static_cast<size_t>(total));
  if (std::fread(raw.data(), sizeof(uint32_t), raw.size(), in.get()) != raw.size())
    throw PlatformError(path, "the file is cut short");
  for (uint32_t word : raw) {
    if (swap) word = __builtin_bswap32(word);
    float value;
    std::memcpy(&value, &word, sizeof value);
    if (!std::isfinite(value) || (positive && !(value > 0)))
      throw PlatformError(path, "the model holds values that are not numbers");
  }
}

// Whether an MLLR transform file holds only finite numbers, and some.
void checkTransformFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw errnoError(path, errno);
  std::string token;
  size_t count = 0;
  while (in >> token) {
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    if (end == token.c_str() || *end != '\0' || !std::isfinite(value))
      throw PlatformError(path, "the transform holds values that are not numbers");
    ++count;
  }
  if (count < 4) throw PlatformError(path, "the transform is empty");
}

std::string lastLines(const std::string& log, size_t lines) {
  std::ifstream in(log);
  std::vector<std::string> kept;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    kept.push_back(line);
    if (kept.size() > lines) kept.erase(kept.begin());
  }
  std::string text;
  for (const std::string& l : kept) text += (text.empty() ? "" : " / ") + l;
  return text;
}

// How often a program's end, its time and the cancel flag are looked at.
constexpr double kLookSeconds = 0.05;

// The time that passes while this process runs: each look adds the time
// since the one before, at most a quarter of a second, so a process stopped
// with Ctrl-Z does not run its programs out of time.
class RunningClock : public WorkClock {
 public:
  double seconds() override {
    const auto now = std::chrono::steady_clock::now();
    const double gap = std::chrono::duration<double>(now - last_).count();
    running_ += std::min(gap, 0.25);
    last_ = now;
    return running_;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  double running_ = 0;
};

// Runs one program to its end, its output into `log`. AdaptationFailed when
// it cannot start, ends with a status other than 0 or runs out of time;
// AdaptationCancelled once `cancel` is set.
void runProgram(const std::vector<std::string>& argv, const std::string& log,
                double seconds, const CancelFlag& cancel) {
  if (cancel.isSet()) throw AdaptationCancelled();
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw AdaptationFailed(errnoError(log, errno).what());
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  SubprocessSpec spec;
  spec.argv = argv;
  spec.environment = {"LC_ALL=C"};
  spec.outputFd = fd;
  const std::string name = fs::path(argv.front()).filename().string();
  std::optional<Subprocess> child;
  try {
    child.emplace(spec);
  } catch (const PlatformError& error) {
    throw AdaptationFailed(error.what());
  }
  RunningClock clock;
  Deadline deadline(seconds, clock);
  std::optional<int> status = child->poll();
  while (!status) {
    if (cancel.isSet()) {
      child->terminate(0.5, 0.05);
      throw AdaptationCancelled();
    }
    if (deadline.passed()) {
      child->terminate(0.5, 0.05);
      throw AdaptationFailed(name + " ran out of time");
    }
    status = child->waitFor(kLookSeconds);
  }
  if (*status != 0) {
    throw AdaptationFailed(name + " failed (status " + std::to_string(*status) +
                           "): " + lastLines(log, 2));
  }
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string& line : lines) out << line << '\n';
  out.flush();
  if (!out) throw errnoError(path, errno);
}

}  // namespace

void writeMixtureWeightsFromSendump(const std::string& sendump, const std::string& output) {
  FilePtr in = openFile(sendump, "rb");
  auto fail = [&](const char* why) { return PlatformError(sendump, why); };
  uint32_t first = 0;
  if (std::fread(&first, sizeof first, 1, in.get()) != 1) throw fail("the file is cut short");
  // The title's length tells the byte order: a short string.
  bool swap = false;
  if (first < 1 || first > 999) {
    first = __builtin_bswap32(first);
    swap = true;
    if (first < 1 || first > 999) throw fail("not a sendump file");
  }
  std::vector<char> text;
  // The title and the header end in a NUL; later strings need not (the
  // decoder's own reader does not ask them to).
  auto read_string = [&](uint32_t length, bool terminated) {
    text.assign(length, '\0');
    if (std::fread(text.data(), 1, length, in.get()) != length) throw fail("the file is cut short");
    if (terminated && text.back() != '\0') throw fail("not a sendump file");
    return std::string(text.data(), strnlen(text.data(), length));
  };
  read_string(first, true);  // title
  const int32_t header_length = readInt(in.get(), swap, sendump);
  if (header_length < 1 || header_length > 4096) throw fail("not a sendump file");
  read_string(static_cast<uint32_t>(header_length), true);
  int streams = 0, densities = 0, senones = 0, clusters = 0, bits = 8;
  for (;;) {
    const int32_t length = readInt(in.get(), swap, sendump);
    if (length == 0) break;
    if (length < 0 || length > 4096) throw fail("not a sendump file");
    const std::string line = read_string(static_cast<uint32_t>(length), false);
    auto value = [&](const char* key) -> std::optional<int> {
      const size_t n = std::strlen(key);
      if (line.compare(0, n, key) != 0) return std::nullopt;
      return std::atoi(line.c_str() + n);
    };
    if (auto v = value("feature_count ")) streams = *v;
    if (auto v = value("mixture_count ")) densities = *v;
    if (auto v = value("model_count ")) senones = *v;
    if (auto v = value("cluster_count ")) clusters = *v;
    if (auto v = value("cluster_bits ")) bits = *v;
  }
  if (clusters != 0 || bits != 8) throw fail("clustered mixture weights are not supported");
  const int32_t rows = readInt(in.get(), swap, sendump);
  const int32_t columns = readInt(in.get(), swap, sendump);
  if (densities == 0) densities = rows;
  if (senones == 0) senones = columns;
  if (streams <= 0 || streams > 64 || rows != densities || columns < senones || senones <= 0 ||
      densities <= 0 || densities > 4096)
    throw fail("the mixture weights' dimensions are wrong");
  // Stored [stream][density][senone]; written [senone][stream][density].
  const size_t plane = static_cast<size_t>(densities) * columns;
  std::vector<uint8_t> quantized(static_cast<size_t>(streams) * plane);
  if (std::fread(quantized.data(), 1, quantized.size(), in.get()) != quantized.size())
    throw fail("the file is cut short");
  const double step = std::log(kLogBase) * (1 << kSenoneScoreShift);
  std::vector<float> weights(static_cast<size_t>(senones) * streams * densities);
  for (int s = 0; s < senones; ++s) {
    for (int f = 0; f < streams; ++f) {
      float* row = weights.data() + (static_cast<size_t>(s) * streams + f) * densities;
      double sum = 0;
      for (int d = 0; d < densities; ++d) {
        const uint8_t q = quantized[f * plane + static_cast<size_t>(d) * columns + s];
        // The quantizer truncated: the weight lay between q and q + 1 steps.
        row[d] = static_cast<float>(std::exp(-step * (q + 0.5)));
        sum += row[d];
      }
      for (int d = 0; d < densities; ++d) row[d] = static_cast<float>(row[d] / sum);
    }
  }
  FilePtr out = openFile(output, "wb");
  char version[] = "1.0";
  uint32_t checksum = 0;
  const int32_t header[] = {senones, streams, densities, static_cast<int32_t>(weights.size())};
  if (bio_writehdr_version(out.get(), version) != 0 ||
      bio_fwrite(header, sizeof(int32_t), 4, out.get(), 0, &checksum) != 4 ||
      bio_fwrite(weights.data(), sizeof(float), static_cast<int32>(weights.size()), out.get(), 0,
                 &checksum) != static_cast<int32>(weights.size()) ||
      bio_fwrite(&checksum, sizeof checksum, 1, out.get(), 0, nullptr) != 1 ||
      std::fflush(out.get()) != 0)
    throw errnoError(output, errno);
}

struct SpeakerAdapter::Shared {
  std::string definition;  // the text model definition
  std::string weights;     // float mixture weights
  std::map<std::string, std::string> parameters;
};

SpeakerAdapter::SpeakerAdapter(SpeechModel model, std::vector<std::string> dictionaries,
                               std::string work_directory, AdaptationTools tools)
    : model_(std::move(model)),
      dictionaries_(std::move(dictionaries)),
      work_directory_(std::move(work_directory)),
      tools_(std::move(tools)) {}

SpeakerAdapter::~SpeakerAdapter() = default;

const SpeakerAdapter::Shared& SpeakerAdapter::shared(const CancelFlag& cancel) {
  std::lock_guard<std::mutex> lock(shared_lock_);
  if (shared_) return *shared_;
  const fs::path folder = fs::path(work_directory_) / "adaptation-model";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  auto shared = std::make_unique<Shared>();
  const fs::path acoustic(model_.acoustic);
  shared->parameters = readFeatureParameters(acoustic / "feat.params");
  shared->definition = (folder / "mdef.txt").string();
  runProgram({tools_.converter, "-text", (acoustic / "mdef").string(), shared->definition},
             (folder / "log").string(), tools_.programSeconds, cancel);
  if (fs::exists(acoustic / "mixture_weights")) {
    shared->weights = (acoustic / "mixture_weights").string();
  } else {
    shared->weights = (folder / "mixture_weights").string();
    try {
      writeMixtureWeightsFromSendump((acoustic / "sendump").string(), shared->weights);
    } catch (const PlatformError& error) {
      throw AdaptationFailed(error.what());
    }
  }
  shared_ = std::move(shared);
  return *shared_;
}

AdaptedModel SpeakerAdapter::adapt(const std::string& name,
                                   const std::vector<AdaptationPiece>& pieces,
                                   AdaptationMethod method, const CancelFlag& cancel) {
  if (method == AdaptationMethod::kNone) throw AdaptationFailed("no adaptation method");
  const Shared& base = shared(cancel);
  const fs::path acoustic(model_.acoustic);
  const fs::path folder = fs::path(work_directory_) / name;
  const fs::path features = folder / "features";
  const fs::path statistics = folder / "statistics";
  const std::string log = (folder / "log").string();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(features, ignored);
  fs::create_directories(statistics, ignored);
  if (!fs::is_directory(statistics)) throw AdaptationFailed("cannot make " + folder.string());

  // The training lists: one feature file per utterance, its words, and the
  // pronunciations of those words only (a small file reads at once).
  FeatureWriter writer(model_.acoustic);
  std::vector<std::string> ids, transcripts;
  std::set<std::string> words;
  for (const AdaptationPiece& piece : pieces) {
    if (piece.words.empty()) continue;
    const SpeechSamples samples = piece.samples();
    for (const Utterance& u : utterancesOf(piece.words, samples.size())) {
      if (cancel.isSet()) throw AdaptationCancelled();
      char id[32];
      std::snprintf(id, sizeof id, "u%05zu", ids.size());
      writer.write(std::span<const int16_t>(samples).subspan(u.begin, u.end - u.begin),
                   (features / (std::string(id) + ".mfc")).string());
      std::string line = "<s>";
      for (const std::string& word : u.words) {
        line += " " + word;
        words.insert(word);
      }
      transcripts.push_back(line + " </s> (" + id + ")");
      ids.push_back(id);
    }
  }
  if (ids.empty()) throw AdaptationFailed("no recognized words to adapt to");
  writeLines((folder / "fileids").string(), ids);
  writeLines((folder / "transcription").string(), transcripts);
  writeLines((folder / "dictionary").string(), dictionaryLines(dictionaries_, words));

  const std::string programs = tools_.programs;
  const std::string means = (acoustic / "means").string();
  const std::string variances = (acoustic / "variances").string();
  const std::string transitions = (acoustic / "transition_matrices").string();
  const std::string mapping = tiedStateMapping(base.parameters);
  std::vector<std::string> bw = {programs + "/bw",
                                 "-moddeffn", base.definition,
                                 "-ts2cbfn", mapping,
                                 "-meanfn", means,
                                 "-varfn", variances,
                                 "-mixwfn", base.weights,
                                 "-tmatfn", transitions,
                                 "-dictfn", (folder / "dictionary").string(),
                                 "-fdictfn", (acoustic / "noisedict").string(),
                                 "-ctlfn", (folder / "fileids").string(),
                                 "-lsnfn", (folder / "transcription").string(),
                                 "-cepdir", features.string(),
                                 "-cepext", "mfc",
                                 "-accumdir", statistics.string(),
                                 "-timing", "no"};
  // The feature settings the model was trained with.
  for (const char* setting : {"-feat", "-svspec", "-cmn", "-cmninit", "-agc", "-varnorm", "-lda",
                              "-ldadim"}) {
    auto found = base.parameters.find(setting);
    if (found != base.parameters.end()) {
      bw.push_back(setting);
      bw.push_back(found->second);
    }
  }
  runProgram(bw, log, tools_.programSeconds, cancel);

  AdaptedModel adapted;
  adapted.method = method;
  if (method == AdaptationMethod::kMllr) {
    const std::string transform = (folder / "mllr_matrix").string();
    runProgram({programs + "/mllr_solve", "-meanfn", means, "-varfn", variances, "-outmllrfn",
                transform, "-accumdir", statistics.string()},
               log, tools_.programSeconds, cancel);
    try {
      checkTransformFile(transform);
    } catch (const PlatformError& error) {
      throw AdaptationFailed(error.what());
    }
    adapted.acoustic = model_.acoustic;
    adapted.transform = transform;
    return adapted;
  }

  // MAP: new means and variances beside copies of the stock model's other
  // files; its mixture weights stay the stock model's, already in the form
  // the decoder maps.
  const fs::path model = folder / "model";
  fs::create_directories(model, ignored);
  runProgram({programs + "/map_adapt",
              "-moddeffn", base.definition,
              "-ts2cbfn", mapping,
              "-meanfn", means,
              "-varfn", variances,
              "-mixwfn", base.weights,
              "-tmatfn", transitions,
              "-accumdir", statistics.string(),
              "-mapmeanfn", (model / "means").string(),
              "-mapvarfn", (model / "variances").string(),
              "-mapmixwfn", (folder / "mixture_weights").string(),
              "-maptmatfn", (folder / "transition_matrices").string()},
             log, tools_.programSeconds, cancel);
  try {
    checkGaussianFile((model / "means").string(), false);
    checkGaussianFile((model / "variances").string(), true);
  } catch (const PlatformError& error) {
    throw AdaptationFailed(error.what());
  }
  for (const char* file : {"mdef", "feat.params", "noisedict", "transition_matrices", "sendump",
                           "mixture_weights"}) {
    if (!fs::exists(acoustic / file)) continue;
    std::error_code error;
    fs::copy_file(acoustic / file, model / file, fs::copy_options::overwrite_existing, error);
    if (error) throw AdaptationFailed((model / file).string() + ": " + error.message());
  }
  adapted.acoustic = model.string();
  return adapted;
}

}  // namespace colloquo
