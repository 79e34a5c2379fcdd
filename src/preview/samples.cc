/*
 * Makes sample content for the previews: pictures through libvips, an SVG from a template, PDFs
 * through cairo and short videos through FFmpeg's libraries. Colourful draws the picture that
 * WritePicture saves and WritePdf places on its first page, while Look decodes an encoded picture
 * and reports its size, middle pixel and darkest value. WriteVideo draws frames itself and passes
 * them to Drain, which encodes and muxes them. Library objects are mostly held by owners such as
 * Image and Output, so that an early return releases them.
 */
#include "preview/samples.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}
#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "preview/internal.h"
#include "util/fs.h"

// Libraries that keep a few allocations for the life of the process: libx265, which writes the
// HEIC samples, and fontconfig, which cairo and poppler ask for the PDFs' fonts.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its exact name, hence the C linkage. Each line names a
  // library whose leaks are not reported.
  return "leak:libx265.so\nleak:libfontconfig.so\n";
}

namespace vandrel::preview::samples {
namespace {

// A w × h RGB picture: red across, green down, blue noise.
util::Result<Image> Colourful(int w, int h, int seed) {
  if (!StartPictureLibrary()) return VipsError();
  VipsImage *xy = nullptr, *noise = nullptr;
  // vips_xyz gives two bands holding each pixel's own x and y; they are split below to become red
  // and green.
  if (vips_xyz(&xy, w, h, nullptr) != 0) return VipsError();
  Image coords(xy);
  if (vips_gaussnoise(&noise, w, h, "mean", 128.0, "sigma", 40.0, "seed", seed, nullptr) != 0) {
    return VipsError();
  }
  Image blue(noise);
  VipsImage *x = nullptr, *y = nullptr;
  if (vips_extract_band(coords.get(), &x, 0, nullptr) != 0) return VipsError();
  Image xs(x);
  if (vips_extract_band(coords.get(), &y, 1, nullptr) != 0) return VipsError();
  Image ys(y);
  VipsImage *red = nullptr, *green = nullptr;
  // Scales x to the byte range: at w = 64 the last column is 63 × 255 / 64, about 251.
  if (vips_linear1(xs.get(), &red, 255.0 / w, 0.0, nullptr) != 0) return VipsError();
  Image r(red);
  if (vips_linear1(ys.get(), &green, 255.0 / h, 0.0, nullptr) != 0) return VipsError();
  Image g(green);
  VipsImage* bands[3] = {r.get(), g.get(), blue.get()};
  VipsImage *joined = nullptr, *bytes = nullptr;
  if (vips_bandjoin(bands, &joined, 3, nullptr) != 0) return VipsError();
  Image rgb(joined);
  // Casting clips to 0..255, which the noise needs: a sample four sigmas up, 128 + 4 × 40 = 288,
  // becomes 255.
  if (vips_cast_uchar(rgb.get(), &bytes, nullptr) != 0) return VipsError();
  Image out(bytes);
  // The bands come from coordinates and noise, so the picture is labelled sRGB by hand. Only the
  // label changes, not the pixels.
  out.get()->Type = VIPS_INTERPRETATION_sRGB;
  return out;
}

}  // namespace

util::Status WritePicture(const std::string& path, int w, int h, const std::string& format,
                          int seed) {
  VANDREL_ASSIGN_OR_RETURN(Image picture, Colourful(w, h, seed));
  // libvips picks the saver by the file's suffix, so the picture is first written as, say,
  // "1_1.webp" and then renamed to "1_1".
  std::string target = path + "." + format;
  int rc = 0;
  // HEIC and AVIF share one saver and differ in compression, which is therefore named explicitly.
  // Effort 0 is the quickest setting.
  if (format == "heic" || format == "avif") {
    rc = vips_heifsave(
        picture.get(), target.c_str(), "compression",
        format == "avif" ? VIPS_FOREIGN_HEIF_COMPRESSION_AV1 : VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
        "effort", 0, nullptr);
  } else {
    rc = vips_image_write_to_file(picture.get(), target.c_str(), nullptr);
  }
  if (rc != 0) return VipsError();
  std::error_code ec;
  std::filesystem::rename(target, path, ec);  // stored content files have no extension
  if (ec) return util::Error("rename " + target + ": " + ec.message());
  return util::Ok();
}

util::Result<std::string> SolidPicture(int w, int h, uint8_t red, uint8_t green, uint8_t blue,
                                       const std::string& format) {
  if (!StartPictureLibrary()) return VipsError();
  VipsImage* black = nullptr;
  if (vips_black(&black, w, h, "bands", 3, nullptr) != 0) return VipsError();
  Image dark(black);
  double ones[] = {1, 1, 1}, colour[] = {double(red), double(green), double(blue)};
  VipsImage* filled = nullptr;
  // Computes 0 × 1 + colour for each band of the black picture, giving every pixel the colour
  // asked for, as bytes.
  if (vips_linear(dark.get(), &filled, ones, colour, 3, "uchar", TRUE, nullptr) != 0) {
    return VipsError();
  }
  Image picture(filled);
  void* buf = nullptr;
  size_t len = 0;
  // Only "jpg" gives a JPEG; any other format name gives a PNG.
  int rc = format == "jpg" ? vips_jpegsave_buffer(picture.get(), &buf, &len, nullptr)
                           : vips_pngsave_buffer(picture.get(), &buf, &len, nullptr);
  // The buffer comes from GLib's allocator, so g_free releases it. It is owned before rc is
  // tested.
  std::unique_ptr<void, void (*)(void*)> encoded(buf, g_free);
  if (rc != 0) return VipsError();
  return std::string(static_cast<const char*>(buf), len);
}

// A PNG of 78 bytes whatever size its header claims, since the pixel data is always the same ten
// zeros. Their Adler-32 has a low half that stays 1 and a high half that adds it ten times, which
// makes 0x000A0001.
std::string ClaimingPng(uint32_t w, uint32_t h) {
  // PNG integers are big-endian: 0x0102 becomes the bytes 00 00 01 02.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto crc32 = [](std::string_view data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
      crc ^= c;
      // 0 - (crc & 1) is a mask: all ones when the low bit is set, so the polynomial is mixed in,
      // and zero otherwise.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
  };
  auto chunk = [&](std::string_view type, const std::string& body) {
    std::string typed = std::string(type) + body;
    // The length counts the body alone, while the checksum covers the type as well.
    return be32(static_cast<uint32_t>(body.size())) + typed + be32(crc32(typed));
  };
  // 8-bit RGB, no interlace.
  std::string header = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  // A stored zlib block of ten zero bytes, with their Adler-32: the loader reads the header
  // only once pixel data follows it.
  std::string pixels =
      std::string("\x78\x01\x01\x0a\x00\xf5\xff", 7) + std::string(10, '\0') + be32(0x000A0001);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", pixels) +
         chunk("IEND", "");
}

