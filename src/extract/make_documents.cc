// Writes one document holding the given words, for the end-to-end and browser tests of the
// content search (text, HTML and other plain formats they write themselves).
// Usage: make_documents FORMAT PATH WORD...
//   FORMAT: pdf, scan (a page of pictured text in a PDF), picture (a PNG of text), docx, odt,
//   xlsx, pptx, epub, locked (a PDF behind the password "secret"), wide (a PDF whose first page
//   holds the words and whose second, 14400 × 2 pt, only a picture: too wide to draw for OCR)
#include <cstdio>
#include <string>
#include <vector>

#include "extract/samples.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FORMAT PATH WORD...\n", argv[0]);
    return 2;
  }
  std::string format = argv[1], path = argv[2], text;
  for (int i = 3; i < argc; ++i) text += (i > 3 ? " " : "") + std::string(argv[i]);
  std::vector<std::string> one = {text};
  using namespace vandrel::extract::samples;
  vandrel::util::Status st;
  if (format == "pdf") {
    st = WriteTextPdf(path, one);
  } else if (format == "scan") {
    st = WriteScannedPdf(path, one);
  } else if (format == "picture") {
    st = WriteTextPicture(path, one);
  } else if (format == "docx") {
    st = WriteDocx(path, one);
  } else if (format == "odt") {
    st = WriteOdt(path, one);
  } else if (format == "xlsx") {
    st = WriteXlsx(path, one);
  } else if (format == "pptx") {
    st = WritePptx(path, one);
  } else if (format == "epub") {
    st = WriteEpub(path, one);
  } else if (format == "wide") {
    st = WritePdf(path, {{.text = one}, {.scanned = {"wide"}, .width = 14400, .height = 2}});
  } else if (format == "locked") {
    st = WriteEncryptedPdf(path, text, "secret");
  } else {
    std::fprintf(stderr, "unknown format %s\n", format.c_str());
    return 2;
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}
