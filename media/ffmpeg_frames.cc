// Still frames on FFmpeg: one demuxer and one decoder serve every request of a
// run. Requests that move forward inside the same group of pictures keep
// decoding where the last one stopped; a seek happens only when the wanted
// frame lies behind the decoder or beyond the next keyframe.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/ffmpeg_common.h"
#include "media/ffmpeg_display.h"
#include "media/ffmpeg_internal.h"
#include "media/ffmpeg_stream_decoder.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace colloquo::ffmpeg {
namespace {

// Without a seek index, a request this far ahead of the decoder seeks instead
// of decoding everything in between.
constexpr double kForwardDecodeLimitSeconds = 10.0;
// First step back when a seek lands on a keyframe displayed after the wanted
// time (its decode time was earlier); doubled on every retry.
constexpr double kSeekBackoffSeconds = 1.0;

// How the display matrix moves a pixel of the coded picture: (x, y) goes to
// (a*x + c*y, b*x + d*y) before the result is shifted into the first quadrant.
// Always a quarter turn, possibly mirrored: the entries are -1, 0 or 1.
struct Orientation {
  int a = 1, b = 0, c = 0, d = 1;
  bool identity() const { return a == 1 && b == 0 && c == 0 && d == 1; }
  bool swapsAxes() const { return a == 0; }
};

int signOf(double value) { return value > 0.5 ? 1 : (value < -0.5 ? -1 : 0); }

// The orientation of a display transform: quarter turns exactly as ffmpeg's
// automatic rotation applies them (90 degrees clockwise as a clockwise
// transpose), mirrors as the transform states them, any other angle to the
// nearest quarter turn (the picture is never sheared or turned by an odd
// angle).
Orientation orientationOf(const std::array<double, 4>& transform) {
  // The scale of each column does not matter here.
  double a = transform[0], b = transform[1], c = transform[2], d = transform[3];
  double sx = std::hypot(a, c), sy = std::hypot(b, d);
  if (!(sx > 0) || !(sy > 0)) return {};
  a /= sx;
  c /= sx;
  b /= sy;
  d /= sy;
  Orientation o{signOf(a), signOf(b), signOf(c), signOf(d)};
  bool quarter = (o.a != 0 && o.d != 0 && o.b == 0 && o.c == 0) ||
                 (o.a == 0 && o.d == 0 && o.b != 0 && o.c != 0);
  if (quarter) return o;
  double theta = std::atan2(b, a) * 180 / M_PI;  // clockwise degrees
  int turns = static_cast<int>(std::lround(theta / 90.0)) & 3;
  static constexpr Orientation kTurns[4] = {
      {1, 0, 0, 1}, {0, 1, -1, 0}, {-1, 0, 0, -1}, {0, -1, 1, 0}};
  return kTurns[turns];
}

// Copies a packed picture of `w` x `h` pixels into its upright placement.
std::vector<uint8_t> reorient(const uint8_t* src, int src_stride, int w, int h, int bytes_per_pixel,
                              const Orientation& o, int out_w, int out_h) {
  std::vector<uint8_t> out(static_cast<size_t>(out_w) * out_h * bytes_per_pixel);
  // Offsets that bring the transformed corners back to (0, 0).
  int shift_x = (o.a < 0 ? -o.a * (w - 1) : 0) + (o.c < 0 ? -o.c * (h - 1) : 0);
  int shift_y = (o.b < 0 ? -o.b * (w - 1) : 0) + (o.d < 0 ? -o.d * (h - 1) : 0);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = src + static_cast<ptrdiff_t>(y) * src_stride;
    for (int x = 0; x < w; ++x) {
      int ox = o.a * x + o.c * y + shift_x;
      int oy = o.b * x + o.d * y + shift_y;
      std::memcpy(&out[(static_cast<size_t>(oy) * out_w + ox) * bytes_per_pixel],
                  row + static_cast<ptrdiff_t>(x) * bytes_per_pixel, bytes_per_pixel);
    }
  }
  return out;
}

// The whole tick at or before `seconds` in `time_base`. The tiny allowance
// keeps a time that names a tick exactly (0.25 s at 1/600) from rounding one
// tick down through binary representation.
int64_t ticksAtOrBefore(double seconds, AVRational time_base) {
  long double ticks = static_cast<long double>(seconds) * time_base.den / time_base.num;
  constexpr long double kLimit = 4.0e18L;
  if (std::isnan(static_cast<double>(ticks)) || ticks < -kLimit)
    return -static_cast<int64_t>(kLimit);
  if (ticks > kLimit) return static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(std::floor(ticks + 1e-6L));
}

