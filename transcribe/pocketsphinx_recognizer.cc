// The on-device recognizer on PocketSphinx: one decoder per recognizer, run
// on a worker thread per request over 16 kHz mono samples from the media
// framework.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pocketsphinx.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/err.h>

#include "library/errors.h"
#include "media/media_framework.h"
#include "transcribe/speech_recognizer.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemModelRoot = "/usr/share/pocketsphinx/model";
// Errors of this recognizer that are not "no speech".
constexpr const char* kErrorDomain = "colloquo.speech";
constexpr long kModelErrorCode = 1;
constexpr long kAudioErrorCode = 2;
constexpr long kDecoderErrorCode = 3;
// Samples handed to the decoder at once (0.25 s); cancellation is checked
// between them.
constexpr size_t kFeedSamples = 4000;

struct DecoderFreer {
  void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};
struct ConfigFreer {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderFreer>;
using ConfigPtr = std::unique_ptr<cmd_ln_t, ConfigFreer>;

// Where a fatal decoder error jumps to on this thread (see survivingFatal).
thread_local std::jmp_buf* fatal_landing = nullptr;
bool decoder_log_to_stderr = false;

// PocketSphinx logs to standard error by default; the tool keeps standard
// error for its own lines (COLLOQUO_SPEECH_LOG=1 shows the decoder's log, for
// debugging). The library ends the process on a fatal error (a damaged model
// file); the log callback sees that error first and leaves for the landing
// instead.
void onDecoderLog(void*, err_lvl_t level, const char* format, ...) {
  if (decoder_log_to_stderr) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
  }
  if (level == ERR_FATAL && fatal_landing != nullptr) std::longjmp(*fatal_landing, 1);
}

void routeDecoderLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* debug = std::getenv("COLLOQUO_SPEECH_LOG");
    decoder_log_to_stderr = debug != nullptr && debug[0] == '1';
    err_set_callback(onDecoderLog, nullptr);
    // The configuration dump is written to the log file directly.
    if (!decoder_log_to_stderr) err_set_logfp(nullptr);
  });
}

