// Writes one sample file of a previewed format, for the browser tests and screenshots.
// Usage: make_samples FORMAT PATH [WIDTH HEIGHT]
//   FORMAT: jpg png webp gif tif heic avif (pictures), svg, pdf, mp4 mov webm mkv (videos)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "preview/samples.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s FORMAT PATH [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  std::string format = argv[1], path = argv[2];
  int w = argc == 5 ? std::atoi(argv[3]) : 640, h = argc == 5 ? std::atoi(argv[4]) : 427;
  using namespace vandrel::preview::samples;
  vandrel::util::Status st;
  if (format == "svg") {
    st = WriteSvg(path, w, h);
  } else if (format == "pdf") {
    st = WritePdf(path, 595, 842, 3, w, h);
  } else if (format == "mp4" || format == "mov" || format == "webm" || format == "mkv") {
    st = WriteVideo(path, format, w, h, 50, 10);
  } else {
    st = WritePicture(path, w, h, format, 3);
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}
