/*
 * Puts the FFmpeg functions declared in ffmpeg_internal.h behind the MediaFramework interface.
 * Each override passes its arguments straight to the function that does the work, and the class
 * has no data members, so nothing is carried from one call to the next. Callers get the object,
 * and own it, through newFFmpegMediaFramework.
 */
#include "media/ffmpeg_common.h"
#include "media/ffmpeg_internal.h"
#include "media/media_framework.h"

namespace colloquo {
namespace {

class FFmpegMediaFramework : public MediaFramework {
 public:
  // Done on construction, so that it comes before any work requested through this object.
  FFmpegMediaFramework() { ffmpeg::silenceLogs(); }

  MediaAsset open(const std::string& path) override { return ffmpeg::openAsset(path); }

  void exportM4A(const AudioComposition& composition, const std::string& output_path,
                 const ProgressCallback& progress) override {
    ffmpeg::encodeM4A(composition, output_path, progress);
  }

  std::unique_ptr<FrameGenerator> frameGenerator(const MediaTrack& video_track,
                                                 int max_size) override {
    return ffmpeg::newFrameGenerator(video_track, max_size);
  }

  void decodeSpeechPCM(const std::string& path, const PCMSink& sink) override {
    ffmpeg::decodeSpeechPCM(path, sink);
  }

  void decodeSpeechRange(const MediaTrack& track, const TimeRange& range,
                         const PCMSink& sink) override {
    ffmpeg::decodeSpeechRange(track, range, sink);
  }
};

}  // namespace

std::unique_ptr<MediaFramework> newFFmpegMediaFramework() {
  return std::make_unique<FFmpegMediaFramework>();
}

}  // namespace colloquo