class FFmpegFrameGenerator : public FrameGenerator {
 public:
  FFmpegFrameGenerator(const MediaTrack& track, int max_size)
      : path_(track.assetPath), max_size_(max_size > 0 ? max_size : 1),
        decoder_(track.assetPath, track.streamIndex, AVMEDIA_TYPE_VIDEO, true,
                 "Video stream not found") {
    decoder_.onPacket = [this](const AVPacket& packet) { notePacket(packet); };
    orientation_ = orientationOf(displayTransform(decoder_.stream()));
    shown_ = allocFrame();
    ahead_ = allocFrame();
    rgb_ = allocFrame();
  }

  FrameImage imageAt(double seconds) override {
    int64_t target = ticksAtOrBefore(seconds, timeBase());
    target_ = target;
    try {
      if (!canAnswerFromHere(target)) seekBefore(target);
      advanceTo(target);
    } catch (...) {
      has_shown_ = false;  // the decoder's position is unknown: seek next time
      throw;
    }
    return render(*shown_, shown_pts_);
  }

 private:
  AVRational timeBase() const { return decoder_.stream()->time_base; }

  // Whether decoding on from the current position (or answering with the frame
  // already held) reaches the frame shown at `target` sooner than a seek.
  bool canAnswerFromHere(int64_t target) {
    if (!has_shown_) return false;
    if (target < shown_pts_) return shown_is_first_;  // nothing earlier exists
    if (has_ahead_ && target < ahead_pts_) return true;
    if (drained_) return true;
    if (last_packet_dts_ == AV_NOPTS_VALUE) return true;
    if (decoder_.indexed()) {
      // Seek only when a keyframe lies between the decoder and the target.
      const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(
          const_cast<AVStream*>(decoder_.stream()), target, AVSEEK_FLAG_BACKWARD);
      return key == nullptr || key->timestamp <= last_packet_dts_;
    }
    return target - last_packet_dts_ <= ticksAtOrBefore(kForwardDecodeLimitSeconds, timeBase());
  }

  // Positions the decoder on a keyframe whose first displayed frame is at or
  // before `target` (or on the first frame of the stream) and holds that frame.
  void seekBefore(int64_t target) {
    const int64_t start = decoder_.startTicks();
    int64_t backoff = std::max<int64_t>(1, ticksAtOrBefore(kSeekBackoffSeconds, timeBase()));
    int64_t seek_ts = std::max(target, start);
    for (;;) {
      bool at_start = seek_ts <= start;
      if (at_start) {
        decoder_.rewind();
      } else if (!decoder_.seek(seek_ts)) {
        seek_ts = start;
        continue;
      }
      forgetFrames();
      if (!decodeNext(*ahead_, ahead_pts_)) {
        // Nothing but damage after the keyframe: the picture there is lost.
        if (damage_ != 0) fail(path_, damage_);
        if (at_start) throw PlatformError(path_, "No video frame could be decoded");
        seek_ts = start;
        continue;
      }
      if (ahead_pts_ <= target || at_start) {
        std::swap(shown_, ahead_);
        shown_pts_ = ahead_pts_;
        has_shown_ = true;
        shown_is_first_ = at_start;
        return;
      }
      // The keyframe found by decode time is displayed after the target: the
      // target's frame belongs to an earlier group.
      seek_ts = std::max(start, std::min(seek_ts, ahead_pts_) - backoff);
      backoff = backoff > INT64_MAX / 4 ? backoff : backoff * 2;
    }
  }

  // Decodes forward until the next frame would be displayed after `target`.
  // When the stream ends in damage before that, the frame displayed at the
  // target is unknown, and the damage is the answer.
  void advanceTo(int64_t target) {
    for (;;) {
      if (!has_ahead_) {
        if (drained_ || !decodeNext(*ahead_, ahead_pts_)) {
          if (target > shown_pts_ && damage_ != 0) fail(path_, damage_);
          return;
        }
        has_ahead_ = true;
      }
      if (ahead_pts_ > target) return;
      std::swap(shown_, ahead_);
      shown_pts_ = ahead_pts_;
      shown_is_first_ = false;
      has_ahead_ = false;
    }
  }