// Runs `call`, which must only make PocketSphinx calls and hold no object
// with a destructor, so that a jump out of it skips nothing. False when the
// library met a fatal error; whatever it had allocated is then lost.
template <typename Call>
bool survivingFatal(Call call) {
  std::jmp_buf landing;
  std::jmp_buf* outer = fatal_landing;
  if (setjmp(landing) != 0) {
    fatal_landing = outer;
    return false;
  }
  fatal_landing = &landing;
  call();
  fatal_landing = outer;
  return true;
}

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A locale code names a folder, so it must stay one plain path component.
bool isPlainCode(const std::string& code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

bool isFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The files of one language model folder. The layout is the one the
// distribution's English package uses, with the file names derived from the
// lower-cased code ("zh-cn/zh-cn", "zh-cn/zh-cn.lm.bin",
// "zh-cn/cmudict-zh-cn.dict"); a folder that names its files differently
// still works when it holds exactly one file of each kind.
struct ModelFiles {
  fs::path folder;
  fs::path acoustic;    // folder with mdef, means, variances, ...
  fs::path language;    // n-gram model
  fs::path dictionary;  // pronunciations
  bool complete() const { return !acoustic.empty() && !language.empty() && !dictionary.empty(); }
};

std::vector<fs::path> sortedEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The named candidate that exists, else the one entry accepted by `accept`
// when there is exactly one.
template <typename Exists, typename Accept>
fs::path findModelPart(const fs::path& folder, const std::vector<std::string>& names,
                       Exists exists, Accept accept) {
  for (const std::string& name : names) {
    if (exists(folder / name)) return folder / name;
  }
  std::vector<fs::path> found;
  for (const fs::path& entry : sortedEntries(folder)) {
    if (exists(entry) && accept(entry)) found.push_back(entry);
  }
  return found.size() == 1 ? found.front() : fs::path();
}

ModelFiles modelFiles(const fs::path& folder, const std::string& code) {
  const std::string lc = lowerCased(code);
  ModelFiles files;
  files.folder = folder;
  files.acoustic = findModelPart(folder, {lc}, isDirectory,
                                 [](const fs::path& p) { return isFile(p / "mdef"); });
  if (!files.acoustic.empty() && !isFile(files.acoustic / "mdef")) files.acoustic.clear();
  files.language = findModelPart(
      folder, {lc + ".lm.bin", lc + ".lm", lc + ".lm.dmp", lc + ".lm.DMP"}, isFile,
      [](const fs::path& p) {
        std::string name = p.filename().string();
        // The phone-loop model beside the word model is not a language model
        // for dictation.
        if (endsWith(name, "-phone.lm.bin") || endsWith(name, "-phone.lm")) return false;
        return endsWith(name, ".lm.bin") || endsWith(name, ".lm") || endsWith(name, ".lm.dmp") ||
               endsWith(name, ".lm.DMP");
      });
  files.dictionary = findModelPart(
      folder, {"cmudict-" + lc + ".dict", lc + ".dict", lc + ".dic"}, isFile,
      [](const fs::path& p) {
        std::string name = p.filename().string();
        return endsWith(name, ".dict") || endsWith(name, ".dic");
      });
  return files;
}

// data_directory/models/speech/<code> (as written, then lower-cased), then
// the system's model folder for the lower-cased code.
std::optional<fs::path> findModelFolder(const std::string& data_directory,
                                        const std::string& code) {
  const fs::path user_root = fs::path(data_directory) / "models" / "speech";
  const std::vector<fs::path> candidates = {user_root / code, user_root / lowerCased(code),
                                            fs::path(kSystemModelRoot) / lowerCased(code)};
  for (const fs::path& candidate : candidates) {
    if (isDirectory(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string stripAlternateSuffix(const std::string& word) {
  // "read(2)" is the second pronunciation of "read".
  if (word.size() > 3 && word.back() == ')') {
    size_t open = word.rfind('(');
    if (open != std::string::npos && open > 0 && open + 2 < word.size() &&
        std::all_of(word.begin() + open + 1, word.end() - 1,
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return word.substr(0, open);
  }
  return word;
}

// Sentence marks, silence and noise tokens: "<s>", "<sil>", "[NOISE]",
// "++BREATH++".
bool looksLikeFiller(const std::string& word) {
  if (word.size() < 2) return false;
  char first = word.front(), last = word.back();
  return (first == '<' && last == '>') || (first == '[' && last == ']') ||
         (first == '+' && last == '+');
}

// The words of the acoustic model's filler dictionary.
std::set<std::string> readFillerWords(const fs::path& noisedict) {
  std::set<std::string> words;
  std::ifstream in(noisedict);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    if (fields >> word && word.rfind("##", 0) != 0) words.insert(stripAlternateSuffix(word));
  }
  return words;
}

class PocketSphinxTask : public RecognitionTask {
 public:
  void cancel() override { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class PocketSphinxRecognizer : public SpeechRecognizer {
 public:
  PocketSphinxRecognizer(ModelFiles files, MediaFramework& media)
      : files_(std::move(files)), media_(media) {
    if (!files_.acoustic.empty()) fillers_ = readFillerWords(files_.acoustic / "noisedict");
  }

  ~PocketSphinxRecognizer() override {
    std::lock_guard<std::mutex> lock(task_mutex_);
    if (current_) current_->cancel();
    if (worker_.joinable()) worker_.join();
  }

  bool supportsOnDeviceRecognition() const override { return files_.complete(); }

  bool isAvailable() const override { return decoder() != nullptr; }

  std::shared_ptr<RecognitionTask> recognitionTask(const std::string& path,
                                                   RecognitionHandler handler) override {
    std::lock_guard<std::mutex> lock(task_mutex_);
    if (worker_.joinable()) worker_.join();
    auto task = std::make_shared<PocketSphinxTask>();
    current_ = task;
    worker_ = std::thread([this, task, path, handler = std::move(handler)] {
      run(*task, path, handler);
    });
    return task;
  }

 private:
  // The decoder, made on first use and kept for every later request; null
  // when the model cannot be loaded (that answer is kept too).
  ps_decoder_t* decoder() const {
    std::lock_guard<std::mutex> lock(decoder_mutex_);
    if (!decoder_tried_) {
      decoder_tried_ = true;
      if (files_.complete()) createDecoder();
    }
    return decoder_.get();
  }

  void createDecoder() const {
    routeDecoderLogs();
    const std::string hmm = files_.acoustic.string();
    const std::string lm = files_.language.string();
    const std::string dict = files_.dictionary.string();
    const char* hmm_text = hmm.c_str();
    const char* lm_text = lm.c_str();
    const char* dict_text = dict.c_str();
    cmd_ln_t* raw_config = nullptr;
    ps_decoder_t* raw_decoder = nullptr;
    int frate = 0;
#if defined(__SANITIZE_ADDRESS__)
    // What a fatal error strands is lost on purpose (see below).
    __lsan_disable();
#endif
    bool loaded = survivingFatal([&] {
      // Silence is kept in the feature stream so that frame numbers stay
      // seconds on the request audio's time line.
      raw_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm_text, "-lm", lm_text,
                               "-dict", dict_text, "-samprate", "16000", "-remove_silence",
                               "no", nullptr);
      if (raw_config == nullptr) return;
      raw_decoder = ps_init(raw_config);
      if (raw_decoder != nullptr) frate = cmd_ln_int32_r(ps_get_config(raw_decoder), "-frate");
    });
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    // After a fatal error the half-made objects are left alone: freeing them
    // could touch what the library never finished building.
    if (!loaded) return;
    ConfigPtr config(raw_config);
    DecoderPtr decoder(raw_decoder);
    if (!decoder || frate <= 0) return;
    frame_rate_ = frate;
    decoder_ = std::move(decoder);
  }

  bool isFiller(const std::string& word) const {
    return looksLikeFiller(word) || fillers_.count(word) > 0;
  }

  void run(const PocketSphinxTask& task, const std::string& path,
           const RecognitionHandler& handler) {
    auto report_error = [&](long code, const std::string& description) {
      if (task.cancelled()) return;
      RecognitionError error{kErrorDomain, code, description};
      handler(nullptr, &error);
    };
    ps_decoder_t* ps = decoder();
    if (ps == nullptr) {
      report_error(kModelErrorCode,
                   files_.folder.string() + ": the speech model could not be loaded");
      return;
    }
    if (ps_start_utt(ps) < 0) {
      report_error(kDecoderErrorCode, path + ": the speech decoder could not start");
      return;
    }
    bool decode_failed = false;
    std::optional<std::string> audio_error;
    try {
      media_.decodeSpeechPCM(path, [&](const int16_t* samples, size_t count) {
        for (size_t done = 0; done < count;) {
          if (task.cancelled()) return false;
          size_t n = std::min(kFeedSamples, count - done);
          if (ps_process_raw(ps, samples + done, n, FALSE, FALSE) < 0) {
            decode_failed = true;
            return false;
          }
          done += n;
        }
        return !task.cancelled();
      });
    } catch (const std::exception& e) {
      audio_error = e.what();
    }
    // The utterance is always closed so the decoder is ready for the next
    // request, even after a cancellation or a failure.
    bool end_failed = ps_end_utt(ps) < 0;
    if (task.cancelled()) return;
    if (audio_error) {
      report_error(kAudioErrorCode, *audio_error);
      return;
    }
    if (decode_failed || end_failed) {
      report_error(kDecoderErrorCode, path + ": the speech decoder failed on the audio");
      return;
    }
    RecognitionResult result;
    result.isFinal = true;
    result.segments = words(ps);
    if (task.cancelled()) return;
    if (result.segments.empty()) {
      RecognitionError error{kNoSpeechErrorDomain, kNoSpeechErrorCode, "No speech detected"};
      handler(nullptr, &error);
      return;
    }
    handler(&result, nullptr);
  }

  std::vector<WordSegment> words(ps_decoder_t* ps) const {
    std::vector<WordSegment> words;
    int32 score = 0;
    if (ps_get_hyp(ps, &score) == nullptr) return words;
    // The decoder numbers frames on from earlier utterances; the first
    // segment (the sentence start mark) begins at the utterance's frame 0.
    std::optional<int> base;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
      int start = 0, end = 0;
      ps_seg_frames(seg, &start, &end);
      if (!base) base = start;
      const char* text = ps_seg_word(seg);
      if (text == nullptr) continue;
      std::string word = stripAlternateSuffix(text);
      if (word.empty() || isFiller(word)) continue;
      WordSegment segment;
      segment.substring = word;
      segment.timestamp = static_cast<double>(start - *base) / frame_rate_;
      segment.duration = static_cast<double>(std::max(0, end - start + 1)) / frame_rate_;
      words.push_back(std::move(segment));
    }
    return words;
  }

  const ModelFiles files_;
  MediaFramework& media_;
  std::set<std::string> fillers_;

  mutable std::mutex decoder_mutex_;
  mutable bool decoder_tried_ = false;
  mutable DecoderPtr decoder_;
  mutable int frame_rate_ = 100;

  // Guards the worker and the current task; one request runs at a time.
  std::mutex task_mutex_;
  std::thread worker_;
  std::shared_ptr<PocketSphinxTask> current_;
};

class PocketSphinxSpeechService : public SpeechService {
 public:
  PocketSphinxSpeechService(std::string data_directory, MediaFramework& media)
      : data_directory_(std::move(data_directory)), media_(media) {}

  std::unique_ptr<SpeechRecognizer> recognizerForLocale(const std::string& locale) override {
    if (!isPlainCode(locale)) return nullptr;
    std::optional<fs::path> folder = findModelFolder(data_directory_, locale);
    if (!folder) return nullptr;
    return std::make_unique<PocketSphinxRecognizer>(modelFiles(*folder, locale), media_);
  }

  // Linux has no speech-permission service.
  SpeechAuthorizationStatus requestAuthorization() override {
    return SpeechAuthorizationStatus::kAuthorized;
  }

 private:
  std::string data_directory_;
  MediaFramework& media_;
};

}  // namespace

std::unique_ptr<SpeechService> newPocketSphinxSpeechService(const std::string& data_directory,
                                                            MediaFramework& media) {
  return std::make_unique<PocketSphinxSpeechService>(data_directory, media);
}

}  // namespace colloquo
