// The full view: one object at a time over the page, shown as the browser can show it, moving
// through the current results in their order (pages load as they are reached). Stored files
// come from "/file/<id>", which sends anything that could run script as plain text; text is
// put into the page as text, never as markup. A file whose text was read for the content search
// also has a Text tab: that text from "/text/<id>" (UTF-8 whatever the file's own character
// set), with the words searched for marked.
import {el, $, fileName, formatDate, formatSize, viewKind} from "./util.js";
import {t} from "./i18n.js";
import {appendMarked, findTerms, queryTerms} from "./marks.js";

const TEXT_LIMIT = 1024 * 1024;  // a text file shows its first MiB
const ZOOM_STEPS = [0.1, 0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8];

// Kinds of view that show less than the text read from the file: the text comes first.
const TEXT_FIRST = new Set(["text", "other", "details"]);

// The kind of view for a type the server sends a stored file as.
function kindOfType(type) {
  const mime = type.split(";")[0].trim().toLowerCase();
  if (mime === "text/plain") return "text";
  if (mime === "application/pdf") return "pdf";
  if (mime === "image/heic" || mime === "image/heif" || mime === "image/tiff") return "rendered";
  for (const kind of ["image", "video", "audio"]) {
    if (mime.startsWith(`${kind}/`)) return kind === "image" ? "picture" : kind;
  }
  return "details";
}

// A file's bytes as text before its text is read for the search: UTF-8 (a character the
// first MiB cuts off is left out), else the Western character set most older text is in.
function decodeText(bytes) {
  try {
    return new TextDecoder("utf-8", {fatal: true}).decode(bytes, {stream: true});
  } catch {
    return new TextDecoder("windows-1252").decode(bytes);
  }
}

export class Viewer {
  constructor(app) {
    this.app = app;
    this.node = $("#viewer");
    this.stage = $("#viewer-stage");
    this.index = -1;
    this.object = null;
    this.zoom = 0;  // 0: fitted to the window; else the scale of the picture's own size
    $("#viewer-close").addEventListener("click", () => this.close());
    $("#viewer-prev").addEventListener("click", () => this.move(-1));
    $("#viewer-next").addEventListener("click", () => this.move(1));
    $("#viewer-zoom-in").addEventListener("click", () => this.zoomBy(1));
    $("#viewer-zoom-out").addEventListener("click", () => this.zoomBy(-1));
    $("#viewer-fit").addEventListener("click", () => this.setZoom(0));
    $("#viewer-open").addEventListener("click", () => this.object && app.open([this.object]));
    $("#viewer-open-with").addEventListener("click", () => this.object && app.open([this.object], {openWith: true}));
    $("#viewer-tab-file").addEventListener("click", () => this.choose("file"));
    $("#viewer-tab-text").addEventListener("click", () => this.choose("text"));
    $("#viewer-match-prev").addEventListener("click", () => this.moveMatch(-1));
    $("#viewer-match-next").addEventListener("click", () => this.moveMatch(1));
    this.chosen = null;  // the tab the person chose, kept while the view stays open
    this.extracted = null;  // the current object's text: {text, part}, or null
    this.marks = [];
    this.current = -1;
  }

  get isOpen() {
    return !this.node.hidden;
  }

  // Opens the view at a position of the results.
  async open(index) {
    if (!this.isOpen) this.opening();
    this.node.hidden = false;
    await this.show(index);
  }

  // Opens the view on an object that may not be among the results (a copy named in the detail).
  async openObject(object) {
    const index = this.app.results.indexOf(object.id);
    if (index >= 0) return this.open(index);
    if (!this.isOpen) this.opening();
    this.node.hidden = false;
    this.index = -1;
    this.render(object);
  }

  opening() {
    this.returnFocus = document.activeElement;
    this.chosen = null;
  }

  close() {
    if (!this.isOpen) return;
    this.node.hidden = true;
    this.stage.replaceChildren();  // stops a playing video
    this.object = null;
    (this.returnFocus?.isConnected ? this.returnFocus : $("#results")).focus();
  }

  async move(step) {
    if (this.index < 0) return;
    const to = this.index + step;
    if (to < 0 || to >= this.app.results.total) return;
    await this.show(to);
  }

