// The FTS5 tokenizer "words": words as people type them, in any script.
#pragma once

struct sqlite3;

namespace vandrel::util {

// Registers the tokenizer "words" on db. A word is a run of letters, digits and marks; a run in
// Thai, Lao, Khmer or Myanmar, written without spaces, is split at ICU's word boundaries; each
// Chinese character and kana is a word of its own, so that any run of them is found as a phrase
// whatever a dictionary would cut. Words are folded as NFKC with full case folding (ß is ss, ﬁ is
// fi) and lose the marks on Latin letters. Returns an SQLite result code.
int RegisterWordsTokenizer(sqlite3* db);

}  // namespace vandrel::util
