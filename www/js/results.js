// The result list: pages loaded as they scroll into view, rendered as a grid of thumbnails or
// as a list of rows. Only the rows in view exist in the page, so a million objects scroll as
// smoothly as a hundred.
import {el, formatDate, formatSize, fileName, hasThumbnail, shownAtOwnSize} from "./util.js";
import {t} from "./i18n.js";
import {icon} from "./icons.js";
import {appendMarked, leadIn} from "./marks.js";

const GRID_CELL = {width: 176, height: 236};
const LIST_ROW = 36;
// A content search shows each object's snippet: cells and rows grow by its lines.
const SNIPPET_HEIGHT = {grid: 48, list: 20};
// Browsers lay out no element taller than about 33 million pixels; a million rows are taller.
// Beyond this height the scroll bar stands for the whole list while small scrolls move 1:1.
const MAX_HEIGHT = 8000000;

// Field letters of the settings displayGrid and displayList, in the order they are written.
export const FIELDS = {
  a: {key: "fieldPreview", render: (o) => preview(o)},
  N: {key: "fieldName", order: "filename", render: (o) => o.type === "url" ? o.url : fileName(o)},
  E: {key: "fieldExtension", order: "type", render: (o) => o.extension},
  S: {key: "fieldSize", order: "size", render: (o) => o.type === "file" ? formatSize(o.size) : ""},
  C: {key: "fieldCreationDate", order: "creationDate", render: (o) => formatDate(o.creationDate)},
  D: {key: "fieldChangeDate", order: "changeDate", render: (o) => formatDate(o.changeDate)},
  t: {key: "fieldTags", order: "tagCount", render: (o, app) => tagChips(o, app)},
  u: {key: "fieldUrl", render: (o) => o.url},
};

// A picture's thumbnail; for other files a sheet with their extension, for links a link.
function preview(object) {
  if (object.type === "url") return el("span", {class: "link-icon"}, icon("link", 36));
  const tile = () => el("span", {class: "file-tile", "aria-hidden": "true", text: object.extension.slice(0, 5)});
  if (!hasThumbnail(object)) return tile();
  const thumb = `/thumbs/${object.id}.${object.extension}`;
  const own = shownAtOwnSize(object);
  const img = el("img", {class: own ? "preview own-size" : "preview", src: own ? `/file/${object.id}?v=${object.changeDate}` : thumb,
                         alt: "", loading: "lazy", decoding: "async", draggable: "false"});
  img.addEventListener("error", () => {
    if (img.classList.contains("own-size")) {
      img.classList.remove("own-size");
      img.src = thumb;
    } else {
      img.replaceWith(tile());
    }
  });
  return img;
}

// The text around the best match of a content search, its matched words marked. A cell shows
// a few lines of it and a row one: the text before the first match is cut to a few words, so
// that the match is at their start.
function snippet(object) {
  const node = el("span", {class: "snippet"});
  if (object.snippet && typeof object.snippet.text === "string") {
    const {text, ranges} = leadIn(object.snippet.text, object.snippet.matches);
    appendMarked(document, node, text, ranges);
  }
  return node;
}

// Why a file could not be read, in words; the recorded messages on hover.
function failureNote(object) {
  const {preview, text, previewMessage, textMessage} = object.failure;
  const words = (reason) => t(`failureReason_${reason}`);
  const said = preview && text && preview !== text
    ? `${t("failureText", {reason: words(text)})} · ${t("failurePreview", {reason: words(preview)})}`
    : words(text || preview || "other");
  return el("span", {class: "snippet failure-note", text: said,
                     title: [textMessage, previewMessage].filter(Boolean).join("\n")});
}

// At most this many chips are drawn; a cell's rows show fewer (fitTags), a list's row as many as fit.
const MINI_TAGS = 8;