  async show(index) {
    this.index = index;
    const object = await this.app.results.fetch(index);
    if (this.index !== index || !this.isOpen) return;  // moved on or closed meanwhile
    if (!object) {
      this.close();
      return;
    }
    // The selection follows, so the results show where the view stands when it closes.
    this.app.results.scrollToIndex(index);
    this.app.select(index);
    this.render(object);
  }

  render(object) {
    this.object = object;
    // Every object starts fitted; a zoomed picture before it leaves nothing behind.
    this.zoom = 0;
    this.stage.classList.remove("zoomed");
    const total = this.app.results.total;
    $("#viewer-title").textContent = object.type === "file" ? fileName(object) : object.url;
    $("#viewer-position").textContent = this.index >= 0 ? t("viewerPosition", {n: this.index + 1, total}) : "";
    $("#viewer-prev").disabled = this.index <= 0;
    $("#viewer-next").disabled = this.index < 0 || this.index >= total - 1;
    $("#viewer-open-with").hidden = object.type !== "file";
    this.extracted = null;
    this.showTabs(null);
    this.setMarks([]);
    const kind = viewKind(object);
    // A kind that shows less than the text waits for it; the others show the file at once and
    // offer the text once it came.
    // A PDF opens at the page of the first match, which the text knows.
    const waits = this.textFirst(kind) || (kind === "pdf" && queryTerms(this.app.filters.content).length > 0);
    if (waits) {
      this.showZoom(false);
      this.node.dataset.kind = "text";
      this.stage.replaceChildren();
    } else {
      this.present(object, kind);
    }
    this.loadText(object).then((extracted) => {
      if (this.object !== object) return;
      this.extracted = extracted;
      if (extracted && this.textFirst(kind)) this.showExtracted(object);
      else if (waits) this.present(object, kind);
      else this.showTabs("file");
    });
  }

  // Whether the text is shown first for a file of this kind.
  textFirst(kind) {
    return this.chosen ? this.chosen === "text" : TEXT_FIRST.has(kind);
  }

  // The text read from the object's current content, or null where there is none (yet).
  async loadText(object) {
    if (object.type !== "file") return null;
    try {
      const answer = await fetch(`/text/${object.id}?v=${object.changeDate}`);
      if (answer.status !== 200) return null;
      const pages = (answer.headers.get("X-Text-Pages") || "").split(",").filter(Boolean).map(Number);
      return {text: await answer.text(), part: answer.headers.get("X-Text-Cut") === "1", pages};
    } catch {
      return null;
    }
  }

  // The tabs, with the one shown selected; hidden without a text to choose.
  showTabs(shown) {
    this.tab = shown;
    $("#viewer-tabs").hidden = !shown || !this.extracted;
    $("#viewer-tab-file").setAttribute("aria-selected", String(shown === "file"));
    $("#viewer-tab-text").setAttribute("aria-selected", String(shown === "text"));
  }

  choose(tab) {
    const object = this.object;
    if (!object || !this.extracted) return;
    this.chosen = tab;
    if (tab === "text") this.showExtracted(object);
    else this.present(object, viewKind(object));
  }

  // The text read from the file, its paragraphs kept, the words searched for marked.
  showExtracted(object) {
    this.showZoom(false);
    this.stage.classList.remove("zoomed");
    this.node.dataset.kind = "text";
    // Code and plain text keep their columns; documents read in the page's font.
    const prose = viewKind(object) !== "text";
    const pre = el("pre", {class: prose ? "viewer-text prose" : "viewer-text", tabindex: "0"});
    this.stage.replaceChildren(pre);
    if (this.extracted.part) this.stage.append(el("p", {class: "hint", text: t("viewerTextPart")}));
    this.showText(pre, this.extracted.text);
    this.showTabs("text");
  }

