// The ggml model header: its magic, then the hyper-parameters as
// little-endian 32-bit integers, the vocabulary size first.
#include "whisper/whisper_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "library/file_handles.h"

namespace colloquo {
namespace {

constexpr uint32_t kGGMLMagic = 0x67676d6c;  // "ggml"
constexpr int32_t kMultilingualVocabulary = 51865;

// Each byte is widened before its shift, since a high byte of 0x80 or more would not fit a signed
// int. The file bytes 6c 6d 67 67 give 0x67676d6c.
uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::optional<bool> ggmlModelIsEnglishOnly(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  unsigned char header[8];
  size_t filled = 0;
  // A read may return fewer bytes than asked; a file that ends before 8 gives nullopt.
  while (filled < sizeof header) {
    ssize_t n = ::read(fd.get(), header + filled, sizeof header - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    filled += static_cast<size_t>(n);
  }
  if (littleEndian32(header) != kGGMLMagic) return std::nullopt;
  const auto vocabulary = static_cast<int32_t>(littleEndian32(header + 4));
  // A stored value with the top bit set turns negative and is refused here.
  if (vocabulary <= 0) return std::nullopt;
  return vocabulary < kMultilingualVocabulary;
}

}  // namespace colloquo
