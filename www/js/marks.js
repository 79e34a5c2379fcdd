// Marked words in plain text: the snippets of a content search and a text file in the full view.
// Positions are JavaScript string indices (UTF-16 code units). Marks are built as nodes, never as
// markup, so text that looks like markup stays text. No imports: the page's tests load it alone.

// The text cut into ordered pieces [[text, marked], …] at the ranges [[start, length], …]. Ranges
// past the text are cut to it; empty, malformed and overlapping ones are dropped.
export function markedParts(text, ranges) {
  const spans = (Array.isArray(ranges) ? ranges : [])
    .filter((r) => Array.isArray(r) && Number.isInteger(r[0]) && Number.isInteger(r[1]))
    .map(([start, length]) => [Math.max(0, start), Math.min(text.length, start + length)])
    .filter(([start, end]) => end > start)
    .sort((a, b) => a[0] - b[0]);
  const parts = [];
  let at = 0;
  for (const [start, end] of spans) {
    if (start < at) continue;
    if (start > at) parts.push([text.slice(at, start), false]);
    parts.push([text.slice(start, end), true]);
    at = end;
  }
  if (at < text.length) parts.push([text.slice(at), false]);
  return parts;
}

const ELLIPSIS = "…";

// The text with what comes before its first range cut to the last `words` words, and at most
// `chars` code units (scripts without spaces), behind an ellipsis; the ranges moved with it.
// A box of a few lines then shows the first match near its top. Returns {text, ranges}.
export function leadIn(text, ranges, {words = 3, chars = 30} = {}) {
  const parts = markedParts(text, ranges);
  const first = parts.findIndex(([, marked]) => marked);
  if (first < 0) return {text, ranges};
  const start = parts.slice(0, first).reduce((n, [piece]) => n + piece.length, 0);
  const space = (i) => /\s/.test(text[i]);
  let cut = start;
  for (let n = 0; n < words && cut > 0; n++) {
    while (cut > 0 && space(cut - 1)) cut--;
    while (cut > 0 && !space(cut - 1)) cut--;
  }
  if (start - cut > chars) {
    cut = start - chars;
    if (/[\uDC00-\uDFFF]/.test(text[cut])) cut++;  // never half of a surrogate pair
  }
  // What is left out must be more than the ellipsis the server began with.
  const dropped = text.slice(0, cut).replace(ELLIPSIS, "").trim();
  if (dropped === "") return {text, ranges};
  const shift = ELLIPSIS.length - cut;
  return {text: ELLIPSIS + text.slice(cut),
          ranges: ranges.filter((r) => Array.isArray(r) && r[0] >= cut).map(([s, length]) => [s + shift, length])};
}

// Appends the text to node, its ranges wrapped in <mark>; returns node.
export function appendMarked(doc, node, text, ranges) {
  for (const [piece, marked] of markedParts(text, ranges)) {
    if (marked) {
      const mark = doc.createElement("mark");
      mark.textContent = piece;
      node.append(mark);
    } else {
      node.append(doc.createTextNode(piece));
    }
  }
  return node;
}

const WORD = /[\p{L}\p{N}]/u;
const WORDS = /[\p{L}\p{N}]+/gu;

// Compared as the index compares: without case and diacritics.
export function fold(text) {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

// The words a content query looks for, folded, as [{word, prefix}]: the words of phrases too,
// not those excluded with a leading "-". Everything else is a separator, as in the index.
export function queryTerms(query) {
  const terms = [];
  const add = (text, prefix) => {
    const words = fold(text).match(WORDS) || [];
    words.forEach((word, i) => terms.push({word, prefix: prefix && i === words.length - 1}));
  };
  for (const [, phrase, token] of String(query).matchAll(/"([^"]*)"?|([^\s"]+)/g)) {
    if (phrase !== undefined) add(phrase, false);
    else if (!/^-[\p{L}\p{N}]/u.test(token)) add(token, token.endsWith("*"));
  }
  return terms;
}

// Where the terms occur in text, as ranges [[start, length], …] in order: whole words, and
// words that begin with a prefix. At most `limit` of them.
export function findTerms(text, terms, limit = 2000) {
  if (terms.length === 0 || text.length === 0) return [];
  // The folded text, with the position in text each of its code units came from.
  let folded = "";
  const from = [], to = [];
  for (let i = 0; i < text.length;) {
    const cp = String.fromCodePoint(text.codePointAt(i));
    const f = fold(cp);
    for (let k = 0; k < f.length; k++) {
      from.push(i);
      to.push(i + cp.length);
    }
    folded += f;
    i += cp.length;
  }
  const ranges = [];
  for (const {word, prefix} of terms) {
    for (let at = folded.indexOf(word); at >= 0 && ranges.length < limit; at = folded.indexOf(word, at + 1)) {
      let end = at + word.length;
      if (at > 0 && WORD.test(folded[at - 1])) continue;
      if (!prefix && end < folded.length && WORD.test(folded[end])) continue;
      // A prefix marks the whole word it begins.
      while (prefix && end < folded.length && WORD.test(folded[end])) end++;
      ranges.push([from[at], to[end - 1] - from[at]]);
    }
  }
  return ranges.sort((a, b) => a[0] - b[0] || b[1] - a[1]);
}
