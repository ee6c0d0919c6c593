/*
 * Answers media calls from a table of assets keyed by path, so that code above the media layer
 * runs without real files. A test fills the table first; opening a path then logs it and hands
 * back a copy of its entry. Export, frames and speech throw at once.
 */
#include "testutil/scripted_media.h"

#include "library/errors.h"

namespace colloquo::testing {
namespace {

MediaTrack wholeFileTrack(const std::string& path, int index, double seconds) {
  MediaTrack track;
  track.assetPath = path;
  track.streamIndex = index;
  track.timeRange = {0, seconds};
  return track;
}

}  // namespace

MediaAsset ScriptedMedia::open(const std::string& path) {
  // Logged before the lookup, so a path that fails to open is listed too.
  opened.push_back(path);
  auto found = assets.find(path);
  if (found == assets.end()) throw PlatformError(path, "Invalid data found when processing input");
  return found->second;
}

void ScriptedMedia::exportM4A(const AudioComposition&, const std::string&,
                              const ProgressCallback&) {
  throw CLIError("export is not scripted");
}

std::unique_ptr<FrameGenerator> ScriptedMedia::frameGenerator(const MediaTrack&, int) {
  throw CLIError("frames are not scripted");
}

void ScriptedMedia::decodeSpeechPCM(const std::string&, const PCMSink&) {
  throw CLIError("speech is not scripted");
}

void ScriptedMedia::decodeSpeechRange(const MediaTrack&, const TimeRange&, const PCMSink&) {
  throw CLIError("speech is not scripted");
}

MediaAsset& ScriptedMedia::script(const std::string& path, double seconds, int audio,
                                  int video) {
  // A fresh asset replaces whatever was scripted for this path before, so tracks never pile up
  // over repeated calls.
  MediaAsset& asset = assets[path] = MediaAsset{};
  asset.path = path;
  asset.durationSeconds = seconds;
  int index = 0;
  // One index runs through both loops: with two audio streams and one video stream, audio gets 0
  // and 1 and video gets 2.
  for (int i = 0; i < audio; ++i) asset.audioTracks.push_back(wholeFileTrack(path, index++, seconds));
  for (int i = 0; i < video; ++i) asset.videoTracks.push_back(wholeFileTrack(path, index++, seconds));
  return asset;
}

MediaTrack ScriptedMedia::video(int width, int height, std::array<double, 4> transform,
                                uint32_t code, bool described) {
  MediaTrack track;
  track.naturalWidth = width;
  track.naturalHeight = height;
  track.transform = transform;
  track.codecTag = code;
  track.hasFormatDescription = described;
  return track;
}

}  // namespace colloquo::testing
