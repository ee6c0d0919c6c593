/*
 * Decides in the constructor which paths have a shared file, then gives each chunk its readers.
 * The constructor also folds what the placements decode to into two maxima, and afterwards the
 * path map is only read. Chunk::open looks a path up there: a hit gives a reader already
 * positioned, a miss joins or creates a group and records the source time its reader needs.
 * Chunk::seek turns those records into at most one seek per group.
 */
#include "media/source_files.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "media/ffmpeg_own_file_demuxer.h"

namespace colloquo::ffmpeg {

SourceFiles::SourceFiles(const std::vector<AudioPlacement>& placements) {
  // Gathered in full before the first open, because SharedFile::open takes all the stream indices
  // placed from a path together.
  std::map<std::string, std::vector<int>> streams;
  for (const AudioPlacement& placement : placements) {
    streams[placement.track.assetPath].push_back(placement.track.streamIndex);
  }
  std::map<std::string, std::unique_ptr<OwnFileDemuxer>> unshared;
  for (const AudioPlacement& placement : placements) {
    const std::string& path = placement.track.assetPath;
    // Erasing the entry limits this to one attempt per path, even when the attempt gives null.
    if (auto untried = streams.find(path); untried != streams.end()) {
      if (auto shared = SharedFile::open(path, untried->second)) shared_.emplace(path, shared);
      streams.erase(untried);
    }
    SourceFormat format;
    if (auto shared = shared_.find(path); shared != shared_.end()) {
      format = PlacementReader::sourceFormat(placement, shared->second->lock().get());
    } else {
      std::unique_ptr<OwnFileDemuxer>& file = unshared[path];
      if (!file) file = std::make_unique<OwnFileDemuxer>(path);
      format = PlacementReader::sourceFormat(placement, file->header().get());
    }
    highest_rate_ = std::max(highest_rate_, format.rate);
    most_channels_ = std::max(most_channels_, format.channels);
  }
}

std::unique_ptr<PlacementReader> SourceFiles::Chunk::open(const AudioPlacement& placement,
                                                          const OutputFormat& output,
                                                          int64_t length, int64_t from) {
  const std::string& path = placement.track.assetPath;
  if (auto input = files_.shared_.find(path); input != files_.shared_.end()) {
    auto demuxer = std::make_shared<SharedFileDemuxer>(input->second);
    auto reader = std::make_unique<PlacementReader>(placement, std::move(demuxer));
    const double target = reader->start(output, length, from);
    if (!std::isnan(target)) reader->seekTo(target);
    return reader;
  }
  const int stream = placement.track.streamIndex;
  // For streams 0, 1, 0 of one path, the first two share a group; the third finds 0 taken and gets
  // a second group.
  auto fits = [&](const Group& group) {
    return group.demuxer->path() == path && group.streams.count(stream) == 0;
  };
  auto group = std::find_if(groups_.begin(), groups_.end(), fits);
  if (group == groups_.end()) {
    groups_.push_back({std::make_shared<OwnFileDemuxer>(path), {}, {}});
    group = groups_.end() - 1;
  }
  group->streams.insert(stream);
  auto reader = std::make_unique<PlacementReader>(placement, group->demuxer);
  group->seeks.emplace_back(reader.get(), reader->start(output, length, from));
  return reader;
}

void SourceFiles::Chunk::seek() {
  for (const Group& group : groups_) {
    // One reader that must start at the file's start keeps it there.
    double earliest = std::numeric_limits<double>::infinity();
    for (const auto& [reader, target] : group.seeks) {
      // NaN is assigned directly because std::min(5.0, NaN) returns 5 and would lose it.
      earliest = std::isnan(target) ? target : std::min(earliest, target);
      if (std::isnan(earliest)) break;
    }
    // The first reader moves the demuxer, and with it every reader on it.
    if (std::isfinite(earliest)) group.seeks.front().first->seekTo(earliest);
  }
}

}  // namespace colloquo::ffmpeg
