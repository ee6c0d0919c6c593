// The speech regions of a converted WAV, summed a minute at a time.
#include "whisper/speech_in_wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "library/file_handles.h"
#include "speech/speech_regions.h"

namespace colloquo {
namespace {

constexpr size_t kSampleRate = 16000;
// One window is 960,000 samples, or 1,920,000 bytes.
constexpr size_t kWindowSamples = 60 * kSampleRate;
// The canonical header convertToWAV writes: RIFF, WAVE, a 16-byte fmt chunk
// (integer PCM, 1 channel, 16000 Hz, 16 bits), then the data chunk.
constexpr size_t kHeaderBytes = 44;

uint32_t littleEndian32(const unsigned char* bytes) {
  // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more shifted by
  // 24 would run into the sign bit.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint16_t littleEndian16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// Fills `size` bytes unless the file ends first; the count read, or -1.
ssize_t readFully(int fd, unsigned char* data, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::read(fd, data + filled, size - filled);
    // A signal may interrupt the read before any byte arrives; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(filled);
}

// Reads as far as h + 39, so the whole header must have been filled first.
bool isConvertedWAV(const unsigned char* h) {
  return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
         std::memcmp(h + 12, "fmt ", 4) == 0 && littleEndian32(h + 16) == 16 &&
         littleEndian16(h + 20) == 1 && littleEndian16(h + 22) == 1 &&
         littleEndian32(h + 24) == kSampleRate && littleEndian16(h + 34) == 16 &&
         std::memcmp(h + 36, "data", 4) == 0;
}

}  // namespace

double speechSecondsInWAV(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  unsigned char header[kHeaderBytes];
  if (readFully(fd.get(), header, sizeof header) != static_cast<ssize_t>(sizeof header) ||
      !isConvertedWAV(header)) {
    return 0;
  }
  // The data size at byte 40, halved because a sample takes two bytes.
  uint64_t left = littleEndian32(header + 40) / 2;
  std::vector<unsigned char> bytes(kWindowSamples * 2);
  std::vector<int16_t> samples(kWindowSamples);
  uint64_t speech = 0;
  while (left > 0) {
    // The last window may be shorter: 90 seconds make one of 960,000 samples and one of 480,000.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left, kWindowSamples));
    const ssize_t got = readFully(fd.get(), bytes.data(), wanted * 2);
    // On a read error or an early end, the speech counted so far is still returned.
    if (got <= 0) break;
    // Rounds down, so an odd last byte is dropped.
    const size_t count = static_cast<size_t>(got) / 2;
    for (size_t i = 0; i < count; ++i) {
      samples[i] = static_cast<int16_t>(littleEndian16(&bytes[2 * i]));
    }
    for (const SampleRange& region : speechRegions(samples.data(), count)) {
      // The end is exclusive: a region from 16000 to 48000 adds 32,000 samples, or 2 seconds.
      speech += region.end - region.begin;
    }
    left -= count;
    // A short window means the file ended before the size its header gives; its samples are
    // already counted.
    if (count < wanted) break;
  }
  return static_cast<double>(speech) / kSampleRate;
}

}  // namespace colloquo