// The first tags as chips, the others counted in a last one, "+N"; all of them on hover.
function tagChips(object, app, shown = MINI_TAGS) {
  const names = object.tagIds.map((id) => app.tagName(id));
  if (names.length > shown) shown--;
  const box = el("span", {class: "mini-tags", title: names.join(", ")},
                 names.slice(0, shown).map((name) => el("span", {class: "mini-tag", text: name})),
                 shown < names.length ? el("span", {class: "mini-tag more", text: `+${names.length - shown}`}) : null);
  box.tagged = object;
  return box;
}

// A cell's chips keep their names whole, wrapping onto its rows of tags: as many are drawn as
// fit there. Only a name wider than the whole cell ends with an ellipsis.
function fitTags(box, app) {
  const object = box.tagged;
  let shown = Math.min(MINI_TAGS, object.tagIds.length);
  box.replaceChildren(...tagChips(object, app, shown).childNodes);
  while (box.scrollHeight > box.clientHeight + 1 && shown > 1) {
    box.replaceChildren(...tagChips(object, app, --shown).childNodes);
  }
}

export class Results {
  constructor(app, container, spacer) {
    this.app = app;
    this.container = container;
    this.spacer = spacer;
    this.mode = "grid";
    this.snippets = false;  // whether each object shows the text its content search matched
    this.held = false;      // whether what is shown stays, dimmed, until the contents are searched
    this.reset();
    this.rendered = new Map();  // index -> element
    this.virtual = 0;           // scroll position within the full height of the list
    this.lastScrollTop = 0;
    this.shift = 0;             // scrollTop - virtual: where the list's top is drawn
    this.container.addEventListener("scroll", () => this.render(), {passive: true});
    new ResizeObserver(() => this.render(true)).observe(container);
  }

  // Forgets every loaded page: a new filter, order or store.
  reset() {
    this.generation = (this.generation || 0) + 1;
    this.forgetPages();
  }

  forgetPages() {
    this.pinned = [];
    this.pages = new Map();   // page number -> objects (without pinned ones)
    this.loading = new Map();  // page number -> its request
    this.total = 0;           // pinned plus matching
    this.regularTotal = 0;
    this.tagsAvailable = [];
  }

  get pageSize() {
    return this.app.settings.limit > 0 ? Math.min(this.app.settings.limit, 1000) : 100;
  }

  // Loads the first page: the pinned objects, the count and the tags of the results; false when
  // a later load took its place. With `keep` the nodes on screen stay until their places are
  // known again, and only those whose object changed are drawn anew.
  async load({keep = false} = {}) {
    const shown = {pinned: this.pinned, pages: this.pages, total: this.total,
                   regularTotal: this.regularTotal, tagsAvailable: this.tagsAvailable};
    // Kept, the pages loaded so far serve the screen until the answer replaces them, so that
    // the list never shrinks meanwhile and the scroll position stays. Held, they wait for the
    // contents' answer (drawn again: a change of search clears the nodes).
    if (keep || this.held) this.generation++;
    else this.reset();
    if (this.held) this.render(true);
    const generation = this.generation;
    let answer = await this.app.retrieve(0, this.pageSize);
    if (generation !== this.generation) return false;
    // Pinned objects come with every answer: only the others tell whether the search found any.
    const found = (a) => a.objects.some((o) => !this.app.pinnedForQuery().includes(o.id));
    while (!found(answer) && this.app.searchAsTyped()) {
      answer = await this.app.retrieve(0, this.pageSize);
      if (generation !== this.generation) return false;
    }
    // No name matched, but the contents are still to be searched: what was shown stays, dimmed,
    // until their answer, rather than a moment of "No results".
    if (!found(answer) && this.app.typeAhead.awaitsContent()) {
      Object.assign(this, shown);
      this.hold(true);
      this.render(true);
      return true;
    }
    this.hold(false);
    this.forgetPages();
    const pinnedIds = new Set(this.app.pinnedForQuery());
    let p = 0;
    while (p < answer.objects.length && pinnedIds.has(answer.objects[p].id)) p++;
    this.pinned = answer.objects.slice(0, p);
    const regular = answer.objects.slice(p);
    this.pages.set(0, regular);
    this.regularTotal = regular.length < this.pageSize ? regular.length : answer.objectCount;
    this.total = this.pinned.length + this.regularTotal;
    this.tagsAvailable = answer.tagsAvailable;
    // The view of files that could not be read says why in the snippet's place.
    this.setSnippets(Boolean(this.app.filters.content) || this.app.view === "failed");
    if (!keep) this.clearRendered();
    this.render(true);
    return true;
  }

