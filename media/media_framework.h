// The media services the commands rely on: opening a file and learning its
// tracks, encoding an audio composition to M4A, still frames as PNG, and
// speech-ready PCM. No vendor type appears here; the one implementation lives
// in media/ffmpeg_*.cc and is chosen by app/.
#ifndef COLLOQUO_MEDIA_MEDIA_FRAMEWORK_H_
#define COLLOQUO_MEDIA_MEDIA_FRAMEWORK_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace colloquo {

// Seconds on a file's own time line.
struct TimeRange {
  double start = 0;
  double duration = 0;
  double end() const { return start + duration; }
};

// One audio or video stream of a file. Tracks are value types: every operation
// that needs the media again reopens `assetPath`.
struct MediaTrack {
  std::string assetPath;
  int streamIndex = -1;    // position among all streams of the file
  // First presentation time (a leading empty edit already shows here) and
  // duration.
  TimeRange timeRange;
  // Video only. The display transform [a b c d] in the convention of a 2-D
  // affine transform applied to (x, y) as (a*x + c*y, b*x + d*y); identity for
  // an upright picture. naturalWidth/Height are the coded picture size.
  int naturalWidth = 0;
  int naturalHeight = 0;
  std::array<double, 4> transform = {1, 0, 0, 1};
  // The four-character code as stored in the file ('avc1' read as the
  // big-endian value 0x61766331), or derived from the codec when the container
  // stores none; 0 with hasFormatDescription false when nothing is known.
  uint32_t codecTag = 0;
  bool hasFormatDescription = false;
};

struct MediaAsset {
  std::string path;
  double durationSeconds = 0;  // NaN when it cannot be known
  std::vector<MediaTrack> audioTracks;  // file order
  std::vector<MediaTrack> videoTracks;  // file order, cover art excluded
  // The container's "creation_time" as it stores it (a movie's header date,
  // "2026-03-01T09:30:00.000000Z" as FFmpeg writes it); empty when it has
  // none.
  std::string creationTime;
};

// One source track placed on an output time line: source seconds
// [sourceStart, sourceStart + duration) play at output seconds [at, at + duration).
struct AudioPlacement {
  MediaTrack track;
  double sourceStart = 0;
  double duration = 0;
  double at = 0;
  float volume = 1.0f;
};

// Output [0, durationSeconds): every placement mixed at its volume, silence
// where none plays.
struct AudioComposition {
  std::vector<AudioPlacement> placements;
  double durationSeconds = 0;
};

// Called with the fraction done (0..1) during long operations.
using ProgressCallback = std::function<void(double)>;

struct FrameImage {
  std::string png;          // PNG bytes
  double actualSeconds = 0; // presentation time of the frame returned
};

// Serves every frame of one run from one opened decoder. Not thread-safe.
class FrameGenerator {
 public:
  virtual ~FrameGenerator() = default;
  // The frame displayed at `seconds` (the last frame whose presentation time is
  // at or before it; the first frame when none is), turned upright by the
  // display transform and scaled down to fit maxSize x maxSize.
  virtual FrameImage imageAt(double seconds) = 0;
};

// Receives 16 kHz mono signed 16-bit samples; returns false to stop decoding.
using PCMSink = std::function<bool(const int16_t* samples, size_t count)>;

class MediaFramework {
 public:
  virtual ~MediaFramework() = default;

  // Reads the container headers of `path`, never decoding media. Fails with
  // PlatformError(path, reason) when the file cannot be opened or read as media.
  virtual MediaAsset open(const std::string& path) = 0;

  // Decodes, mixes and encodes `composition` as AAC in an MPEG-4 audio file
  // written to `output_path` (created or truncated). Streams in bounded
  // buffers. Fails with PlatformError; the caller removes a partial file.
  virtual void exportM4A(const AudioComposition& composition,
                         const std::string& output_path,
                         const ProgressCallback& progress) = 0;

  // A generator for `video_track`; frames fit in max_size x max_size. May be
  // called from several threads at once; each generator stays with one.
  virtual std::unique_ptr<FrameGenerator> frameGenerator(const MediaTrack& video_track,
                                                          int max_size) = 0;

  // Decodes the first audio track of `path` to 16 kHz mono s16 in bounded
  // buffers, handing each chunk to `sink` until it returns false.
  virtual void decodeSpeechPCM(const std::string& path, const PCMSink& sink) = 0;

  // Decodes `track` over `range` of its file's own time line to 16 kHz mono
  // s16 in bounded buffers, handing each chunk to `sink` until it returns
  // false. Sample k is the sound at range.start + k / 16000 s: silence fills
  // a stretch inside the range before the track's first sound, and decoding
  // stops at the range's end or where the track ends, whichever comes first.
  virtual void decodeSpeechRange(const MediaTrack& track, const TimeRange& range,
                                 const PCMSink& sink) = 0;
};

// The FFmpeg-backed framework; FFmpeg's own logging is silenced.
std::unique_ptr<MediaFramework> newFFmpegMediaFramework();

}  // namespace colloquo

#endif  // COLLOQUO_MEDIA_MEDIA_FRAMEWORK_H_
