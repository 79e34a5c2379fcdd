#include "util/sql_words.h"

#include <sqlite3.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <memory>
#include <string>
#include <vector>

#include "util/sql_fts5.h"

namespace vandrel::util {
namespace {

// One per FTS5 table of a connection, which uses it from one thread at a time.
struct Words {
  UBreakIterator* words = nullptr;
  const UNormalizer2* fold = nullptr;  // NFKC with full case folding
  const UNormalizer2* nfd = nullptr;
  const UNormalizer2* nfc = nullptr;
  std::u16string text;
  std::vector<int> bytes;  // the byte offset of each UTF-16 unit of text, and of its end
  std::u16string folded, decomposed, bare;
  std::string out;

  Words() = default;
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  ~Words() {
    if (words != nullptr) ubrk_close(words);
  }
};

bool IsWordCharacter(UChar32 c) {
  constexpr uint32_t kWord = U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK | U_GC_CO_MASK;
  return (U_GET_GC_MASK(c) & kWord) != 0;
}

bool IsMark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

// Scripts whose words a dictionary would have to guess: each character stands alone.
bool StandsAlone(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(c, &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC) != 0;
  }
}

bool Normalize(const UNormalizer2* n, const std::u16string& in, std::u16string& out) {
  UErrorCode status = U_ZERO_ERROR;
  out.resize(in.size() * 3 + 8);
  int32_t length = unorm2_normalize(n, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(static_cast<size_t>(length));
    length = unorm2_normalize(n, in.data(), static_cast<int32_t>(in.size()), out.data(), length,
                              &status);
  }
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<size_t>(length));
  return true;
}

// The folded form of text[from, to) into w.out; empty when nothing of it is left.
void Fold(Words& w, int32_t from, int32_t to) {
  w.out.clear();
  bool ascii = true;
  for (int32_t i = from; i < to && ascii; ++i) ascii = w.text[static_cast<size_t>(i)] < 0x80;
  if (ascii) {
    // Most words of most texts: their fold is their lower case.
    for (int32_t i = from; i < to; ++i) {
      auto c = static_cast<char>(w.text[static_cast<size_t>(i)]);
      w.out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return;
  }
  std::u16string word(w.text, static_cast<size_t>(from), static_cast<size_t>(to - from));
  if (!Normalize(w.fold, word, w.folded) || !Normalize(w.nfd, w.folded, w.decomposed)) return;
  // Marks on Latin letters go (é is e); those of other scripts may make another letter.
  w.bare.clear();
  bool latin = false;
  for (size_t i = 0; i < w.decomposed.size();) {
    UChar32 c;
    size_t start = i;
    U16_NEXT(w.decomposed.data(), i, w.decomposed.size(), c);
    if (IsMark(c)) {
      if (latin) continue;
    } else {
      UErrorCode status = U_ZERO_ERROR;
      latin = uscript_getScript(c, &status) == USCRIPT_LATIN;
    }
    w.bare.append(w.decomposed, start, i - start);
  }
  if (!Normalize(w.nfc, w.bare, w.folded)) return;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, w.folded.data(), static_cast<int32_t>(w.folded.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return;
  status = U_ZERO_ERROR;
  w.out.resize(static_cast<size_t>(length));
  u_strToUTF8(w.out.data(), length, nullptr, w.folded.data(), static_cast<int32_t>(w.folded.size()),
              &status);
  if (U_FAILURE(status)) w.out.clear();
}

// Hands text[from, to) to FTS5 as one token, folded.
int Emit(Words& w, void* ctx, int (*token)(void*, int, const char*, int, int, int), int32_t from,
         int32_t to) {
  Fold(w, from, to);
  if (w.out.empty()) return SQLITE_OK;
  return token(ctx, 0, w.out.data(), static_cast<int>(w.out.size()),
               w.bytes[static_cast<size_t>(from)], w.bytes[static_cast<size_t>(to)]);
}

// The tokens of one segment between word boundaries.
int Segment(Words& w, void* ctx, int (*token)(void*, int, const char*, int, int, int),
            int32_t start, int32_t end) {
  const char16_t* s = w.text.data();
  int32_t i = start;
  while (i < end) {
    int32_t from = i;
    UChar32 c;
    U16_NEXT(s, i, end, c);
    if (!IsWordCharacter(c)) continue;
    bool alone = StandsAlone(c);
    // A word goes on up to the next character that is no letter, digit or mark, or that stands
    // alone; a character that stands alone keeps the marks after it.
    while (i < end) {
      int32_t next = i;
      UChar32 d;
      U16_NEXT(s, next, end, d);
      if (!IsWordCharacter(d) || (!IsMark(d) && (alone || StandsAlone(d)))) break;
      i = next;
    }
    if (int rc = Emit(w, ctx, token, from, i); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int Tokenize(Fts5Tokenizer* tokenizer, void* ctx, int, const char* text, int bytes,
             int (*token)(void*, int, const char*, int, int, int)) {
  auto& w = *reinterpret_cast<Words*>(tokenizer);
  w.text.clear();
  w.bytes.clear();
  // Bytes that are no UTF-8 are each a character no word holds.
  int32_t i = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  while (i < bytes) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(in, i, bytes, c);
    if (c < 0) c = 0xfffd;
    if (U_IS_BMP(c)) {
      w.text.push_back(static_cast<char16_t>(c));
      w.bytes.push_back(at);
    } else {
      w.text.push_back(static_cast<char16_t>(U16_LEAD(c)));
      w.text.push_back(static_cast<char16_t>(U16_TRAIL(c)));
      w.bytes.push_back(at);
      w.bytes.push_back(at);
    }
  }
  w.bytes.push_back(bytes);
  UErrorCode status = U_ZERO_ERROR;
  ubrk_setText(w.words, w.text.data(), static_cast<int32_t>(w.text.size()), &status);
  if (U_FAILURE(status)) return SQLITE_ERROR;
  int32_t start = ubrk_first(w.words);
  for (int32_t end = ubrk_next(w.words); end != UBRK_DONE; start = end, end = ubrk_next(w.words)) {
    // Spaces and punctuation between words.
    if (ubrk_getRuleStatus(w.words) < UBRK_WORD_NONE_LIMIT) continue;
    if (int rc = Segment(w, ctx, token, start, end); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int Create(void*, const char**, int, Fts5Tokenizer** out) {
  auto w = std::make_unique<Words>();
  UErrorCode status = U_ZERO_ERROR;
  w->words = ubrk_open(UBRK_WORD, "", nullptr, 0, &status);
  w->fold = unorm2_getNFKCCasefoldInstance(&status);
  w->nfd = unorm2_getNFDInstance(&status);
  w->nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status) || w->words == nullptr) return SQLITE_ERROR;
  *out = reinterpret_cast<Fts5Tokenizer*>(w.release());
  return SQLITE_OK;
}

void Delete(Fts5Tokenizer* tokenizer) { delete reinterpret_cast<Words*>(tokenizer); }

}  // namespace

int RegisterWordsTokenizer(sqlite3* db) {
  return CreateFts5Tokenizer(db, "words", fts5_tokenizer{Create, Delete, Tokenize});
}

}  // namespace vandrel::util