  hold(held) {
    this.held = held;
    this.container.classList.toggle("held", held);
  }

  loadPage(page) {
    // The pages held belong to the search before: the current one would fill them wrongly.
    if (this.pages.has(page) || this.held) return Promise.resolve();
    if (!this.loading.has(page)) this.loading.set(page, this.fetchPage(page));
    return this.loading.get(page);
  }

  async fetchPage(page) {
    const generation = this.generation, loading = this.loading;
    try {
      const answer = await this.app.retrieve(page * this.pageSize, this.pageSize);
      if (generation !== this.generation) return;
      const pinnedIds = new Set(this.app.pinnedForQuery());
      this.pages.set(page, answer.objects.filter((o, i) => !(i < this.pinned.length && pinnedIds.has(o.id))));
      this.render(true);
    } catch (error) {
      this.app.fail(error);
    } finally {
      loading.delete(page);
    }
  }

  // The object at a position, its page loaded first where needed; undefined past the end.
  async fetch(index) {
    if (index < 0 || index >= this.total) return undefined;
    const generation = this.generation;
    if (!this.at(index)) await this.loadPage(Math.floor((index - this.pinned.length) / this.pageSize));
    return generation === this.generation ? this.at(index) : undefined;
  }

  // The object at a position, or undefined while its page loads.
  at(index) {
    if (index < this.pinned.length) return this.pinned[index];
    const regular = index - this.pinned.length;
    const page = this.pages.get(Math.floor(regular / this.pageSize));
    return page ? page[regular % this.pageSize] : undefined;
  }

  indexOf(id) {
    for (let i = 0; i < this.total; i++) {
      const o = this.at(i);
      if (o && o.id === id) return i;
    }
    return -1;
  }

  loadedObjects() {
    const all = [...this.pinned];
    for (const page of this.pages.values()) all.push(...page);
    return all;
  }

  // Snippets change the size of every cell: the nodes drawn without them go.
  setSnippets(shown) {
    if (shown === this.snippets) return;
    this.snippets = shown;
    this.container.classList.toggle("with-snippets", shown);
    this.clearRendered();
  }

  setMode(mode) {
    this.mode = mode;
    this.container.classList.toggle("list-mode", mode === "list");
    this.clearRendered();
    this.render(true);
  }

  clearRendered() {
    for (const node of this.rendered.values()) node.remove();
    this.rendered.clear();
    this.header?.remove();
    this.header = null;
  }

  geometry() {
    const width = this.container.clientWidth;
    const more = this.snippets ? SNIPPET_HEIGHT[this.mode] : 0;
    if (this.mode === "grid") {
      const columns = Math.max(1, Math.floor(width / GRID_CELL.width));
      return {columns, rowHeight: GRID_CELL.height + more, cellWidth: Math.floor(width / columns), top: 0};
    }
    return {columns: 1, rowHeight: LIST_ROW + more, cellWidth: width, top: LIST_ROW};
  }

  // Follows scrollTop into the full list: small steps move 1:1, a jump (the scroll bar) maps
  // proportionally, and the ends stay the ends.
  track(full, height) {
    const top = this.container.scrollTop, view = this.container.clientHeight;
    const delta = top - this.lastScrollTop;
    this.lastScrollTop = top;
    const maxScroll = Math.max(1, height - view), maxVirtual = Math.max(0, full - view);
    if (full <= height) this.virtual = top;
    else if (top <= 0) this.virtual = 0;
    else if (top >= maxScroll - 1) this.virtual = maxVirtual;
    else if (Math.abs(delta) > view) this.virtual = (top / maxScroll) * maxVirtual;
    else this.virtual = Math.min(maxVirtual, Math.max(0, this.virtual + delta));
  }

