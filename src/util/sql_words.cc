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

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// One per FTS5 table of a connection, which uses it from one thread at a time.
struct Words {
  UBreakIterator* words = nullptr;
  const UNormalizer2* fold = nullptr;  // NFKC with full case folding
  const UNormalizer2* nfd = nullptr;
  const UNormalizer2* nfc = nullptr;
  std::u16string run;
  std::vector<int> bytes;  // the byte offset of each UTF-16 unit of run, and of its end
  std::u16string word, folded, decomposed, bare;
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
  if (c < 0x2e80) return false;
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

// Scripts written without spaces whose words ICU's dictionaries find (Thai, Lao, Khmer, Myanmar).
bool NeedsDictionary(UChar32 c) {
  return c >= 0x0e00 && u_getIntPropertyValue(c, UCHAR_LINE_BREAK) == U_LB_COMPLEX_CONTEXT;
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

// The folded form of w.word into w.out; empty when nothing of it is left.
void FoldWord(Words& w) {
  w.out.clear();
  if (!Normalize(w.fold, w.word, w.folded) || !Normalize(w.nfd, w.folded, w.decomposed)) return;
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

// Hands text[from, to) to FTS5 as one word, folded.
int Emit(Words& w, void* ctx, TokenFn token, const char* text, int from, int to) {
  bool ascii = true;
  for (int i = from; i < to && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
  if (ascii) {
    // Most words of most texts: their fold is their lower case.
    w.out.assign(text + from, text + to);
    for (char& c : w.out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    w.word.clear();
    for (int i = from; i < to;) {
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t*>(text), i, to, c);
      if (c < 0) c = 0xfffd;
      if (U_IS_BMP(c)) {
        w.word.push_back(static_cast<char16_t>(c));
      } else {
        w.word.push_back(static_cast<char16_t>(U16_LEAD(c)));
        w.word.push_back(static_cast<char16_t>(U16_TRAIL(c)));
      }
    }
    FoldWord(w);
  }
  if (w.out.empty()) return SQLITE_OK;
  return token(ctx, 0, w.out.data(), static_cast<int>(w.out.size()), from, to);
}

// The words of text[from, to), a run without spaces in a script that needs a dictionary.
int Dictionary(Words& w, void* ctx, TokenFn token, const char* text, int from, int to) {
  w.run.clear();
  w.bytes.clear();
  for (int i = from; i < to;) {
    int at = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text), i, to, c);
    if (c < 0) c = 0xfffd;
    if (U_IS_BMP(c)) {
      w.run.push_back(static_cast<char16_t>(c));
      w.bytes.push_back(at);
    } else {
      w.run.push_back(static_cast<char16_t>(U16_LEAD(c)));
      w.run.push_back(static_cast<char16_t>(U16_TRAIL(c)));
      w.bytes.push_back(at);
      w.bytes.push_back(at);
    }
  }
  w.bytes.push_back(to);
  UErrorCode status = U_ZERO_ERROR;
  ubrk_setText(w.words, w.run.data(), static_cast<int32_t>(w.run.size()), &status);
  if (U_FAILURE(status)) return SQLITE_ERROR;
  int32_t start = ubrk_first(w.words);
  for (int32_t end = ubrk_next(w.words); end != UBRK_DONE; start = end, end = ubrk_next(w.words)) {
    int rc = Emit(w, ctx, token, text, w.bytes[static_cast<size_t>(start)],
                  w.bytes[static_cast<size_t>(end)]);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int Tokenize(Fts5Tokenizer* tokenizer, void* ctx, int, const char* text, int bytes, TokenFn token) {
  auto& w = *reinterpret_cast<Words*>(tokenizer);
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  int i = 0;
  while (i < bytes) {
    int from = i;
    UChar32 c;
    U8_NEXT(in, i, bytes, c);
    // Bytes that are no UTF-8 are each a character no word holds.
    if (c < 0 || !IsWordCharacter(c)) continue;
    bool alone = StandsAlone(c), dictionary = NeedsDictionary(c);
    // A word goes on up to the next character that is no letter, digit or mark, or that stands
    // alone; a character that stands alone keeps the marks after it.
    while (i < bytes) {
      int next = i;
      UChar32 d;
      U8_NEXT(in, next, bytes, d);
      if (d < 0 || !IsWordCharacter(d) || (!IsMark(d) && (alone || StandsAlone(d)))) break;
      dictionary = dictionary || NeedsDictionary(d);
      i = next;
    }
    int rc =
        dictionary ? Dictionary(w, ctx, token, text, from, i) : Emit(w, ctx, token, text, from, i);
    if (rc != SQLITE_OK) return rc;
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