util::Result<Seen> Look(const std::string& encoded) {
  if (!StartPictureLibrary()) return VipsError();
  // The image reads straight from `encoded` without copying it, so the string must outlive the
  // image, as it does here.
  Image image(vips_image_new_from_buffer(encoded.data(), encoded.size(), "", nullptr));
  if (!image) return VipsError();
  Seen seen;
  seen.width = vips_image_get_width(image.get());
  seen.height = vips_image_get_height(image.get());
  double* vector = nullptr;
  int n = 0;
  // Allocates one value for each band, so n is 3 for RGB and 4 with alpha. The values are copied
  // before g_free.
  if (vips_getpoint(image.get(), &vector, &n, seen.width / 2, seen.height / 2, nullptr) != 0) {
    return VipsError();
  }
  seen.middle.assign(vector, vector + n);
  g_free(vector);
  // The minimum runs over all bands, an alpha band included.
  if (vips_min(image.get(), &seen.darkest, nullptr) != 0) return VipsError();
  return seen;
}

util::Status WriteSvg(const std::string& path, int w, int h) {
  // Argument 3 is both the circle's centre height and its radius, so the circle touches the top
  // edge: for 640 × 427 it is centred at 320, 142 with radius 142.
  return util::WriteFileAtomic(path, fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}">
  <rect width="{0}" height="{1}" fill="#2a6fdb"/>
  <circle cx="{2}" cy="{3}" r="{3}" fill="#f4c20d"/>
</svg>
)",
                                                 w, h, w / 2, h / 3));
}

