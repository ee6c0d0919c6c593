// Speech audio written as the WAV file the Whisper engines read. The media
// layer decodes and resamples; this file only frames the samples as RIFF/WAVE.
#include "whisper/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "library/errors.h"
#include "library/file_handles.h"
#include "media/media_framework.h"

namespace colloquo {
namespace {

constexpr uint32_t kSampleRate = 16000;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBitsPerSample = 16;
constexpr size_t kHeaderBytes = 44;
// Samples are written out in blocks of this many frames.
constexpr size_t kBufferFrames = 8192;
// The RIFF size fields are 32-bit: the data may not grow past this.
constexpr uint64_t kMaxDataBytes = std::numeric_limits<uint32_t>::max() - (kHeaderBytes - 8);

void putLE16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void putLE32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The canonical 44-byte header for `data_bytes` bytes of samples.
std::string waveHeader(uint32_t data_bytes) {
  std::string header;
  header.reserve(kHeaderBytes);
  header += "RIFF";
  putLE32(header, static_cast<uint32_t>(kHeaderBytes - 8 + data_bytes));
  header += "WAVE";
  header += "fmt ";
  putLE32(header, 16);
  putLE16(header, 1);  // integer PCM
  putLE16(header, kChannels);
  putLE32(header, kSampleRate);
  putLE32(header, kSampleRate * kChannels * (kBitsPerSample / 8));
  putLE16(header, static_cast<uint16_t>(kChannels * (kBitsPerSample / 8)));
  putLE16(header, kBitsPerSample);
  header += "data";
  putLE32(header, data_bytes);
  return header;
}

// Writes all of `size` bytes at `offset`. Returns errno, or 0.
int writeAt(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

void appendSampleLE(std::string& out, int16_t sample) {
  putLE16(out, static_cast<uint16_t>(sample));
}

// Writes what `decode` hands its sink as the WAV file `output`.
double writeWAV(const std::string& output,
                const std::function<void(const PCMSink&)>& decode) {
  // The file lies in the caller's work folder, which owns its removal.
  FileDescriptor file(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) throw errnoError(output, errno);
  // The sizes are patched once the samples are known.
  std::string header = waveHeader(0);
  if (int error = writeAt(file.get(), header.data(), header.size(), 0)) throw errnoError(output, error);

  std::string buffer;
  buffer.reserve(kBufferFrames * sizeof(int16_t));
  uint64_t data_bytes = 0;
  // The sink must not throw through the decoder; it remembers the failure and
  // asks the decoder to stop.
  std::optional<PlatformError> failure;

  auto flush = [&]() -> bool {
    if (buffer.empty()) return true;
    if (data_bytes + buffer.size() > kMaxDataBytes) {
      failure.emplace(output, "audio too long for a WAV file");
      return false;
    }
    if (int error = writeAt(file.get(), buffer.data(), buffer.size(),
                                 static_cast<off_t>(kHeaderBytes + data_bytes))) {
      failure.emplace(errnoError(output, error));
      return false;
    }
    data_bytes += buffer.size();
    buffer.clear();
    return true;
  };

  decode([&](const int16_t* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      appendSampleLE(buffer, samples[i]);
      if (buffer.size() == kBufferFrames * sizeof(int16_t) && !flush()) return false;
    }
    return true;
  });
  if (!failure) flush();
  if (failure) throw *failure;

  header = waveHeader(static_cast<uint32_t>(data_bytes));
  if (int error = writeAt(file.get(), header.data(), header.size(), 0)) throw errnoError(output, error);
  if (file.close() != 0) throw errnoError(output, errno);
  return static_cast<double>(data_bytes) / (kSampleRate * kChannels * (kBitsPerSample / 8));
}

}  // namespace

double convertToWAV(MediaFramework& media, const std::string& input, const std::string& output) {
  return writeWAV(output, [&](const PCMSink& sink) { media.decodeSpeechPCM(input, sink); });
}

double convertRangeToWAV(MediaFramework& media, const MediaTrack& track, const TimeRange& range,
                         const std::string& output,
                         const std::function<void(double seconds)>& converted) {
  return writeWAV(output, [&](const PCMSink& sink) {
    if (!converted) return media.decodeSpeechRange(track, range, sink);
    uint64_t samples_done = 0;
    media.decodeSpeechRange(track, range, [&](const int16_t* samples, size_t count) {
      samples_done += count;
      converted(static_cast<double>(samples_done) / kSampleRate);
      return sink(samples, count);
    });
  });
}

}  // namespace colloquo
