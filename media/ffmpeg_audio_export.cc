// Mixing an AudioComposition and encoding it as AAC in an MPEG-4 audio file,
// on every core.
//
// The output time line is cut into chunks of kChunkFrames encoder frames,
// the same length on every machine. Each chunk is decoded, mixed and encoded
// on its own by one worker: its encoder starts kPrerollFrames before the
// chunk, so that its rate control and psychoacoustic state have settled by
// the chunk's first kept packet, and runs kTailFrames past it, so that the
// chunk's last packet sees the samples its transform and window choice
// overlap. The kept packets of every chunk are written in order by one muxer.
// SourceFiles decides which demuxer each placement of a chunk reads through
// (one file opened for all the chunks where its format allows), so that
// memory does not grow with the number of workers.
// A chunk's encode never depends on which worker runs it or when, so the
// bytes are the same for any number of workers.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/ordered_work.h"
#include "library/worker_count.h"
#include "media/ffmpeg_common.h"
#include "media/ffmpeg_internal.h"
#include "media/ffmpeg_m4a_writer.h"
#include "media/ffmpeg_placement_reader.h"
#include "media/source_files.h"

namespace colloquo::ffmpeg {
namespace {

// Output samples mixed per step; a multiple of the AAC frame size (1024).
constexpr int kBlockFrames = 4096;
constexpr int kFallbackRate = 48000;
constexpr int64_t kAacFrame = 1024;
// Chunk length, encoder pre-roll and tail, in AAC frames (4096 frames are
// 87.4 s at 48 kHz). The AAC encoder's rate control settles slowly: with
// less than about 600 frames of pre-roll a chunk's first seconds come out
// several dB below a serial encode (bench/export_quality.sh measures it).
// The pre-roll is encoded twice, so the chunk is long enough to keep that
// extra work near a fifth while an hour still makes dozens of chunks.
// Without a tail the spliced frame loses half of its overlap; one frame is
// enough, four leave room for the encoder's window-switching look-ahead.
constexpr int64_t kChunkFrames = 4096;
constexpr int64_t kPrerollFrames = 800;
constexpr int64_t kTailFrames = 4;

struct Plan {
  OutputFormat format;
  int64_t total = 0;  // output samples
  std::vector<AudioPlacement> placements;  // those that play inside the output
};

struct Span {
  int64_t first = 0;  // output sample of the placement's position 0
  int64_t begin = 0;  // output samples it covers: [begin, end)
  int64_t end = 0;
};

Span spanOf(const AudioPlacement& placement, const Plan& plan) {
  Span span;
  span.first = samplesAt(placement.at, plan.format.rate);
  const int64_t last = samplesAt(placement.at + placement.duration, plan.format.rate);
  span.begin = std::max<int64_t>(0, span.first);
  span.end = std::min(plan.total, last);
  return span;
}

double outputSeconds(const AudioComposition& composition) {
  return std::isfinite(composition.durationSeconds) ? std::max(0.0, composition.durationSeconds)
                                                    : 0.0;
}

// The placements that play inside the output.
std::vector<AudioPlacement> playingPlacements(const AudioComposition& composition) {
  std::vector<AudioPlacement> playing;
  for (const AudioPlacement& placement : composition.placements) {
    if (placement.duration > 0 && placement.at < outputSeconds(composition)) {
      playing.push_back(placement);
    }
  }
  return playing;
}

// The output format follows what the placements' streams decode to: the
// highest rate (as the encoder supports it), stereo when any has two
// channels or more.
Plan makePlan(const AudioComposition& composition, std::vector<AudioPlacement> playing,
              const SourceFiles& files) {
  Plan plan;
  plan.placements = std::move(playing);
  plan.format.rate = files.highestRate() > 0 ? aacRate(files.highestRate()) : kFallbackRate;
  plan.format.channels = files.mostChannels() >= 2 ? 2 : 1;
  plan.total = samplesAt(outputSeconds(composition), plan.format.rate);
  return plan;
}

// The packets one chunk contributes to the file, in order. Their data is
// held in one block: a chunk makes thousands of small packets, and several
// chunks wait for their turn at once.
class Packets {
 public:
  void add(AVPacket* packet) {
    Entry entry{packet->pts, packet->dts, packet->duration, packet->size, packet->flags, {}};
    if (packet->side_data_elems > 0) {
      entry.whole = allocPacket();
      av_packet_move_ref(entry.whole.get(), packet);
    } else {
      data_.insert(data_.end(), packet->data, packet->data + packet->size);
    }
    entries_.push_back(std::move(entry));
  }

  void writeTo(M4AMuxer& muxer) {
    PacketPtr packet = allocPacket();
    size_t at = 0;
    for (Entry& entry : entries_) {
      if (entry.whole) {
        muxer.write(entry.whole.get());
        continue;
      }
      packet->data = data_.data() + at;
      packet->size = entry.size;
      packet->pts = entry.pts;
      packet->dts = entry.dts;
      packet->duration = entry.duration;
      packet->flags = entry.flags;
      muxer.write(packet.get());
      at += static_cast<size_t>(entry.size);
    }
  }