// The page size is in points, 1/72 inch. The picture appears on the first page only, the text on
// each.
util::Status WritePdf(const std::string& path, int w, int h, int pages, int picture_w,
                      int picture_h) {
  VANDREL_ASSIGN_OR_RETURN(Image picture, Colourful(picture_w, picture_h, 7));
  // cairo takes 32-bit native-endian pixels: blue, green, red and an unused byte.
  VipsImage* alpha = nullptr;
  // The fourth band only fills the unused byte, so that a pixel takes four bytes.
  if (vips_bandjoin_const1(picture.get(), &alpha, 255.0, nullptr) != 0) return VipsError();
  Image rgba(alpha);
  size_t size = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> pixels(
      static_cast<unsigned char*>(vips_image_write_to_memory(rgba.get(), &size)), g_free);
  if (!pixels) return VipsError();
  for (size_t i = 0; i + 3 < size; i += 4) std::swap(pixels.get()[i], pixels.get()[i + 2]);
  int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, picture_w);
  // libvips writes rows without padding. If cairo wanted wider rows, it would read the picture
  // skewed.
  if (stride != picture_w * 4) return util::Error("unexpected cairo stride");
  // cairo uses these pixels in place, so `pixels` must live until the surface is destroyed below.
  cairo_surface_t* image = cairo_image_surface_create_for_data(pixels.get(), CAIRO_FORMAT_RGB24,
                                                               picture_w, picture_h, stride);
  cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), w, h);
  cairo_t* cr = cairo_create(pdf);
  for (int page = 0; page < pages; ++page) {
    if (page == 0) {
      // Leaves a margin of 40 on both sides: on a page 595 wide, a picture of 640 is scaled by 515
      // / 640, about 0.8.
      double scale = (w - 80.0) / picture_w;
      // Saving and restoring keeps the picture's offset and scale away from the text.
      cairo_save(cr);
      cairo_translate(cr, 40, 40);
      cairo_scale(cr, scale, scale);
      cairo_set_source_surface(cr, image, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
    }
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 18);
    for (int line = 0; line < 20; ++line) {
      // The lines start at mid-page: with h = 842 the baselines run from 421 to 839, just inside
      // the page.
      cairo_move_to(cr, 40, h / 2.0 + line * 22);
      cairo_show_text(cr,
                      fmt::format("Page {} line {}: the quick brown fox", page + 1, line).c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the file, so the status is read after it, and before the
  // surface is destroyed.
  cairo_surface_finish(pdf);
  cairo_status_t status = cairo_surface_status(pdf);
  cairo_surface_destroy(pdf);
  cairo_surface_destroy(image);
  if (status != CAIRO_STATUS_SUCCESS) return util::Error(cairo_status_to_string(status));
  return util::Ok();
}

namespace {

// Owns what WriteVideo allocates and copes with a partly filled set, since it also runs on early
// returns. The I/O context is closed first because freeing the format context does not close it.
struct Output {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~Output() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (fmt != nullptr) {
      if (fmt->pb != nullptr) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
  }
};

util::Error AvFail(const char* what, int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(rc, text, sizeof text);
  return util::Error(fmt::format("{}: {}", what, text));
}

// Sends a frame (nullptr: the end) and writes every packet the encoder has ready.
util::Status Drain(Output& out, AVStream* stream, AVFrame* frame) {
  int rc = avcodec_send_frame(out.codec, frame);
  if (rc < 0) return AvFail("encode", rc);
  // One frame may yield no packet or several, as encoders hold frames back. EAGAIN means another
  // frame is needed; EOF comes once the encoder is flushed.
  for (;;) {
    rc = avcodec_receive_packet(out.codec, out.packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return util::Ok();
    if (rc < 0) return AvFail("encode", rc);
    // The packet counts in the encoder's time base, the file in the stream's: at 10 frames a
    // second, frame 3 becomes 300 in a stream counting milliseconds.
    av_packet_rescale_ts(out.packet, out.codec->time_base, stream->time_base);
    out.packet->stream_index = stream->index;
    // Takes over the packet's data and leaves the packet blank, ready for the next round.
    rc = av_interleaved_write_frame(out.fmt, out.packet);
    if (rc < 0) return AvFail("write", rc);
  }
}

}  // namespace

// The order matters: the encoder is opened before its parameters are copied to the stream, the
// header is written before any packet, and the trailer after the last one.
util::Status WriteVideo(const std::string& path, const std::string& container, int w, int h,
                        int frames, int fps) {
  av_log_set_level(AV_LOG_ERROR);
  w &= ~1;  // 4:2:0 pictures have even sides
  h &= ~1;
  const char* muxer = container == "mkv" ? "matroska" : container.c_str();
  // Both mp4 and mkv fall through to libx264.
  const char* encoder = container == "webm" ? "libvpx" : container == "mov" ? "mpeg4" : "libx264";
  Output out;
  int rc = avformat_alloc_output_context2(&out.fmt, nullptr, muxer, path.c_str());
  if (rc < 0) return AvFail("muxer", rc);
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  if (codec == nullptr) return util::Error(fmt::format("no encoder {}", encoder));
  AVStream* stream = avformat_new_stream(out.fmt, nullptr);
  out.codec = avcodec_alloc_context3(codec);
  out.frame = av_frame_alloc();
  out.packet = av_packet_alloc();
  if (stream == nullptr || !out.codec || !out.frame || !out.packet) {
    return util::Error("out of memory");
  }
  out.codec->width = w;
  out.codec->height = h;
  out.codec->time_base = {1, fps};
  out.codec->framerate = {fps, 1};
  out.codec->pix_fmt = AV_PIX_FMT_YUV420P;
  out.codec->gop_size = 2 * fps;
  // Two bits for each pixel of one frame, as bits a second: 640 × 426 gives 545,280.
  out.codec->bit_rate = static_cast<int64_t>(w) * h * 2;
  // Such containers keep the codec's headers once, in the file's header. The flag only works if
  // set before avcodec_open2.
  if (out.fmt->oformat->flags & AVFMT_GLOBALHEADER) {
    out.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  // These options belong to different encoders: preset to libx264, deadline and cpu-used to
  // libvpx. An encoder without one refuses it, and that result is ignored.
  av_opt_set(out.codec->priv_data, "preset", "ultrafast", 0);
  av_opt_set(out.codec->priv_data, "deadline", "realtime", 0);
  av_opt_set_int(out.codec->priv_data, "cpu-used", 8, 0);
  if ((rc = avcodec_open2(out.codec, codec, nullptr)) < 0) return AvFail("encoder", rc);
  if ((rc = avcodec_parameters_from_context(stream->codecpar, out.codec)) < 0) {
    return AvFail("parameters", rc);
  }
  // Only a proposal: writing the header may change the stream's time base, which is why Drain
  // reads it afresh.
  stream->time_base = out.codec->time_base;
  if ((rc = avio_open(&out.fmt->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) return AvFail("open", rc);
  if ((rc = avformat_write_header(out.fmt, nullptr)) < 0) return AvFail("header", rc);

  out.frame->format = AV_PIX_FMT_YUV420P;
  out.frame->width = w;
  out.frame->height = h;
  if ((rc = av_frame_get_buffer(out.frame, 0)) < 0) return AvFail("frame", rc);
  for (int i = 0; i < frames; ++i) {
    // The encoder may still hold the previous frame's buffer; this gives the frame its own copy
    // before it is drawn over.
    if ((rc = av_frame_make_writable(out.frame)) < 0) return AvFail("frame", rc);
    // The opening frames are black, at least one: with 50 frames, 50 / 20 + 1 = 3 of them.
    bool black = i < frames / 20 + 1;
    for (int y = 0; y < h; ++y) {
      // Rows are linesize bytes apart, which may be more than the width. The brightness wraps at
      // 256 and forms diagonal bands that shift with every frame.
      uint8_t* row = out.frame->data[0] + y * out.frame->linesize[0];
      for (int x = 0; x < w; ++x) row[x] = black ? 16 : static_cast<uint8_t>(x + y + i * 3);
    }
    // The two colour planes have half the width and height; 128 in both means no colour.
    for (int plane = 1; plane < 3; ++plane) {
      for (int y = 0; y < h / 2; ++y) {
        uint8_t* row = out.frame->data[plane] + y * out.frame->linesize[plane];
        for (int x = 0; x < w / 2; ++x) {
          row[x] = black ? 128 : static_cast<uint8_t>(plane == 1 ? 64 + x % 64 : 200 - y % 64);
        }
      }
    }
    out.frame->pts = i;
    VANDREL_TRY(Drain(out, stream, out.frame));
  }
  // Without this flush the frames still held by the encoder would be missing from the file.
  VANDREL_TRY(Drain(out, stream, nullptr));
  if ((rc = av_write_trailer(out.fmt)) < 0) return AvFail("trailer", rc);
  return util::Ok();
}

}  // namespace vandrel::preview::samples