  // After a seek: nothing decoded so far describes the new position.
  void forgetFrames() {
    av_frame_unref(shown_.get());
    av_frame_unref(ahead_.get());
    has_shown_ = has_ahead_ = drained_ = false;
    damage_ = 0;
    shown_is_first_ = false;
    last_packet_dts_ = AV_NOPTS_VALUE;
    last_pts_ = AV_NOPTS_VALUE;
    latest_read_pts_ = AV_NOPTS_VALUE;
  }

  // The next frame in display order, or false at the end of the stream.
  bool decodeNext(AVFrame& frame, int64_t& pts) {
    if (!decoder_.next(&frame)) {
      drained_ = true;
      damage_ = decoder_.damage();
      return false;
    }
    pts = frame.best_effort_timestamp;
    // A frame without any time follows the one before it.
    if (pts == AV_NOPTS_VALUE) pts = last_pts_ == AV_NOPTS_VALUE ? 0 : last_pts_ + 1;
    last_pts_ = pts;
    return true;
  }

  // Notes where the demuxer is, and lets the decoder skip pictures that can
  // never be an answer.
  void notePacket(const AVPacket& packet) {
    if (packet.dts != AV_NOPTS_VALUE)
      last_packet_dts_ = packet.dts;
    else if (packet.pts != AV_NOPTS_VALUE)
      last_packet_dts_ = packet.pts;
    decoder_.codec()->skip_frame = skippable(packet.pts) ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
  }

  // Whether the picture in a packet displayed at `pts` may be left undecoded
  // when nothing refers to it: a packet already read is displayed after it
  // and still at or before the target, so it can never be the answer to this
  // request or to any later one of the same forward run. Only trusted where
  // the file's index vouches for its packet times.
  bool skippable(int64_t pts) {
    if (!decoder_.indexed() || pts == AV_NOPTS_VALUE) return false;
    bool superseded = latest_read_pts_ != AV_NOPTS_VALUE && pts < latest_read_pts_;
    if (pts <= target_ && (latest_read_pts_ == AV_NOPTS_VALUE || pts > latest_read_pts_)) {
      latest_read_pts_ = pts;
    }
    return superseded;
  }

  FrameImage render(const AVFrame& frame, int64_t pts) {
    if (frame.width <= 0 || frame.height <= 0)
      throw PlatformError(path_, "Invalid video frame size");
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (desc == nullptr) fail(path_, AVERROR_INVALIDDATA);
    bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    AVPixelFormat rgb_format = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    int bytes_per_pixel = alpha ? 4 : 3;

    // Display size: non-square pixels are stretched to square ones first.
    double display_w = frame.width, display_h = frame.height;
    AVRational sar = frame.sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) display_w = frame.width * av_q2d(sar);
    double upright_w = orientation_.swapsAxes() ? display_h : display_w;
    double upright_h = orientation_.swapsAxes() ? display_w : display_h;
    double scale = std::min({1.0, max_size_ / upright_w, max_size_ / upright_h});
    int out_w = std::max(1, static_cast<int>(std::lround(upright_w * scale)));
    int out_h = std::max(1, static_cast<int>(std::lround(upright_h * scale)));
    // Scaled in the coded orientation, turned upright afterwards.
    int scaled_w = orientation_.swapsAxes() ? out_h : out_w;
    int scaled_h = orientation_.swapsAxes() ? out_w : out_h;

    sws_.reset(sws_getCachedContext(sws_.release(), frame.width, frame.height,
                                    static_cast<AVPixelFormat>(frame.format), scaled_w, scaled_h,
                                    rgb_format, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws_) throw PlatformError(path_, "Cannot convert the video frame to RGB");
    applyColorDetails(frame, desc);

    av_frame_unref(rgb_.get());
    rgb_->format = rgb_format;
    rgb_->width = scaled_w;
    rgb_->height = scaled_h;
    check(path_, av_frame_get_buffer(rgb_.get(), 0));
    check(path_, sws_scale(sws_.get(), frame.data, frame.linesize, 0, frame.height, rgb_->data,
                           rgb_->linesize));

    FrameImage image;
    image.actualSeconds = seconds(pts, timeBase());
    if (orientation_.identity()) {
      image.png = encodePNG(rgb_->data[0], rgb_->linesize[0], out_w, out_h, rgb_format);
    } else {
      std::vector<uint8_t> upright = reorient(rgb_->data[0], rgb_->linesize[0], scaled_w, scaled_h,
                                              bytes_per_pixel, orientation_, out_w, out_h);
      image.png = encodePNG(upright.data(), out_w * bytes_per_pixel, out_w, out_h, rgb_format);
    }
    return image;
  }

