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

// A PDF of one A4 page without text: the lines are drawn into a 300 dpi picture placed on it.
util::Status WriteScannedPdf(const std::string& path, const std::vector<std::string>& lines);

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
