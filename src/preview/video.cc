// A frame of a video through FFmpeg's libraries: about a tenth into it, where a title or fade
// from black is over.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <utility>

#include "preview/internal.h"

namespace vandrel::preview {
namespace {

// Frames decoded after the seek before the nearest one is taken: a long stretch between key
// frames would otherwise cost seconds.
constexpr int kMaxFrames = 120;

struct Video {
  std::string_view mime;
  const char* demuxer;
};

// Each type is read by its own demuxer only: probing could hand a crafted file to demuxers
// that open other files (playlists).
constexpr Video kVideos[] = {
    {"video/mp4", "mov"},       {"video/x-m4v", "mov"},           {"video/quicktime", "mov"},
    {"video/webm", "matroska"}, {"video/x-matroska", "matroska"},
};

const char* DemuxerOf(std::string_view mime) {
  for (const auto& v : kVideos) {
    if (v.mime == mime) return v.demuxer;
  }
  return nullptr;
}

util::Error AvError(std::string_view what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(code, text, sizeof text);
  return util::Error(std::string(what) + ": " + text);
}

// FFmpeg reads the file through its descriptor, at positions of its own: the demuxer opens no
// path, and the descriptor's position stays for other readers.
class DescriptorIo {
 public:
  explicit DescriptorIo(int fd) : fd_(fd) {
    constexpr int kBuffer = 64 << 10;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (buffer == nullptr) return;
    io_ = avio_alloc_context(buffer, kBuffer, 0, this, &Read, nullptr, &Seek);
    if (io_ == nullptr) av_free(buffer);
  }
  ~DescriptorIo() {
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  DescriptorIo(const DescriptorIo&) = delete;
  DescriptorIo& operator=(const DescriptorIo&) = delete;
  AVIOContext* get() const { return io_; }

 private:
  static int Read(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<DescriptorIo*>(opaque);
    ssize_t n;
    do {
      n = ::pread(self->fd_, buf, static_cast<size_t>(size), self->position_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    self->position_ += n;
    return static_cast<int>(n);
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<DescriptorIo*>(opaque);
    struct stat st {};
    if ((whence & AVSEEK_SIZE) || (whence & ~AVSEEK_FORCE) == SEEK_END) {
      if (::fstat(self->fd_, &st) != 0) return AVERROR(errno);
      if (whence & AVSEEK_SIZE) return st.st_size;
    }
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        break;
      case SEEK_CUR:
        offset += self->position_;
        break;
      case SEEK_END:
        offset += st.st_size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self->position_ = offset;
    return offset;
  }

  int fd_;
  off_t position_ = 0;
  AVIOContext* io_ = nullptr;
};

struct FormatClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// Decodes from the current position until a frame at or after `target` (in the stream's time
// base), the frame limit, or the end; returns the last frame decoded.
util::Result<Frame> DecodeUntil(AVFormatContext* fmt, AVCodecContext* codec, int stream,
                                int64_t target) {
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  Frame frame(av_frame_alloc()), last(av_frame_alloc());
  if (!packet || !frame || !last) return util::Error("out of memory");
  bool have = false, flushing = false;
  for (int decoded = 0; decoded < kMaxFrames;) {
    if (!flushing) {
      int rc = av_read_frame(fmt, packet.get());
      if (rc == AVERROR_EOF) {
        flushing = true;
        avcodec_send_packet(codec, nullptr);
      } else if (rc < 0) {
        return AvError("read", rc);
      } else {
        if (packet->stream_index == stream) rc = avcodec_send_packet(codec, packet.get());
        av_packet_unref(packet.get());
        // A damaged packet is skipped; the next key frame may still decode.
        if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) {
          return AvError("decode", rc);
        }
      }
    }
    for (;;) {
      int rc = avcodec_receive_frame(codec, frame.get());
      if (rc == AVERROR(EAGAIN)) break;
      if (rc == AVERROR_EOF) {
        if (have) return last;
        return util::Error("the video has no frame that decodes");
      }
      if (rc < 0) return AvError("decode", rc);
      std::swap(frame, last);
      av_frame_unref(frame.get());
      have = true;
      ++decoded;
      int64_t pts = last->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE || pts >= target || decoded >= kMaxFrames) return last;
    }
  }
  if (have) return last;
  return util::Error("the video has no frame that decodes");
}

// Degrees the picture is to be turned clockwise for display (0, 90, 180 or 270).
int Rotation(const AVStream* stream) {
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  double angle = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  int turns = static_cast<int>(std::lround(angle / 90.0)) % 4;
  return (turns + 4) % 4 * 90;
}

}  // namespace

bool IsVideoType(const std::string& mime) { return DemuxerOf(mime) != nullptr; }

util::Result<Picture> VideoThumbnail(int fd, const std::string& mime) {
  // A damaged video is reported once, through the error returned; FFmpeg's own lines would
  // only repeat it on the terminal.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  const char* demuxer = DemuxerOf(mime);
  if (demuxer == nullptr) return util::Error("not a video: " + mime);
  // Freed after the format context, which reads through it until it closes.
  DescriptorIo io(fd);
  if (io.get() == nullptr) return util::Error("out of memory");
  AVFormatContext* opened = avformat_alloc_context();
  if (opened == nullptr) return util::Error("out of memory");
  opened->pb = io.get();
  // No protocol at all: nothing the file names is opened.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "", 0);
  int rc = avformat_open_input(&opened, nullptr, av_find_input_format(demuxer), &options);
  av_dict_free(&options);
  if (rc < 0) return AvError("open", rc);  // the context is freed on failure
  std::unique_ptr<AVFormatContext, FormatClose> fmt(opened);

  const AVCodec* decoder = nullptr;
  int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (index < 0 && avformat_find_stream_info(fmt.get(), nullptr) >= 0) {
    index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  }
  if (index < 0 || decoder == nullptr) return AvError("no video stream", index);
  AVStream* stream = fmt->streams[index];
  std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(decoder));
  if (!codec) return util::Error("out of memory");
  if ((rc = avcodec_parameters_to_context(codec.get(), stream->codecpar)) < 0) {
    return AvError("codec", rc);
  }
  // One thread per thumbnail: callers run several at once.
  codec->thread_count = 1;
  // A frame is decoded whole: its claimed size is checked first, and the decoder refuses
  // larger frames met later.
  if (codec->width > 0 && codec->height > 0) {
    VANDREL_TRY(CheckDecodedSize("video", codec->width, codec->height));
  }
  codec->max_pixels = kMaxDecodedPixels;
  if ((rc = avcodec_open2(codec.get(), decoder, nullptr)) < 0) return AvError("codec", rc);

