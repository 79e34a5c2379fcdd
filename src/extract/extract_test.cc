/*
 * Writes small sample files of each format into a temporary folder, runs Extract on them by path,
 * and checks the text and the flags that come back. Most tests walk a table of cases, each naming
 * an extension, a way to write the file and what to expect, with SCOPED_TRACE telling which case
 * failed. Results have two layers: the outer one says whether reading failed, the inner optional
 * whether the file holds text at all, so both are asserted before the text is looked at. Further
 * tests cover the byte limit, the choice of parts in office packages, pages skipped by OCR and the
 * page starts.
 */
#include "extract/extract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "extract/internal.h"
#include "extract/samples.h"
#include "testing/testing.h"

// fontconfig, which cairo and poppler ask for the PDFs' fonts, keeps a few allocations for the
// life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vandrel::extract {
namespace {

using testing::TempDir;
using Writer = std::function<util::Status(const std::string&)>;

// The content is captured by value, so the Writer can be kept in a table and run after the
// argument is gone. It returns Ok only to fit the signature that the sample writers share.
Writer Bytes(std::string content) {
  return [content](const std::string& p) {
    testing::WriteFile(p, content);
    return util::Ok();
  };
}

// UTF-16 of ASCII-and-Latin-1 text, little- or big-endian.
std::string Utf16(std::string_view latin1, bool little) {
  // Latin-1 codes equal the first 256 code points, so the high byte is zero throughout: "\xf6"
  // becomes f6 00 in little-endian order and 00 f6 in big-endian.
  std::string out;
  for (char c : latin1) {
    char lo = c, hi = '\0';
    // The braces build a string of exactly two bytes. A zero byte is kept as data here, where a C
    // string would end at it.
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

// Each place whose content must stay out of the text has a word of its own, so a failure tells
// where it leaked from. The script holds tags inside a string, and "<b>bold</b>word&amp;more" must
// come out as "boldword&more": inline tags add no space and the entity is decoded.
constexpr char kHtml[] =
    "<!DOCTYPE html><html><head><title>titleword</title>"
    "<script>var scriptword = '<p>scriptword</p>';</script>"
    "<style>.styleword { color: red }</style></head>"
    "<body><p class=\"attrword\">htmlword <b>bold</b>word&amp;more</p>"
    "<img alt=\"altword\" src=\"x.png\"><div>caf\xc3\xa9 last</div></body></html>";

// With words and foreign both empty, a case still checks that Extract succeeds, returns a Text of
// valid UTF-8 and sets neither flag unexpectedly.
struct Case {
  const char* name;
  const char* extension;
  Writer write;
  std::vector<std::string> words;    // each is in the text
  std::vector<std::string> foreign;  // none is
  bool ocr = false;
};

std::vector<Case> Cases() {
  using namespace samples;
  auto lines = [](std::vector<std::string> l) { return l; };
  return {
      {"pdf",
       "pdf",
       [](const std::string& p) {
         // The second page has its own word, so a reader that stopped after the first page would
         // fail.
         return WriteTextPdf(p, {"alpha invoice4711 zebra", "second page quokka"});
       },
       {"invoice4711", "quokka"},
       {}},
      {"scanned pdf",
       "PDF",
       [&](const std::string& p) {
         return WriteScannedPdf(p, lines({"Insurance letter", "about the roof"}));
       },
       {"Insurance", "roof"},
       {},
       true},
      {"docx",
       "docx",
       [](const std::string& p) {
         // The expected "docxword first\n" shows that a paragraph ends its line, and "second &
         // last" that the ampersand comes back unescaped.
         return WriteDocx(p, {"docxword first", "second & last"});
       },
       {"docxword first\n", "second & last"},
       {"styleword", "left"}},
      {"odt",
       "odt",
       [](const std::string& p) {
         // The literal is split before the "e" because a hex escape takes every hex digit that
         // follows: "\x9fe" would be read as one escape, too large for a char.
         return WriteOdt(p, {"odtword first",
                             "Gr\xc3\xbc\xc3\x9f"
                             "e"});
       },
       {"odtword first\n",
        "Gr\xc3\xbc\xc3\x9f"
        "e"},
       {"metaword", "Standard"}},
      {"xlsx",
       "xlsx",
       [](const std::string& p) {
         // The sheet's name is listed as foreign: only the contents of cells belong in the text.
         return WriteXlsx(p, {"xlsxword", "cell two"});
       },
       {"xlsxword", "cell two"},
       {"Sheet1"}},
      {"pptx",
       "pptx",
       [](const std::string& p) { return WritePptx(p, {"pptxword slide"}); },
       {"pptxword slide"},
       {}},
      {"epub",
       "epub",
       [](const std::string& p) {
         // The second chapter must be there as well, so reading just one document of the book is
         // not enough.
         return WriteEpub(p, {"epubword chapter", "next one"});
       },
       {"epubword chapter", "next one"},
       {"opfword", "stylewordx", "color"}},
      {"html",
       "html",
       Bytes(kHtml),
       {"titleword", "htmlword boldword&more", "caf\xc3\xa9 last"},
       {"scriptword", "styleword", "attrword", "altword", "x.png", "<"}},
      {"latin-1",
       "txt",
       Bytes("Gr\xfc\xdf"
             "e aus K\xf6ln, die Stra\xdf"
             "e ist sch\xf6n und gr\xfcn.\n"),
       {"Gr\xc3\xbc\xc3\x9f"
        "e",
        "K\xc3\xb6ln", "sch\xc3\xb6n"},
       {}},
      {"utf-16 with mark",
       "md",
       Bytes("\xff\xfe" + Utf16("K\xf6ln utf16word", true)),
       {"K\xc3\xb6ln utf16word"},
       {std::string("\0", 1)}},
      {"utf-16 big-endian with mark",
       "csv",
       Bytes("\xfe\xff" + Utf16("K\xf6ln utf16be", false)),
       {"K\xc3\xb6ln utf16be"},
       {}},
      {"utf-16 without mark",
       "srt",
       Bytes(Utf16("1\r\n00:00:01,000 --> 00:00:02,000\r\nSubtitle words here for the reader\r\n",
                   true)),
       {"Subtitle words here"},
       {std::string("\0", 1)}},
      {"broken utf-8 behind a mark",
       "txt",
       Bytes("\xef\xbb\xbf"
             "caf\xc3\xa9 brokenword \xd7\xff\n"),
       {"caf\xc3\xa9 brokenword"},
       {}},
      {"broken utf-8", "log", Bytes("\xd7"), {}, {}},
      {"broken bytes in a web page", "html", Bytes("<p>brokenhtml \xd7</p>"), {"brokenhtml"}, {}},
      {"utf-8",
       "json",
       Bytes("{\"k\": \"\xe2\x82\xac 5 jsonword\"}"),
       {"\xe2\x82\xac 5 jsonword"},
       {}},
  };
}

TEST(Extract, EveryFormatYieldsItsWordsAndNoOthers) {
  TempDir dir;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The file is named after the case, not given a proper extension, so the reader can only be
    // chosen by the extension passed to Extract.
    std::string path = dir.Sub(c.name);
    ASSERT_OK(c.write(path));
    auto text = Extract(c.extension, path, c.name, Options{});
    ASSERT_OK(text);
    ASSERT_TRUE(text->has_value());
    const std::string& t = (*text)->text;
    for (const auto& w : c.words) EXPECT_NE(t.find(w), std::string::npos) << w << " in: " << t;
    for (const auto& w : c.foreign) EXPECT_EQ(t.find(w), std::string::npos) << w << " in: " << t;
    // False says that nothing follows, so a sequence left incomplete at the end counts as invalid
    // too; HtmlText passes !eof in the same place for a block that may be cut.
    EXPECT_TRUE(ValidUtf8(t, false)) << t;
    // Checked both ways: a PDF with a text layer must not report OCR, and the scanned one must.
    EXPECT_EQ((*text)->ocr, c.ocr);
    EXPECT_FALSE((*text)->truncated);
  }
}

TEST(Extract, PicturesAreReadOnlyWhenAsked) {
  TempDir dir;
  std::string path = dir.Sub("scan.png");
  ASSERT_OK(samples::WriteTextPicture(path, {"Photographed receipt", "total amount"}));
  // The default Options leave ocr_pictures off, so "png" matches no branch of Extract and the
  // answer is nullopt, not an error.
  auto off = Extract("png", path, "scan.png", Options{});
  ASSERT_OK(off);
  EXPECT_FALSE(off->has_value());
  Options on;
  on.ocr_pictures = true;
  on.languages = "xyz+eng+../etc";  // what is not installed or no name is left out
  auto read = Extract("png", path, "scan.png", on);
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  // One word is enough to show that the picture was read; a slip of OCR in another word does not
  // fail the test.
  EXPECT_NE((*read)->text.find("receipt"), std::string::npos) << (*read)->text;
  EXPECT_TRUE((*read)->ocr);
}

TEST(Extract, ContentThatIsNotItsFormatHoldsNoText) {
  TempDir dir;
  std::string text = dir.Sub("text");
  testing::WriteFile(text, "just some words");
  std::string png = dir.Sub("png");
  ASSERT_OK(samples::WriteTextPicture(png, {"words"}));
  Options ocr;
  ocr.ocr_pictures = true;
  // The list takes three ways to the same answer: "pdf" is turned down by its reader, "docx",
  // "odt" and "epub" by the four-byte signature check, and "mp4", "" and "exe" match no list at
  // all.
  for (const char* ext : {"pdf", "docx", "odt", "epub", "mp4", "", "exe"}) {
    SCOPED_TRACE(ext);
    auto got = Extract(ext, text, "text", Options{});
    ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
  }
  // A compressed file named as text.
  std::string binary = dir.Sub("binary");
  // The length of 16 is needed because the bytes hold zeros: without it the string would end after
  // the first three. The bytes begin like a gzip file, which PlainText must turn down as binary.
  testing::WriteFile(binary,
                     std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\xcb\x48\xcd\xc9\xc9\x57", 16));
  auto got = Extract("txt", binary, "binary", Options{});
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
  // Needs the options with OCR of pictures on. With the defaults "jpg" would give nullopt before
  // its content was looked at, and the test would prove nothing.
  auto picture = Extract("jpg", text, "text", ocr);  // not a picture at all
  ASSERT_OK(picture);
  EXPECT_FALSE(picture->has_value());
}

TEST(Extract, FailuresSayWhetherTheContentIsAtFault) {
  TempDir dir;
  std::string locked = dir.Sub("locked.pdf");
  ASSERT_OK(samples::WriteEncryptedPdf(locked, "secretword", "hunter2"));
  auto got = Extract("pdf", locked, "locked.pdf", Options{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "cannot read the text of 'locked.pdf': the PDF is protected by a password");
  // The password is a property of the content, so trying again later would not help; the code must
  // not suggest it.
  EXPECT_FALSE(got.error().is(util::Error::Code::kTransient));

  std::string broken = dir.Sub("broken.docx");
  // The four signature bytes get the file past the check in Extract, so the failure has to come
  // from PackageText. Without them the answer would be nullopt.
  testing::WriteFile(broken, std::string("PK\x03\x04", 4) + std::string(200, 'x'));
  got = Extract("docx", broken, "broken.docx", Options{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("cannot read the text of 'broken.docx': "))
      << got.error().message;

  // This goes through the overload that takes a path, whose failed open is given the code
  // kTransient.
  got = Extract("txt", dir.Sub("missing"), "missing", Options{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(util::Error::Code::kTransient));
}

// The limit holds in every reader and cuts between characters.
TEST(Extract, TextBeyondTheLimitIsCutOnACharacterBoundary) {
  TempDir dir;
  std::string long_text;
  // 400 words of 6 bytes make 2,400 bytes, more than twice the limit set below, so each format has
  // to cut.
  for (int i = 0; i < 400; ++i) long_text += "\xc3\xa9t\xc3\xa9 ";  // "été ", 6 bytes
  struct Case {
    const char* name;
    const char* extension;
    Writer write;
  };
  // The last two writers capture long_text by reference, which works because they run inside this
  // test while it still exists.
  const Case cases[] = {
      {"plain", "txt", Bytes(long_text)},
      {"html", "html", Bytes("<p>" + long_text + "</p>")},
      {"docx", "docx", [&](const std::string& p) { return samples::WriteDocx(p, {long_text}); }},
      {"pdf", "pdf", [&](const std::string& p) { return samples::WriteTextPdf(p, {long_text}); }},
  };
  Options options;
  options.max_bytes = 1001;  // inside the second "é" of a word
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Sub(c.name);
    ASSERT_OK(c.write(path));
    auto got = Extract(c.extension, path, c.name, options);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE((*got)->truncated);
    EXPECT_LE((*got)->text.size(), 1001u);
    // The lower bound keeps the test from passing on a reader that stops far too early: at most 11
    // bytes below the limit may be missing.
    EXPECT_GE((*got)->text.size(), 990u);
    // A byte whose top two bits are set begins a character of several bytes, so a text ending in
    // one has lost the rest. The "é" is c3 a9: ending in a9 passes, ending in c3 fails. This
    // suffices for the two-byte characters used here.
    EXPECT_TRUE(((*got)->text.back() & 0xc0) != 0xc0) << "a character cut in two";
  }
}

// Part names come from the file: every one is matched in time linear in its length, and only
// the parts that hold text are read.
TEST(Extract, OfficePartsAreChosenByTheirExactNames) {
  // A zip stores the length of a name in 16 bits, at most 65,535, so 60,000 digits plus the folder
  // and suffix still fit.
  const std::string digits(60'000, '7');
  struct Case {
    const char* extension;
    std::string part;
    bool read;
  };
  // Many of the false rows differ from a true one in a single detail: a character after the
  // digits, a further suffix, another folder or the case of a letter. A number is optional, as
  // "word/header.xml" shows, but nothing other than digits may stand in its place.
  const Case cases[] = {
      {"docx", "word/document.xml", true},
      {"docx", "word/footnotes.xml", true},
      {"docx", "word/endnotes.xml", true},
      {"docx", "word/comments.xml", true},
      {"docx", "word/header.xml", true},
      {"docx", "word/header2.xml", true},
      {"docx", "word/footer13.xml", true},
      {"docx", "word/header" + digits + ".xml", true},
      {"docx", "word/footer" + digits + ".xml", true},
      {"docx", "word/header" + digits + "x.xml", false},
      {"docx", "word/header" + digits + ".xml.rels", false},
      {"docx", "word/header" + digits, false},
      {"docx", "word/document1.xml", false},
      {"docx", "word/styles.xml", false},
      {"docx", "word/header-1.xml", false},
      {"docx", "word/header1a.xml", false},
      {"docx", "word/sub/header1.xml", false},
      {"docx", "Word/header1.xml", false},
      {"docx", "word/header1.XML", false},
      {"docx", "xword/document.xml", false},
      {"docx", "word/_rels/document.xml.rels", false},
      {"docx", ".xml", false},
      {"xlsx", "xl/sharedStrings.xml", true},
      {"xlsx", "xl/worksheets/sheet.xml", true},
      {"xlsx", "xl/worksheets/sheet12.xml", true},
      {"xlsx", "xl/worksheets/sheet" + digits + ".xml", true},
      {"xlsx", "xl/worksheets/sheet" + digits + "a.xml", false},
      {"xlsx", "xl/sharedStrings1.xml", false},
      {"xlsx", "xl/worksheets/_rels/sheet1.xml.rels", false},
      {"xlsx", "xl/workbook.xml", false},
      {"xlsx", "xl/worksheets/sheet1.xml/sheet1.xml", false},
      {"pptx", "ppt/slides/slide1.xml", true},
      {"pptx", "ppt/notesSlides/notesSlide3.xml", true},
      {"pptx", "ppt/slides/slide" + digits + ".xml", true},
      {"pptx", "ppt/notesSlides/notesSlide" + digits + ".xml", true},
      {"pptx", "ppt/slides/slide" + digits + "!.xml", false},
      {"pptx", "ppt/slideLayouts/slideLayout1.xml", false},
      {"pptx", "ppt/slides/slide1.xml.bak", false},
      {"pptx", "ppt/notesSlides/slide1.xml", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The name is cut to 60 characters so that a failure does not print 60,000 digits.
    SCOPED_TRACE(std::string(c.extension) + " " + c.part.substr(0, 60));
    std::string path = dir.Sub("package");
    // The archive holds this one part and no list of contents or relations, and its body is the
    // same in every case, so the part's name and the extension alone decide the outcome.
    ASSERT_OK(samples::WriteZip(
        path, {{c.part, R"(<?xml version="1.0"?><x xmlns:a="a"><a:t>partword</a:t></x>)"}}));
    auto text = Extract(c.extension, path, "package", Options{});
    ASSERT_OK(text);
    // Holds for the false rows too: a zip without a part to read is still a package, with an empty
    // Text and not nullopt.
    ASSERT_TRUE(text->has_value());
    // Compares the whole text, so a stray line break at the end would fail as well.
    EXPECT_EQ((*text)->text, c.read ? "partword" : "");
  }
}

// A document as a hostile tool would write it: its body is read whatever its other parts are
// named.
TEST(Extract, ADocumentWithAHugePartNameKeepsItsBody) {
  TempDir dir;
  std::string path = dir.Sub("crafted.docx");
  // Every part gets the same markup around its own word, so the parts differ only in their names.
  auto part = [](const char* word) {
    return fmt::format(
        R"(<?xml version="1.0"?><w:hdr xmlns:w="w"><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:hdr>)",
        word);
  };
  ASSERT_OK(samples::WriteZip(
      path, {{"word/header" + std::string(60'000, '1') + ".xml", part("headerword")},
             {"word/footer" + std::string(60'000, '2') + "-.xml", part("strayword")},
             {"word/document.xml", part("bodyword")}}));
  auto text = Extract("docx", path, "crafted.docx", Options{});
  ASSERT_OK(text);
  ASSERT_TRUE(text->has_value());
  // The long header name is valid and its text is kept, on a line before the body. The footer's
  // has a "-" between the digits and ".xml", so "strayword" must be missing.
  EXPECT_EQ((*text)->text, "headerword\nbodyword");
}

// A page that cannot be drawn or read by OCR is skipped and reported; every other page's text
// is kept.
TEST(Extract, PagesThatCannotBeReadByOcrAreSkippedAndReported) {
  TempDir dir;
  using samples::Page;
  struct Case {
    const char* name;
    std::vector<Page> pages;
    std::string tessdata;
    std::vector<std::string> words;
    std::vector<std::pair<int, int>> skipped;  // runs of pages
    std::string reason;                        // the beginning of each run's reason
  };
  // The folder is never created, which makes OCR fail to start for every scan in the cases that
  // use it.
  const std::string missing = dir.Sub("no-tessdata");
  // Text and scans in turn: every scan is a run of its own, and only so many are listed.
  std::vector<Page> alternating;
  std::vector<std::pair<int, int>> listed;
  // Round i adds a text page 2i-1 and a scan 2i. With a limit of 32 this makes 34 rounds and 68
  // pages; the runs listed end at page 64, and the scans on 66 and 68 are skipped without being
  // listed.
  for (int i = 1; i <= static_cast<int>(kMaxSkippedRuns) + 2; ++i) {
    alternating.push_back({.text = {fmt::format("page{}word", 2 * i - 1)}});
    alternating.push_back({.scanned = {"Scan"}});
    if (listed.size() < kMaxSkippedRuns) listed.emplace_back(2 * i, 2 * i);
  }
  // At 300 dpi a width of 14,400 pt is 14,400 / 72 × 300 = 60,000 pixels. In the second case scans
  // 2 and 3 are neighbours and form one run, while the text on page 4 makes page 5 a run of its
  // own. In the third the last word sought is on page 2 × 32 + 3 = 67, past the last listed run,
  // so text is still kept there.
  const Case cases[] = {
      {"a page too wide to draw",
       {{.text = {"firstpageword"}},
        {.scanned = {"Wide banner"}, .width = 14'400, .height = 2},
        {.text = {"lastpageword"}}},
       "",
       {"firstpageword\n", "lastpageword"},
       {{2, 2}},
       "cannot draw the page for OCR: 14400 × 2 pt is 60000 × 8 pixels at 300 dpi"},
      {"no language data",
       {{.text = {"firstpageword"}},
        {.scanned = {"Scanned letter"}},
        {.scanned = {"Second scan"}},
        {.text = {"middlepageword"}},
        {.scanned = {"Third scan"}}},
       missing,
       {"firstpageword\n", "middlepageword"},
       {{2, 3}, {5, 5}},
       "OCR cannot start: no language data for eng in " + missing},
      {"more runs than are listed",
       alternating,
       missing,
       {"page1word\n", fmt::format("page{}word", 2 * kMaxSkippedRuns + 3)},
       listed,
       "OCR cannot start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Sub(c.name);
    ASSERT_OK(samples::WritePdf(path, c.pages));
    Options options;
    options.tessdata = c.tessdata;
    // The name passed differs from the real path, so the check on the reasons below can tell
    // whether this name got into one.
    auto text = Extract("pdf", path, "stored/path/17", options);
    ASSERT_OK(text);
    ASSERT_TRUE(text->has_value());
    for (const auto& w : c.words) {
      EXPECT_NE((*text)->text.find(w), std::string::npos) << w << " in: " << (*text)->text;
    }
    // Skipped pages alone set truncated, though the text is far below the limit; ocr stays false
    // because no page was read that way.
    EXPECT_TRUE((*text)->truncated);
    EXPECT_FALSE((*text)->ocr);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ((*text)->skipped.size(), c.skipped.size());
    for (size_t i = 0; i < c.skipped.size(); ++i) {
      const SkippedPages& run = (*text)->skipped[i];
      EXPECT_EQ(std::make_pair(run.first, run.last), c.skipped[i]);
      EXPECT_TRUE(run.reason.starts_with(c.reason)) << run.reason;
      EXPECT_EQ(run.reason.find("stored/path"), std::string::npos) << run.reason;
    }
  }
}

// Each word is found on its own page by where the pages begin, past a page without text; a
// document without pages tells none.
TEST(Extract, PagesAreToldWhereTheyBegin) {
  TempDir dir;
  Options options;
  options.tessdata = dir.Sub("no-tessdata");  // the scan stays without text
  std::string pdf = dir.Sub("pages.pdf");
  ASSERT_OK(samples::WritePdf(pdf, {{.text = {"alphaword", "second line"}},
                                    {.scanned = {"Scan"}},
                                    {.text = {"gammaword"}},
                                    {.text = {"deltaword"}}}));
  auto text = Extract("pdf", pdf, "pages.pdf", options);
  ASSERT_OK(text);
  ASSERT_TRUE(text->has_value());
  const std::vector<uint32_t>& pages = (*text)->pages;
  // Four pages give three starts, as the first page begins at 0 and is not listed. The scan has a
  // start although it adds no text; without it the pages after it would be numbered one too low.
  ASSERT_EQ(pages.size(), 3u) << (*text)->text;
  // A page's number is 1 plus the count of starts at or before the word. For "gammaword" those of
  // pages 2 and 3 count and that of page 4 does not, which gives 3.
  auto page_of = [&](const std::string& word) {
    size_t at = (*text)->text.find(word);
    EXPECT_NE(at, std::string::npos) << word;
    return 1 +
           std::count_if(pages.begin(), pages.end(), [&](uint32_t start) { return start <= at; });
  };
  EXPECT_EQ(page_of("alphaword"), 1);
  EXPECT_EQ(page_of("gammaword"), 3);
  EXPECT_EQ(page_of("deltaword"), 4);
  // Equal neighbours pass as sorted, so a page without text may share its start with the page
  // after it.
  EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
  // A start may equal the size of the text but not exceed it, so it can be used as an offset.
  EXPECT_LE(pages.back(), (*text)->text.size());

  std::string odt = dir.Sub("one.odt");
  ASSERT_OK(samples::WriteOdt(odt, {"no pages here"}));
  auto flowing = Extract("odt", odt, "one.odt", options);
  ASSERT_OK(flowing);
  ASSERT_TRUE(flowing->has_value());
  // An OpenDocument text yields no page starts, and an empty list is how a caller learns that
  // there are no pages to tell.
  EXPECT_TRUE((*flowing)->pages.empty());
}

}  // namespace
}  // namespace vandrel::extract
