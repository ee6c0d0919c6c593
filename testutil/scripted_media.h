// A media framework whose files are scripted by path, for tests of the code
// above the media layer. Any other path fails to open the way an unreadable
// file does; export, frames and speech PCM are not scripted and fail.
#ifndef COLLOQUO_TESTUTIL_SCRIPTED_MEDIA_H_
#define COLLOQUO_TESTUTIL_SCRIPTED_MEDIA_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/media_framework.h"

namespace colloquo::testing {

class ScriptedMedia : public MediaFramework {
 public:
  std::map<std::string, MediaAsset> assets;
  std::vector<std::string> opened;  // every path opened, in order

  MediaAsset open(const std::string& path) override;
  void exportM4A(const AudioComposition&, const std::string&, const ProgressCallback&) override;
  std::unique_ptr<FrameGenerator> frameGenerator(const MediaTrack&, int) override;
  void decodeSpeechPCM(const std::string&, const PCMSink&) override;
  void decodeSpeechRange(const MediaTrack&, const TimeRange&, const PCMSink&) override;

  // A file of `seconds` with `audio` audio streams, then `video` video
  // streams, all spanning the whole file.
  MediaAsset& script(const std::string& path, double seconds, int audio, int video = 0);

  // A picture `width` x `height` with `transform`, coded as `code` (avc1).
  static MediaTrack video(int width, int height, std::array<double, 4> transform,
                          uint32_t code = 0x61766331, bool described = true);
};

}  // namespace colloquo::testing

#endif  // COLLOQUO_TESTUTIL_SCRIPTED_MEDIA_H_
