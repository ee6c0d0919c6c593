// Opening an asset: what a media file holds, learnt from its container
// headers. Listing hundreds of recordings opens each of them, so media is
// never decoded here; only for the few raw formats whose headers leave the
// duration or a picture size unknown does FFmpeg look at the first packets.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "media/ffmpeg_common.h"
#include "media/ffmpeg_display.h"
#include "media/ffmpeg_internal.h"

namespace colloquo::ffmpeg {
namespace {

constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

bool isCoverArt(const AVStream* stream) {
  return (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

bool isAudio(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

bool isVideo(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !isCoverArt(stream);
}

bool isTrack(const AVStream* stream) { return isAudio(stream) || isVideo(stream); }

// Whether the headers leave the file's duration or a picture size unknown, so
// that the demuxer has to look at packets. Complete QuickTime and MPEG-4
// files, WAV files and MP3 files with a frame count never need it; raw AAC
// and MP3 without a frame count do.
bool needsStreamInfo(const AVFormatContext* input) {
  bool duration_known = input->duration != AV_NOPTS_VALUE;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (!isTrack(stream)) continue;
    if (stream->duration != AV_NOPTS_VALUE) duration_known = true;
    if (isVideo(stream) && (stream->codecpar->width <= 0 || stream->codecpar->height <= 0)) {
      return true;
    }
  }
  return !duration_known;
}

// First presentation time. MPEG-4 headers give it directly (a leading empty
// edit shows here); fragmented files only through their first sample, and
// files without timestamps start at zero.
double startSeconds(AVStream* stream) {
  if (stream->start_time != AV_NOPTS_VALUE) return seconds(stream->start_time, stream->time_base);
  if (avformat_index_get_entries_count(stream) > 0) {
    const AVIndexEntry* first = avformat_index_get_entry(stream, 0);
    if (first != nullptr && first->timestamp != AV_NOPTS_VALUE) {
      return seconds(first->timestamp, stream->time_base);
    }
  }
  return 0;
}

double ownDurationSeconds(const AVStream* stream) {
  if (stream->duration == AV_NOPTS_VALUE || stream->duration < 0) return kUnknown;
  return seconds(stream->duration, stream->time_base);
}

// The latest end among the tracks; NaN when no track knows its length.
double longestTrackEnd(const AVFormatContext* input) {
  double end = kUnknown;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    if (!isTrack(stream)) continue;
    double duration = ownDurationSeconds(stream);
    if (std::isnan(duration)) continue;
    double stream_end = startSeconds(stream) + duration;
    if (std::isnan(end) || stream_end > end) end = stream_end;
  }
  return end;
}

// FFmpeg keeps a four-character code as MKTAG, first character in the low
// byte; the code as a value reads the first character as the high byte.
uint32_t fourCharacterCode(uint32_t mktag) {
  return ((mktag & 0xffu) << 24) | ((mktag & 0xff00u) << 8) | ((mktag >> 8) & 0xff00u) |
         (mktag >> 24);
}

bool isPrintableCode(uint32_t code) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint32_t byte = (code >> shift) & 0xffu;
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}

bool isQuickTimeFamily(const AVFormatContext* input) {
  return std::strstr(input->iformat->name, "mov") != nullptr ||
         std::strstr(input->iformat->name, "mp4") != nullptr;
}

// The code as the file stores it; RIFF-style numeric tags (WAV's 0x0001) and
// containers without tags fall back to the QuickTime code of the codec.
uint32_t codecTagOf(const AVFormatContext* input, const AVStream* stream) {
  const uint32_t stored = stream->codecpar->codec_tag;
  if (stored != 0) {
    uint32_t code = fourCharacterCode(stored);
    if (isQuickTimeFamily(input) || isPrintableCode(code)) return code;
  }
  const AVCodecTag* const tables[] = {avformat_get_mov_video_tags(), avformat_get_mov_audio_tags(),
                                      avformat_get_riff_video_tags(), nullptr};
  unsigned derived = av_codec_get_tag(tables, stream->codecpar->codec_id);
  if (derived == 0) return 0;
  uint32_t code = fourCharacterCode(derived);
  return isPrintableCode(code) ? code : 0;
}

MediaTrack describeTrack(const std::string& path, const AVFormatContext* input,
                         AVStream* stream, double asset_duration) {
  MediaTrack track;
  track.assetPath = path;
  track.streamIndex = stream->index;
  track.timeRange.start = startSeconds(stream);
  double duration = ownDurationSeconds(stream);
  if (std::isnan(duration)) {
    duration = std::isfinite(asset_duration) && asset_duration > track.timeRange.start
                   ? asset_duration - track.timeRange.start
                   : 0;
  }
  track.timeRange.duration = duration;
  track.codecTag = codecTagOf(input, stream);
  track.hasFormatDescription = track.codecTag != 0;
  if (isVideo(stream)) {
    track.naturalWidth = stream->codecpar->width;
    track.naturalHeight = stream->codecpar->height;
    track.transform = displayTransform(stream);
  }
  return track;
}

}  // namespace

MediaAsset describeAsset(const std::string& path, AVFormatContext* input) {
  // The duration a container states for itself, before any estimate.
  const int64_t stated = input->duration;
  if (needsStreamInfo(input)) check(path, avformat_find_stream_info(input, nullptr));

  MediaAsset asset;
  asset.path = path;
  asset.durationSeconds =
      stated != AV_NOPTS_VALUE ? stated / static_cast<double>(AV_TIME_BASE) : longestTrackEnd(input);
  if (const AVDictionaryEntry* created =
          av_dict_get(input->metadata, "creation_time", nullptr, 0)) {
    asset.creationTime = created->value;
  }
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    if (isAudio(stream)) {
      asset.audioTracks.push_back(describeTrack(path, input, stream, asset.durationSeconds));
    } else if (isVideo(stream)) {
      asset.videoTracks.push_back(describeTrack(path, input, stream, asset.durationSeconds));
    }
  }
  return asset;
}

MediaAsset openAsset(const std::string& path) {
  InputPtr input = openInput(path, false);
  return describeAsset(path, input.get());
}

}  // namespace colloquo::ffmpeg