  // YUV matrix and range as the frame declares them; high-definition pictures
  // that declare nothing are taken as BT.709, smaller ones as BT.601.
  void applyColorDetails(const AVFrame& frame, const AVPixFmtDescriptor* desc) {
    if ((desc->flags & AV_PIX_FMT_FLAG_RGB) != 0) return;
    int colorspace = frame.colorspace;
    if (colorspace == AVCOL_SPC_UNSPECIFIED || colorspace == AVCOL_SPC_RESERVED) {
      colorspace = frame.height >= 720 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    }
    int src_full = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    int* inv_table = nullptr;
    int* table = nullptr;
    int cur_src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(sws_.get(), &inv_table, &cur_src_range, &table, &dst_range,
                                 &brightness, &contrast, &saturation) < 0) {
      return;  // the conversion does not go through a YUV matrix
    }
    // Full-range formats (yuvj*) already carry their range in the format.
    if (std::strncmp(desc->name, "yuvj", 4) == 0) src_full = 1;
    const int* coefficients = sws_getCoefficients(colorspace);
    sws_setColorspaceDetails(sws_.get(), coefficients, src_full, coefficients, 1, brightness,
                             contrast, saturation);
  }

  std::string encodePNG(const uint8_t* pixels, int stride, int width, int height,
                        AVPixelFormat format) {
    if (!png_ || png_->width != width || png_->height != height || png_->pix_fmt != format) {
      png_.reset();
      const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
      if (codec == nullptr) throw CLIError("PNG encoding failed.");
      CodecPtr context(avcodec_alloc_context3(codec));
      if (!context) throw CLIError("PNG encoding failed.");
      context->width = width;
      context->height = height;
      context->pix_fmt = format;
      context->time_base = AVRational{1, 1};
      if (avcodec_open2(context.get(), codec, nullptr) < 0) throw CLIError("PNG encoding failed.");
      png_ = std::move(context);
    }
    FramePtr picture = allocFrame();
    picture->format = format;
    picture->width = width;
    picture->height = height;
    // The encoder only reads the picture; the pixels stay owned by the caller.
    picture->data[0] = const_cast<uint8_t*>(pixels);
    picture->linesize[0] = stride;
    PacketPtr packet = allocPacket();
    if (avcodec_send_frame(png_.get(), picture.get()) < 0 ||
        avcodec_receive_packet(png_.get(), packet.get()) < 0 || packet->size <= 0) {
      png_.reset();  // an encoder in an unknown state is not reused
      throw CLIError("PNG encoding failed.");
    }
    return std::string(reinterpret_cast<const char*>(packet->data),
                       static_cast<size_t>(packet->size));
  }

  std::string path_;
  int max_size_;
  StreamDecoder decoder_;
  Orientation orientation_;
  SwsPtr sws_;
  CodecPtr png_;
  FramePtr rgb_;

  // The frame displayed at the last target, and the one displayed after it.
  FramePtr shown_;
  int64_t shown_pts_ = 0;
  bool has_shown_ = false;
  bool shown_is_first_ = false;  // nothing is displayed before it
  FramePtr ahead_;
  int64_t ahead_pts_ = 0;
  bool has_ahead_ = false;

  bool drained_ = false;
  int damage_ = 0;  // what ended the stream early, when damage did
  int64_t last_packet_dts_ = AV_NOPTS_VALUE;
  int64_t last_pts_ = AV_NOPTS_VALUE;
  int64_t target_ = 0;  // the request being served, in stream ticks
  // The latest display time at or before the target among packets read.
  int64_t latest_read_pts_ = AV_NOPTS_VALUE;
};

}  // namespace

std::unique_ptr<FrameGenerator> newFrameGenerator(const MediaTrack& video_track, int max_size) {
  return std::make_unique<FFmpegFrameGenerator>(video_track, max_size);
}

}  // namespace colloquo::ffmpeg