  // Shows the object as a kind of content: by its extension first, by what the server says
  // its content is for a name that tells nothing.
  present(object, kind) {
    this.setMarks([]);
    this.showTabs("file");
    this.showZoom(kind === "picture" || kind === "rendered");
    this.node.dataset.kind = kind;
    const src = `/file/${object.id}?v=${object.changeDate}`;
    switch (kind) {
      case "picture": return this.picture(src, `/render/${object.id}?v=${object.changeDate}`);
      case "rendered": return this.picture(`/render/${object.id}?v=${object.changeDate}`, null);
      case "pdf": return this.stage.replaceChildren(el("iframe", {class: "viewer-pdf", src: src + this.pdfSearch(object),
                                                                  title: fileName(object)}));
      case "video": return this.media("video", src);
      case "audio": return this.media("audio", src);
      case "text": return this.text(object, src);
      case "other": return this.byContent(object, src);
      default: return this.details(object);
    }
  }

  // "README", "LICENSE", "notes.1": the type the server serves the content as decides.
  async byContent(object, src) {
    this.stage.replaceChildren();
    let kind = "details";
    try {
      const answer = await fetch(src, {method: "HEAD"});
      if (answer.ok) kind = kindOfType(answer.headers.get("Content-Type") || "");
    } catch {
      // Shown with its details, as any file the page cannot show.
    }
    if (this.object !== object) return;
    this.present(object, kind);
  }

  // A picture fitted to the window; one the browser cannot read is asked of the server as a
  // rendering, and failing that its details are shown.
  picture(src, fallback) {
    const img = el("img", {class: "viewer-picture", src, alt: fileName(this.object), draggable: "false"});
    const object = this.object;
    img.addEventListener("error", () => {
      if (this.object !== object) return;
      if (fallback) this.picture(fallback, null);
      else this.details(object);
    });
    img.addEventListener("load", () => this.applyZoom());
    img.addEventListener("click", () => this.setZoom(this.zoom === 0 ? 1 : 0));
    this.stage.replaceChildren(img);
  }

  media(tag, src) {
    const object = this.object;
    const player = el(tag, {class: `viewer-${tag}`, src, controls: true, preload: "metadata"});
    player.addEventListener("error", () => this.object === object && this.details(object));
    this.stage.replaceChildren(player);
  }

  async text(object, src) {
    const pre = el("pre", {class: "viewer-text"});
    this.stage.replaceChildren(pre);
    try {
      const answer = await fetch(src, {headers: {Range: `bytes=0-${TEXT_LIMIT - 1}`}});
      if (!answer.ok) throw new Error(String(answer.status));
      const text = decodeText(await answer.arrayBuffer());
      if (this.object !== object) return;
      this.showText(pre, text);
      const whole = Number((answer.headers.get("Content-Range") || "").split("/")[1] || 0);
      if (whole > TEXT_LIMIT) this.stage.append(el("p", {class: "hint", text: t("viewerTextCut")}));
    } catch {
      if (this.object === object) this.details(object);
    }
  }

  // The text, with the words of a content search marked and the first of them in view.
  showText(pre, text) {
    const terms = queryTerms(this.app.filters.content);
    const ranges = findTerms(text, terms);
    if (ranges.length === 0) {
      pre.textContent = text;
      this.setMarks([], terms.length > 0);
      return;
    }
    appendMarked(document, pre, text, ranges);
    this.setMarks([...pre.querySelectorAll("mark")], true);
  }

  // The marks to move through, the first one current; `searched`: a search is on, so the count
  // shows even when nothing matched.
  setMarks(marks, searched = false) {
    this.marks = marks;
    this.current = -1;
    $("#viewer-matches").hidden = !searched;
    $("#viewer-match-prev").disabled = $("#viewer-match-next").disabled = marks.length < 2;
    if (marks.length) this.moveMatch(1);
    else $("#viewer-match-count").textContent = t("viewerNoMatch");
  }

  // The next or previous mark becomes current, round the end, and comes into view.
  moveMatch(step) {
    if (this.marks.length === 0) return;
    this.marks[this.current]?.classList.remove("current");
    this.current = (this.current + step + this.marks.length) % this.marks.length;
    const mark = this.marks[this.current];
    mark.classList.add("current");
    mark.scrollIntoView({block: "center"});
    $("#viewer-match-count").textContent = t("viewerMatch", {n: this.current + 1, total: this.marks.length});
  }

