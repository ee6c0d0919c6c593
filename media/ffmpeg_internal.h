// Private to media/: the pieces of the FFmpeg framework, one file each.
#ifndef COLLOQUO_MEDIA_FFMPEG_INTERNAL_H_
#define COLLOQUO_MEDIA_FFMPEG_INTERNAL_H_

#include <memory>
#include <string>

#include "media/media_framework.h"

struct AVFormatContext;

namespace colloquo::ffmpeg {

MediaAsset openAsset(const std::string& path);                        // ffmpeg_asset.cc
// The asset of an input whose headers are already read (avformat_open_input);
// `path` names it in errors and in the tracks. The input stays the caller's.
MediaAsset describeAsset(const std::string& path, AVFormatContext* input);  // ffmpeg_asset.cc
void encodeM4A(const AudioComposition& composition, const std::string& output_path,
               const ProgressCallback& progress);                     // ffmpeg_audio_export.cc
std::unique_ptr<FrameGenerator> newFrameGenerator(const MediaTrack& video_track,
                                                  int max_size);      // ffmpeg_frames.cc
void decodeSpeechPCM(const std::string& path, const PCMSink& sink);   // ffmpeg_pcm.cc
void decodeSpeechRange(const MediaTrack& track, const TimeRange& range,
                       const PCMSink& sink);                          // ffmpeg_pcm.cc

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_INTERNAL_H_
