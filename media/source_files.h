// Private to media/: the source files of one export, and which demuxer each
// placement reads through inside a chunk.
//
// A long recording's index takes megabytes. A file whose format allows it
// (SharedFile) is opened once for the whole export, and each placement of it
// gets a demuxer of its own in every chunk, which seeks on its own: memory
// then does not grow with the number of workers. Any other file is opened
// afresh by each chunk that plays it, once for all the placements of that
// file (a stream placed twice gets a second opening), and that demuxer seeks
// once, to where the earliest of its placements needs it.
#ifndef COLLOQUO_MEDIA_SOURCE_FILES_H_
#define COLLOQUO_MEDIA_SOURCE_FILES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/ffmpeg_demuxer.h"
#include "media/ffmpeg_m4a_writer.h"
#include "media/ffmpeg_placement_reader.h"
#include "media/ffmpeg_shared_file_demuxer.h"
#include "media/media_framework.h"

namespace colloquo::ffmpeg {

// Thread-safe once made: every chunk reads it at once.
class SourceFiles {
 public:
  // Opens for sharing each file of `placements` that qualifies, and learns
  // what each placement's stream decodes to (a file that is not shared is
  // opened once for that, and closed). The placements are taken in order, a
  // file when its first placement comes, so that a failure (as openInput or
  // PlacementReader fails) names what reading them in order would.
  explicit SourceFiles(const std::vector<AudioPlacement>& placements);

  SourceFiles(const SourceFiles&) = delete;
  SourceFiles& operator=(const SourceFiles&) = delete;

  // The highest rate and the most channels among the placements' streams,
  // as their decoders open them; 0 when none says (or no placement is given).
  int highestRate() const { return highest_rate_; }
  int mostChannels() const { return most_channels_; }

  // The readers of one chunk's placements. Used by one thread, and lives no
  // longer than the SourceFiles it reads.
  class Chunk {
   public:
    explicit Chunk(const SourceFiles& files) : files_(files) {}

    // A reader of `placement` for this chunk, started as
    // PlacementReader::start(output, length, from) says. A reader of a shared
    // file is positioned at once; the others wait for seek().
    std::unique_ptr<PlacementReader> open(const AudioPlacement& placement,
                                          const OutputFormat& output, int64_t length,
                                          int64_t from);

    // Positions each demuxer that open() gave to several placements: once, to
    // the earliest source time its readers need, or not at all when one of
    // them must start at its stream's start. Called once, after the chunk's
    // last open() and before any reader is read or released.
    void seek();

   private:
    // One opening of a file that is not shared, and the readers on it.
    struct Group {
      std::shared_ptr<Demuxer> demuxer;
      std::set<int> streams;
      std::vector<std::pair<PlacementReader*, double>> seeks;  // reader, source time
    };

    const SourceFiles& files_;
    std::vector<Group> groups_;
  };

 private:
  std::map<std::string, std::shared_ptr<SharedFile>> shared_;  // by path
  int highest_rate_ = 0;
  int most_channels_ = 0;
};

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_SOURCE_FILES_H_
