// The search field: names while the person types, contents once they pause. No imports: the
// page's tests load it alone.

export const NAME_DELAY = 250;
export const CONTENT_DELAY = 700;

// Text worth a content search holds a word of two letters or digits at least.
function hasWord(text) {
  return /[\p{L}\p{N}]{2}/u.test(text);
}

// The content query for typed text. A last word with no blank after it may still be being
// typed, so it also finds the words it begins; a phrase, an excluded word or a prefix already
// written stays as it is.
export function contentQuery(text) {
  const query = text.trim();
  if (text !== text.trimEnd() || (query.split('"').length - 1) % 2 === 1) return query;
  const last = /(?:^|\s)([^\s"]+)$/u.exec(query);
  if (!last || last[1].startsWith("-") || !/[\p{L}\p{N}]{2}$/u.test(last[1])) return query;
  return `${query}*`;
}

export class TypeAhead {
  // changed() is called when the query changes. The options are for tests: timers of their own.
  constructor(changed, options = {}) {
    this.changed = changed;
    this.nameDelay = options.nameDelay ?? NAME_DELAY;
    this.contentDelay = options.contentDelay ?? CONTENT_DELAY;
    this.later = options.setTimeout ?? ((f, ms) => setTimeout(f, ms));
    this.cancel = options.clearTimeout ?? ((id) => clearTimeout(id));
    this.timers = [];
    this.text = "";        // what the query is made of
    this.content = false;  // whether it searches contents (else names)
    this.contentNext = false;  // whether a content search of the text follows once typing pauses
    this.searched = "";    // the last text whose contents were searched
  }

  // The filters of the query: the name typed, or the contents (whose index holds the names as
  // words) with the names that hold the text as typed, so that what the name found stays found.
  query() {
    return this.content ? {filename: "", content: contentQuery(this.text), alsoFilename: this.text}
                        : {filename: this.text, content: "", alsoFilename: ""};
  }

  // The field changed: its names a moment later, its contents once the typing pauses.
  input(text) {
    this.stop();
    // Typed and taken back: the results shown are still the ones asked for.
    if (text === this.text && this.content) return;
    // An emptied field is no search, at once: there is nothing to wait for.
    if (text === "") {
      this.set("", false);
      return;
    }
    this.timers.push(this.later(() => this.set(text, false), this.nameDelay));
    if (hasWord(text)) {
      this.timers.push(this.later(() => this.set(text, true), this.contentDelay));
      this.contentNext = true;
    }
  }

  // Whether the results of the name are to be followed by those of the contents: until then,
  // names that found nothing do not mean that nothing matches.
  awaitsContent() {
    return this.contentNext;
  }

  // Whether the contents were searched for the text now asked for (also when that found
  // nothing and the name was searched after it).
  contentSearched() {
    return this.text !== "" && this.searched === this.text && !this.contentNext;
  }

  // Enter: the contents at once.
  submit(text) {
    this.stop();
    this.set(text, hasWord(text));
  }

  // A content search that found nothing gives way to the name; false when it was the name.
  fallBack() {
    if (!this.content) return false;
    this.content = false;
    return true;
  }

  // A search taken up again as it was (from the address), without telling.
  restore(text, content) {
    this.stop();
    this.text = text;
    this.content = content && hasWord(text);
  }

  // Back to no search, without telling (the caller reloads anyway).
  reset() {
    this.stop();
    this.text = "";
    this.content = false;
    this.searched = "";
  }

  stop() {
    for (const timer of this.timers) this.cancel(timer);
    this.timers = [];
    this.contentNext = false;
  }

  set(text, content) {
    if (content) {
      this.contentNext = false;
      this.searched = text;
    }
    if (text === this.text && content === this.content) return;
    this.text = text;
    this.content = content;
    this.changed();
  }
}