  int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  int64_t duration = stream->duration;
  if (duration <= 0 && fmt->duration > 0) {
    duration = av_rescale_q(fmt->duration, AVRational{1, AV_TIME_BASE}, stream->time_base);
  }
  int64_t target = start + (duration > 0 ? duration / 10 : 0);
  if (target > start && av_seek_frame(fmt.get(), index, target, AVSEEK_FLAG_BACKWARD) < 0) {
    // Not seekable: read from the start.
    av_seek_frame(fmt.get(), index, start, AVSEEK_FLAG_BACKWARD);
  }
  VANDREL_ASSIGN_OR_RETURN(Frame frame, DecodeUntil(fmt.get(), codec.get(), index, target));

  int w = frame->width, h = frame->height;
  if (w <= 0 || h <= 0) return util::Error("the video frame has no size");
  std::unique_ptr<SwsContext, SwsFree> sws(
      sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGB24,
                     SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws) return util::Error("the video's pixel format cannot be converted");
  Image rgb(vips_image_new_memory());
  vips_image_init_fields(rgb.get(), w, h, 3, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                         VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
  if (vips_image_write_prepare(rgb.get()) != 0) return VipsError();
  uint8_t* planes[4] = {VIPS_IMAGE_ADDR(rgb.get(), 0, 0), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(VIPS_IMAGE_SIZEOF_LINE(rgb.get())), 0, 0, 0};
  sws_scale(sws.get(), frame->data, frame->linesize, 0, h, planes, strides);

  // Pixels that are not square and a recorded turn (phones) change the shape shown.
  AVRational sar =
      frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : stream->sample_aspect_ratio;
  double shown_w = sar.num > 0 && sar.den > 0 ? w * av_q2d(sar) : w;
  double shown_h = h;
  Image turned = std::move(rgb);
  if (int angle = Rotation(stream); angle != 0) {
    VipsImage* out = nullptr;
    VipsAngle a = angle == 90 ? VIPS_ANGLE_D90 : angle == 180 ? VIPS_ANGLE_D180 : VIPS_ANGLE_D270;
    if (vips_rot(turned.get(), &out, a, nullptr) != 0) return VipsError();
    turned.reset(out);
    if (angle != 180) std::swap(shown_w, shown_h);
  }
  int thumb_h =
      std::min(ThumbnailHeight(static_cast<int>(std::lround(shown_w)), static_cast<int>(shown_h)),
               kMaxThumbnailHeight);
  VANDREL_ASSIGN_OR_RETURN(Image out, ResizeExact(turned.get(), kThumbnailWidth, thumb_h));
  return Picture{std::move(out), Encoding::kJpeg};
}

}  // namespace vandrel::preview