  // Renders the rows in view (and a few around them), loading pages they need.
  render(force = false) {
    const g = this.geometry();
    const rows = Math.ceil(this.total / g.columns);
    const full = g.top + rows * g.rowHeight;
    const height = Math.min(full, MAX_HEIGHT);
    this.spacer.style.height = `${height}px`;
    this.full = full;
    this.height = height;
    this.track(full, height);
    const shift = this.container.scrollTop - this.virtual;
    if (shift !== this.shift) {
      this.shift = shift;
      for (const [index, node] of this.rendered) this.place(node, index, g);
    }
    if (this.mode === "list") this.renderHeader();
    const first = Math.max(0, Math.floor((this.virtual - g.top) / g.rowHeight) - 2);
    const last = Math.min(rows, Math.ceil((this.virtual + this.container.clientHeight) / g.rowHeight) + 2);
    const wanted = new Set();
    for (let row = first; row < last; row++) {
      for (let col = 0; col < g.columns; col++) {
        const index = row * g.columns + col;
        if (index >= this.total) break;
        wanted.add(index);
      }
    }
    for (const [index, node] of this.rendered) {
      if (!wanted.has(index)) {
        node.remove();
        this.rendered.delete(index);
      }
    }
    // A node stays while its object is unchanged, or while the page that tells is on its way;
    // redrawing every cell as each page arrives would make the grid flicker.
    for (const index of wanted) {
      const object = this.at(index);
      if (!object) this.loadPage(Math.floor((index - this.pinned.length) / this.pageSize));
      const old = this.rendered.get(index);
      if (old && (!force || !object || old.drawnFrom === this.signature(object))) {
        if (force) {
          this.place(old, index, g);
          if (this.mode === "grid") this.size(old, g);
        }
        continue;
      }
      const node = this.mode === "grid" ? this.cell(object, index) : this.row(object, index);
      node.drawnFrom = object ? this.signature(object) : null;
      this.place(node, index, g);
      if (old) old.replaceWith(node);
      else this.container.append(node);
      this.rendered.set(index, node);
      if (this.mode === "grid") this.size(node, g);
    }
    if (force) this.markSelection();
  }

  // What a node shows of its object: the same text means the same node.
  signature(object) {
    return `${this.app.isPinned(object.id)}${JSON.stringify(object)}`;
  }

  // A cell's width; its tags are fitted to it again when it changed.
  size(node, g) {
    const width = `${g.cellWidth - 8}px`;
    if (node.style.width === width) return;
    node.style.width = width;
    const tags = node.querySelector(".mini-tags");
    if (tags) fitTags(tags, this.app);
  }

  place(node, index, g) {
    const row = Math.floor(index / g.columns), col = index % g.columns;
    node.style.transform = `translate(${col * g.cellWidth}px, ${this.shift + g.top + row * g.rowHeight}px)`;
  }

  item(object, index, className, children) {
    const selected = object && this.app.selection.has(object.id);
    const pinned = object && this.app.isPinned(object.id);
    // In the view of files stored twice, neighbouring groups of copies alternate in shade.
    const group = object?.contentGroup ? (object.contentGroup % 2 ? " group-odd" : " group-even") : "";
    const node = el("div", {
      class: `${className}${selected ? " selected" : ""}${object ? "" : " loading"}${object?.trashed ? " trashed" : ""}${group}`,
      role: "option", "aria-selected": selected ? "true" : "false", id: `item-${index}`,
      dataset: {index}, title: object ? (object.type === "url" ? object.url : fileName(object)) : "",
    }, children);
    if (pinned) node.append(el("span", {class: "pin-mark", role: "img", "aria-label": t("pinned")}, icon("pin", 14)));
    if (object && index === this.app.focusIndex) node.classList.add("focused");
    return node;
  }

