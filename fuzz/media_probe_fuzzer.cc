// A media file's container headers as info reads them, from bytes in memory:
// the demuxer reads through a custom I/O context that can open nothing else,
// the asset is described by the same code as a file's, and the summary info
// prints is made of it (through the tests' scripted framework, which hands
// out that asset).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/output.h"
#include "app/summary.h"
#include "fuzz/fuzz_support.h"
#include "library/clock.h"
#include "library/errors.h"
#include "library/locations.h"
#include "library/recording.h"
#include "media/ffmpeg_common.h"
#include "media/ffmpeg_internal.h"
#include "media/media_framework.h"
#include "testutil/scripted_media.h"

namespace colloquo {
namespace {

constexpr int kBufferSize = 4096;

struct MemoryFile {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
};

int readMemory(void* opaque, uint8_t* buffer, int wanted) {
  auto* file = static_cast<MemoryFile*>(opaque);
  size_t left = file->size - file->position;
  if (left == 0) return AVERROR_EOF;
  size_t count = std::min(left, static_cast<size_t>(wanted));
  std::memcpy(buffer, file->data + file->position, count);
  file->position += count;
  return static_cast<int>(count);
}

int64_t seekMemory(void* opaque, int64_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(opaque);
  const auto size = static_cast<int64_t>(file->size);
  if ((whence & AVSEEK_SIZE) != 0) return size;
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(file->position); break;
    case SEEK_END: base = size; break;
    default: return AVERROR(EINVAL);
  }
  if (offset < -base || offset > size - base) return AVERROR(EINVAL);
  file->position = static_cast<size_t>(base + offset);
  return base + offset;
}

// Playlists and references inside the bytes name other files; none opens.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct IOFreer {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

MediaAsset describeMemory(const std::string& name, MemoryFile& file) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
  if (buffer == nullptr) std::abort();
  std::unique_ptr<AVIOContext, IOFreer> io(
      avio_alloc_context(buffer, kBufferSize, 0, &file, readMemory, nullptr, seekMemory));
  if (!io) std::abort();
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) std::abort();
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuseOpen;
  // On failure FFmpeg frees the context itself.
  ffmpeg::check(name, avformat_open_input(&raw, name.c_str(), nullptr, nullptr));
  ffmpeg::InputPtr input(raw);
  return ffmpeg::describeAsset(name, input.get());
}

}  // namespace
}  // namespace colloquo

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  colloquo::fuzz::prepareMediaReading();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace colloquo;
  Recording recording;
  recording.id = "memory";
  recording.url = fuzz::scratchDirectory() + "/memory";  // never made: no extension to bias probing
  MemoryFile file{data, size, 0};
  Json summary;
  try {
    testing::ScriptedMedia media;
    media.assets[recording.url] = describeMemory(recording.url, file);
    Locations locations;
    locations.homeDirectory = locations.dataDirectory = locations.currentDirectory =
        fuzz::scratchDirectory();
    summary = recordingSummary(locations, media, recording, /*strict=*/true);
  } catch (const CLIError&) {
    return 0;
  } catch (const PlatformError&) {
    return 0;
  }
  const double duration = summary.at("durationSeconds").get<double>();
  fuzz::require(std::isfinite(duration) && duration >= 0, "duration out of range",
                jsonDocument(summary));
  formatClock(duration);
  jsonDocument(summary);
  return 0;
}
