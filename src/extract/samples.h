// Documents of every format the extractors read, made by the tests and benchmarks themselves:
// PDFs drawn with cairo (text, or text drawn into a picture as a scan), zips of XML parts
// written with libarchive, and a password PDF made with qpdf.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vandrel::extract::samples {

// A PDF of A4 pages, each holding its lines of text as a text layer.
util::Status WriteTextPdf(const std::string& path, const std::vector<std::string>& pages);

// A PDF of one A4 page whose lines are drawn into a 300 dpi picture placed on it; `stamp`, if
// any, is a line of real text at its foot (as scanners stamp a page).
util::Status WriteScannedPdf(const std::string& path, const std::vector<std::string>& lines,
                             const std::string& stamp = "");

// A page of WritePdf: lines of a text layer, and lines drawn into a 300 dpi picture stretched
// over the whole page (a scan), on a page of any size.
struct Page {
  std::vector<std::string> text = {};
  std::vector<std::string> scanned = {};
  double width = 595, height = 842;  // points: A4
};
util::Status WritePdf(const std::string& path, const std::vector<Page>& pages);

// A grey PNG of the lines drawn in black on white, as a photographed page.
util::Status WriteTextPicture(const std::string& path, const std::vector<std::string>& lines);

// WriteTextPdf's document behind a user password (qpdf, AES-256).
util::Status WriteEncryptedPdf(const std::string& path, const std::string& text,
                               const std::string& password);

// A zip of the entries (name, content), stored in this order.
using Entries = std::vector<std::pair<std::string, std::string>>;
util::Status WriteZip(const std::string& path, const Entries& entries);

// Office documents and an e-book whose body holds the paragraphs.
util::Status WriteDocx(const std::string& path, const std::vector<std::string>& paragraphs);
util::Status WriteOdt(const std::string& path, const std::vector<std::string>& paragraphs);
util::Status WritePptx(const std::string& path, const std::vector<std::string>& paragraphs);
util::Status WriteEpub(const std::string& path, const std::vector<std::string>& paragraphs);
// A workbook whose cells hold the texts as shared strings.
util::Status WriteXlsx(const std::string& path, const std::vector<std::string>& cells);

}  // namespace vandrel::extract::samples
