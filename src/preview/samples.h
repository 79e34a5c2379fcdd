// Sample files of every previewed format, made from fixed seeds, for the tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace vandrel::preview::samples {

// Writes a w × h picture to path (which gets no extension) in `format`: "jpg", "png", "webp",
// "gif", "tif", "heic" or "avif". Red grows to the right, green downwards, blue is noise from
// `seed`, so decoding does a photo's work and the picture is never blank.
util::Status WritePicture(const std::string& path, int w, int h, const std::string& format,
                          int seed = 1);

// A w × h picture of one colour, encoded as "jpg" or "png", as a document carries one.
util::Result<std::string> SolidPicture(int w, int h, uint8_t red, uint8_t green, uint8_t blue,
                                       const std::string& format);

// A PNG whose header claims w × h pixels and that holds ten bytes of them: a picture bomb.
std::string ClaimingPng(uint32_t w, uint32_t h);

// The size of an encoded picture and the colour of its middle pixel (bands as it has them).
struct Seen {
  int width = 0;
  int height = 0;
  std::vector<double> middle;
  double darkest = 0;  // the smallest value of any band
};
util::Result<Seen> Look(const std::string& encoded);

// Writes an SVG drawing of w × h with a coloured rectangle and a circle.
util::Status WriteSvg(const std::string& path, int w, int h);

// Writes a PDF of `pages` pages of w × h points; the first holds a coloured picture of
// picture_w × picture_h pixels (noise from a fixed seed) and a line of text.
util::Status WritePdf(const std::string& path, int w, int h, int pages, int picture_w,
                      int picture_h);

// Writes a video of `frames` frames of w × h at `fps` in `container`: "mp4" (H.264), "mov"
// (MPEG-4 part 2), "webm" (VP8) or "mkv" (H.264). The first twentieth of it is black; the rest
// is a coloured, moving pattern.
util::Status WriteVideo(const std::string& path, const std::string& container, int w, int h,
                        int frames, int fps);

}  // namespace vandrel::preview::samples