  // A grid cell: the preview, the name (or a link's address), the other short fields in one
  // line in the order written, and the tags.
  cell(object, index) {
    if (!object) return this.item(null, index, "cell", [el("div", {class: "thumb"})]);
    const fields = this.app.settings.displayGrid ?? "aN";
    const has = (letter) => fields.includes(letter);
    const title = object.type === "url" ? (has("N") || has("u") ? object.url : "") : (has("N") ? fileName(object) : "");
    const meta = [...fields].filter((l) => "ESCD".includes(l)).map((l) => FIELDS[l].render(object, this.app))
      .filter((value) => value !== "");
    return this.item(object, index, "cell", [
      has("a") ? el("div", {class: "thumb"}, preview(object)) : null,
      title ? el("div", {class: "cell-title", text: title}) : null,
      this.snippets ? (object.failure ? failureNote(object) : snippet(object)) : null,
      meta.length ? el("div", {class: "cell-meta", text: meta.join(" · ")}) : null,
      has("t") && object.tagIds.length ? tagChips(object, this.app) : null,
    ]);
  }

  row(object, index) {
    const fields = this.listFields();
    const cells = fields.map((letter) =>
      el("span", {class: `col col-${letter}`}, object ? FIELDS[letter].render(object, this.app) : "",
         object && letter === "N" && this.snippets ? (object.failure ? failureNote(object) : snippet(object)) : null));
    return this.item(object, index, "row", cells);
  }

  listFields() {
    return [...(this.app.settings.displayList || "aNESC")].filter((l) => FIELDS[l]);
  }

  renderHeader() {
    if (this.header) return;
    const filters = this.app.filters;
    this.header = el("div", {class: "row header", role: "presentation"}, this.listFields().map((letter) => {
      const field = FIELDS[letter];
      const label = t(field.key);
      if (!field.order) return el("span", {class: `col col-${letter}`, text: letter === "a" ? "" : label});
      const active = this.app.currentOrder() === field.order;
      return el("button", {
        class: `col col-${letter} sort${active ? " active" : ""}`,
        "aria-sort": active ? (filters.orderDir === "asc" ? "ascending" : "descending") : undefined,
        onclick: () => this.app.setOrder(field.order, active && filters.orderDir === "desc" ? "asc" : "desc"),
      }, label, active ? (filters.orderDir === "asc" ? " ↑" : " ↓") : "");
    }));
    this.container.prepend(this.header);
  }

  // Marks the selection on the rows in view. The nodes stay, so a double click still lands on
  // the node its first click selected.
  markSelection() {
    for (const [index, node] of this.rendered) {
      const object = this.at(index);
      const selected = Boolean(object && this.app.selection.has(object.id));
      node.classList.toggle("selected", selected);
      node.setAttribute("aria-selected", String(selected));
      node.classList.toggle("focused", Boolean(object) && index === this.app.focusIndex);
    }
  }

  scrollToIndex(index) {
    const g = this.geometry();
    const top = g.top + Math.floor(index / g.columns) * g.rowHeight;
    const view = this.container.clientHeight;
    let target = this.virtual;
    if (top < this.virtual + g.top) target = top - g.top;
    else if (top + g.rowHeight > this.virtual + view) target = top + g.rowHeight - view;
    if (target === this.virtual) return;
    const delta = target - this.virtual;
    // A short way scrolls 1:1; a long one goes where the scroll bar stands for it.
    if (Math.abs(delta) <= view || this.full <= this.height) this.container.scrollTop += delta;
    else this.container.scrollTop = (target / Math.max(1, this.full - view)) * (this.height - view);
  }

  columns() {
    return this.geometry().columns;
  }
}