  // The PDF viewer at the page of the first match, where the text knows its pages, and its own
  // search: the word as the document writes it where the snippet has it, else the first word
  // asked for.
  pdfSearch(object) {
    if (!this.app.filters.content) return "";
    const snippet = object.snippet;
    const [start, length] = snippet?.matches?.[0] ?? [];
    let word = typeof snippet?.text === "string" && Number.isInteger(start) ? snippet.text.substr(start, length) : "";
    if (!word.trim()) word = queryTerms(this.app.filters.content)[0]?.word ?? "";
    const page = this.firstMatchPage();
    const parts = [page > 1 ? `page=${page}` : "", word.trim() ? `search=${encodeURIComponent(word.trim())}` : ""];
    const hash = parts.filter(Boolean).join("&");
    return hash ? `#${hash}` : "";
  }

  // The page (from 1) of the text's first match; 1 where the text tells no pages.
  firstMatchPage() {
    const pages = this.extracted?.pages;
    if (!pages?.length) return 1;
    const [first] = findTerms(this.extracted.text, queryTerms(this.app.filters.content));
    return first ? 1 + pages.filter((start) => start <= first[0]).length : 1;
  }

  // What the page knows of the object, and the ways to open it.
  details(object) {
    const file = object.type === "file";
    this.node.dataset.kind = "other";
    this.stage.replaceChildren(el("div", {class: "viewer-details"},
      el("p", {class: "viewer-kind", text: file ? (object.extension || "–").toUpperCase() : t("fieldUrl")}),
      el("dl", {class: "facts"},
         file ? [el("dt", {text: t("size")}), el("dd", {text: formatSize(object.size)})] : null,
         el("dt", {text: t("changed")}), el("dd", {text: formatDate(object.changeDate, true)}),
         el("dt", {text: t("created")}), el("dd", {text: formatDate(object.creationDate, true)})),
      el("p", {class: "hint", text: t(file ? "viewerNoPreview" : "viewerLink")}),
      el("div", {class: "buttons"},
         el("button", {onclick: () => this.app.open([object]), text: t("open")}),
         file ? el("button", {onclick: () => this.app.open([object], {openWith: true}), text: t("openWith")}) : null,
         file ? el("a", {class: "button", href: `/file/${object.id}`, download: fileName(object), text: t("download")}) : null)));
  }

  showZoom(shown) {
    for (const id of ["#viewer-zoom-in", "#viewer-zoom-out", "#viewer-fit", "#viewer-zoom-level"]) $(id).hidden = !shown;
    $("#viewer-zoom-level").textContent = "";
  }

  zoomBy(direction) {
    const img = this.stage.querySelector(".viewer-picture");
    if (!img) return;
    const current = this.zoom || this.fittedScale(img);
    const next = direction > 0 ? ZOOM_STEPS.find((z) => z > current + 1e-6) : [...ZOOM_STEPS].reverse().find((z) => z < current - 1e-6);
    if (next) this.setZoom(next);
  }

  setZoom(zoom) {
    this.zoom = zoom;
    this.applyZoom();
  }

  // The scale at which the whole picture fits the stage (never above its own size).
  fittedScale(img) {
    if (!img.naturalWidth) return 1;
    return Math.min(1, this.stage.clientWidth / img.naturalWidth, this.stage.clientHeight / img.naturalHeight);
  }

  applyZoom() {
    const img = this.stage.querySelector(".viewer-picture");
    if (!img) return;
    const fitted = this.zoom === 0;
    this.stage.classList.toggle("zoomed", !fitted);
    img.style.width = fitted ? "" : `${Math.round(img.naturalWidth * this.zoom)}px`;
    const scale = fitted ? this.fittedScale(img) : this.zoom;
    $("#viewer-zoom-level").textContent = img.naturalWidth ? `${Math.round(scale * 100)} %` : "";
  }

  // Keys while the view is open; true when the key was the view's.
  key(e) {
    switch (e.key) {
      case "Escape": this.close(); return true;
      case "ArrowLeft": this.move(-1); return true;
      case "ArrowRight": this.move(1); return true;
      case "+": case "=": this.zoomBy(1); return true;
      case "-": this.zoomBy(-1); return true;
      case "0": this.setZoom(0); return true;
      case "1": this.setZoom(1); return true;
      case "n": case "N": this.moveMatch(e.shiftKey ? -1 : 1); return true;
      case "t": this.choose(this.tab === "text" ? "file" : "text"); return true;
      default: return false;
    }
  }
}