 private:
  struct Entry {
    int64_t pts, dts, duration;
    int size;
    int flags;
    PacketPtr whole;  // a packet with side data, kept as it came
  };
  std::vector<uint8_t> data_;
  std::vector<Entry> entries_;
};

// Decodes, mixes and encodes output samples [from, to) and keeps the packets
// that start in [keep_from, keep_to). Only the placements that play there
// are opened.
Packets encodeSpan(const Plan& plan, const SourceFiles& files, const std::string& path,
                   int64_t from, int64_t to, int64_t keep_from, int64_t keep_to) {
  struct Active {
    std::unique_ptr<PlacementReader> reader;
    Span span;
    float volume = 1;
  };
  std::vector<Active> active;
  SourceFiles::Chunk chunk(files);
  for (const AudioPlacement& placement : plan.placements) {
    const Span span = spanOf(placement, plan);
    if (span.end <= from || span.begin >= to) continue;
    const int64_t last = samplesAt(placement.at + placement.duration, plan.format.rate);
    active.push_back(Active{chunk.open(placement, plan.format, last - span.first,
                                       std::max(from, span.begin) - span.first),
                            span, placement.volume});
  }
  chunk.seek();

  Packets kept;
  AacEncoder encoder(path, plan.format, from);
  const AacEncoder::PacketSink keep = [&](AVPacket* packet) {
    if (packet->pts >= keep_from && packet->pts < keep_to) kept.add(packet);
  };
  const int channels = plan.format.channels;
  std::vector<std::vector<float>> mix(channels, std::vector<float>(kBlockFrames));
  std::vector<float*> planes;
  for (auto& channel : mix) planes.push_back(channel.data());
  for (int64_t block = from; block < to; block += kBlockFrames) {
    const int count = static_cast<int>(std::min<int64_t>(kBlockFrames, to - block));
    for (auto& channel : mix) std::fill(channel.begin(), channel.begin() + count, 0.0f);
    for (Active& a : active) {
      if (!a.reader) continue;
      const int64_t start = std::max(block, a.span.begin);
      const int64_t until = std::min(block + count, a.span.end);
      if (start >= until) continue;
      float* at[2] = {};
      for (int c = 0; c < channels; ++c) at[c] = planes[c] + (start - block);
      a.reader->mixInto(at, channels, start - a.span.first, static_cast<int>(until - start),
                        a.volume);
      // A finished placement releases its file and decoder at once.
      if (until == a.span.end) a.reader.reset();
    }
    encoder.write(planes.data(), count, keep);
  }
  encoder.finish(keep);
  return kept;
}

// What tells that a file changed: its identity, size, modification time
// and change time. The modification time alone can be put back (touch -r,
// cp -p, rsync --inplace -t); the change time cannot.
struct FileState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileState& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

FileState stateOf(const std::string& path) {
  struct stat info {};
  FileState state;
  if (::stat(path.c_str(), &info) != 0) return state;
  state.exists = true;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  state.size = info.st_size;
  state.modified = info.st_mtim;
  state.changed = info.st_ctim;
  return state;
}

// The source files of `composition`, each once, with their state now.
std::vector<std::pair<std::string, FileState>> sourceStates(const AudioComposition& composition) {
  std::vector<std::pair<std::string, FileState>> states;
  for (const AudioPlacement& placement : composition.placements) {
    const std::string& path = placement.track.assetPath;
    const bool known = std::any_of(states.begin(), states.end(),
                                   [&](const auto& state) { return state.first == path; });
    if (!known) states.emplace_back(path, stateOf(path));
  }
  return states;
}

}  // namespace

void encodeM4A(const AudioComposition& composition, const std::string& output_path,
               const ProgressCallback& progress) {
  silenceLogs();
  // A source that changes while it is read (cut short by a copy still
  // being written or a full disk) would leave silence where its samples
  // were: such an export is refused as damaged rather than kept.
  const auto sources = sourceStates(composition);
  std::vector<AudioPlacement> playing = playingPlacements(composition);
  const SourceFiles files(playing);
  const Plan plan = makePlan(composition, std::move(playing), files);
  const int64_t chunk_samples = kChunkFrames * kAacFrame;
  const auto chunks = static_cast<size_t>((plan.total + chunk_samples - 1) / chunk_samples);

  // Any encoder of the format describes the stream in the file's header.
  M4AMuxer muxer(output_path, AacEncoder(output_path, plan.format, 0).context());
  const auto encode = [&](size_t chunk) {
    const int64_t begin = static_cast<int64_t>(chunk) * chunk_samples;
    const bool first = chunk == 0;
    const bool last = chunk + 1 == chunks;
    const int64_t end = last ? plan.total : begin + chunk_samples;
    const int64_t from = std::max<int64_t>(0, begin - kPrerollFrames * kAacFrame);
    const int64_t to = last ? plan.total : std::min(plan.total, end + kTailFrames * kAacFrame);
    return encodeSpan(plan, files, output_path, from, to,
                      first ? std::numeric_limits<int64_t>::min() : begin,
                      last ? std::numeric_limits<int64_t>::max() : end);
  };

  if (chunks == 0) {
    // Nothing to play: the file holds the encoder's flush alone.
    encodeSpan(plan, files, output_path, 0, 0, std::numeric_limits<int64_t>::min(),
               std::numeric_limits<int64_t>::max())
        .writeTo(muxer);
  }
  runInOrder<Packets>(
      chunks, workerCount("COLLOQUO_EXPORT_JOBS", chunks),
      [&](size_t chunk, size_t) { return encode(chunk); },
      [&](size_t chunk, Packets&& packets) {
        packets.writeTo(muxer);
        if (progress) progress(static_cast<double>(chunk + 1) / static_cast<double>(chunks));
      });
  for (const auto& [source, state] : sources) {
    if (!(stateOf(source) == state)) fail(source, AVERROR_INVALIDDATA);
  }
  muxer.finish();
  if (progress) progress(1.0);
}

}  // namespace colloquo::ffmpeg
