// The application: state, the protocol calls behind every action, and the wiring of the page.
import {Connection, ConnectionError, RequestError} from "./protocol.js";
import {setCaptions, t} from "./i18n.js";
import {Results} from "./results.js";
import {Sidebar} from "./sidebar.js";
import {Detail} from "./detail.js";
import {Dialogs} from "./dialogs.js";
import {Uploader} from "./upload.js";
import {ImportProgress} from "./imports.js";
import {Viewer} from "./viewer.js";
import {bindKeys} from "./keys.js";
import {icon, placeIcons} from "./icons.js";
import {$, el, debounce, dateInputToSeconds, fileName, splitTypedName, viewKind} from "./util.js";
import {EmptyState} from "./empty.js";
import {TypeAhead} from "./search.js";
import {TextProgress} from "./extraction.js";
import {decodeAddress, encodeAddress} from "./address.js";

const VIEWS = ["all", "created", "opened", "trash", "twice", "failed"];
const TIPS = 6;  // tip1 … tip6 in the captions
// The kinds of file whose preview shows what the file looks like.
const LOOKED_AT = new Set(["picture", "rendered", "video", "pdf"]);

// The date inputs: the filter each sets, and whether it sets the end of a range.
const DATE_FIELDS = [["#change-from", "changeFrom", false], ["#change-to", "changeTo", true],
                     ["#creation-from", "creationFrom", false], ["#creation-to", "creationTo", true]];

const EMPTY_FILTERS = {
  tagIdsAnd: [], tagIdsOr: [], tagIdsNot: [], filename: "", content: "", alsoFilename: "", extension: "",
  changeFrom: 0, changeTo: 0, creationFrom: 0, creationTo: 0, untagged: false,
};

class App {
  constructor() {
    this.conn = new Connection(`ws://${location.host}/ws`);
    this.settings = {};
    this.tags = new Map();  // id -> name
    this.view = "all";      // all | created | opened | trash | twice | failed
    this.filters = {...EMPTY_FILTERS, orderBy: "creationDate", orderDir: "desc"};
    this.selection = new Set();
    this.anchor = -1;
    this.focusIndex = -1;
    this.results = new Results(this, $("#results"), $("#results-spacer"));
    this.sidebar = new Sidebar(this);
    this.detail = new Detail(this);
    this.dialogs = new Dialogs(this);
    this.uploader = new Uploader(this);
    this.imports = new ImportProgress(this);
    this.viewer = new Viewer(this);
    this.empty = new EmptyState(this);
    this.searchWhole = false;  // the typed name is looked for as it is, not split at its last dot
    this.typeAhead = new TypeAhead(() => this.searchChanged());
    this.contentOrder = "relevance";  // the order of a content search, until another is picked
    this.textProgress = new TextProgress(this);
    placeIcons();
    this.wire();
    bindKeys(this);
    this.syncOrderControls();
    this.conn.addEventListener("open", () => this.start());
    this.conn.addEventListener("close", () => this.status(t("connectionLost"), true));
    this.conn.addEventListener("broadcast", (e) => this.broadcast(e.detail));
    // Reading the contents of stored files catches up in the background: no import of files.
    this.conn.addEventListener("progress", (e) =>
      (e.detail?.source === "text" ? this.textProgress : this.imports).update(e.detail));
    this.status(t("connecting"), true);
  }

  // --- loading ---

  async start() {
    this.status("", false);
    try {
      await this.loadSettings();
      await this.loadCaptions();
      await this.loadTags();
      if (!this.started) this.restoreAddress();
      await this.refresh();
      this.afterStart();
    } catch (error) {
      this.fail(error);
    }
  }

  async loadSettings() {
    const answer = await this.conn.call("setting", "RETRIEVE");
    this.settings = answer.settings;
    this.results.setMode(this.results.mode);
  }

  async loadCaptions() {
    const answer = await this.conn.call("caption", "RETRIEVE");
    setCaptions(answer.captions);
    // Texts made from data are drawn again in the new language.
    this.sidebar.renderFilters();
    this.sidebar.renderAvailable();
    this.updateCount();
    this.updateSelectionActions();
    this.results.clearRendered();
    this.results.render(true);
    if (this.started) this.empty.update();
    this.renderTip();
  }

  async loadTags() {
    const answer = await this.conn.call("tag", "RETRIEVE", {allTagData: true,
                                                           popular: this.settings.showTagsPopular === 1});
    this.tags = new Map((answer.tagData || []).map((tag) => [tag.id, tag.name]));
    this.popular = answer.tagIds || [];
    this.sidebar.renderTagList();
  }

  // Reloads the results for the current view and filters.
  async refresh() {
    try {
      this.searchWhole = false;
      this.keepAddress();
      // A load that a later one replaced leaves the screen to it.
      if (!(await this.results.load())) return;
      this.pruneSelection();
      this.sidebar.renderAvailable();
      this.updateCount();
      this.empty.update();
      this.textProgress.searchHint();
      this.renderTip();
    } catch (error) {
      this.fail(error);
    }
  }

  // New objects came in (an import or upload committed some): the open view shows them where
  // they belong, while what is on screen, the scroll position and the selection stay. At most
  // one reload runs, and one more follows it when objects came meanwhile.
  objectsArrived() {
    if (this.arriving) {
      this.arrivedAgain = true;
      return;
    }
    this.arriving = (async () => {
      try {
        do {
          this.arrivedAgain = false;
          await this.loadTags();
          if (!(await this.results.load({keep: true}))) continue;
          this.sidebar.renderAvailable();
          this.updateCount();
          this.empty.update();
          this.renderTip();
        } while (this.arrivedAgain);
      } catch (error) {
        this.fail(error);
      } finally {
        this.arriving = null;
      }
    })();
  }

  // Whether any filter narrows the results.
  filtered() {
    const f = this.filters;
    return f.tagIdsAnd.length + f.tagIdsOr.length + f.tagIdsNot.length > 0 || f.filename.trim() !== "" || f.content !== "" ||
      f.extension.trim() !== "" || f.changeFrom || f.changeTo || f.creationFrom || f.creationTo || f.untagged;
  }

  // The name and extension asked for. A name typed as the results show it ("IMG_0001.jpg")
  // asks for both apart, unless an extension is given or the whole text was asked for.
  nameQuery() {
    const f = this.filters;
    const split = !this.searchWhole && !f.extension.trim() ? splitTypedName(f.filename) : null;
    return split || {filename: f.filename, extension: f.extension};
  }

  // After a search found nothing, the next one to try: a content search gives way to the name
  // (split at its last dot), a split name to the typed text as it is (a dot may be part of a
  // name); false when there is nothing else to try.
  searchAsTyped() {
    if (this.typeAhead.fallBack()) {
      this.searchChanged(false);
      return true;
    }
    if (this.searchWhole || !splitTypedName(this.filters.filename) || this.filters.extension.trim()) return false;
    this.searchWhole = true;
    return true;
  }

  // The search field asks for other names or contents.
  searchChanged(reload = true) {
    Object.assign(this.filters, this.typeAhead.query());
    if (!this.typeAhead.text.trim()) this.contentOrder = "relevance";
    this.syncOrderControls();
    if (reload) this.refresh();
  }

  // The order asked for: by relevance while contents are searched, unless another was picked.
  currentOrder() {
    return this.filters.content ? this.contentOrder : this.filters.orderBy;
  }

  afterStart() {
    if (this.started) return;
    this.started = true;
    if (this.settings.updateOnStart === 1) {
      this.conn.call("update", "RETRIEVE").then((answer) => {
        if (answer.available) this.notice(t("updateAvailable"));
      }).catch(() => {});
    }
    if (this.settings.showTips === 1) this.showTip();
  }

  showTip() {
    this.tip = Math.floor(Math.random() * TIPS);
    this.renderTip();
    setInterval(() => {
      this.tip++;
      this.renderTip();
    }, 30000);
  }

  // The status bar's tip in the page's language. An empty store has one of its own: the others
  // speak of results and files it has not.
  renderTip() {
    if (this.tip === undefined) return;
    const empty = this.results.total === 0 && this.view === "all" && !this.filtered();
    $("#tip").textContent = this.settings.showTips !== 1 ? "" : empty ? t("tipEmpty") : t(`tip${this.tip % TIPS + 1}`);
  }

  async broadcast(message) {
    if (message === "INSTANCE_SWITCH") {
      this.selection.clear();
      await this.reloadAll();
    } else if (message === "IMPORTS_RECEIVED") {
      if (this.settings.showUploadsAfterImport === 1) {
        await this.loadTags();
        this.setView("created");
      } else {
        this.objectsArrived();
      }
      this.notice(t("importsReceived"));
    } else if (message === "OBJECTS_CHANGED") {
      // Another page changed objects or tags: this one shows them as they are now.
      this.objectsArrived();
      await this.arriving;
      this.pruneSelection();
    }
  }

  async reloadAll() {
    try {
      await this.loadSettings();
      await this.loadCaptions();
      await this.loadTags();
      this.detail.close();
      this.viewer.close();
      await this.refresh();
    } catch (error) {
      this.fail(error);
    }
  }

  // --- queries ---

  // Pinned objects come first in the view of all objects only.
  pinnedForQuery() {
    return this.view === "all" ? (this.settings.objectIdsPinned || []) : [];
  }

  isPinned(id) {
    return (this.settings.objectIdsPinned || []).includes(id);
  }

  retrieve(offset, limit) {
    if (this.view === "twice") return this.retrieveTwice(offset, limit);
    if (this.view === "failed") return this.retrieveFailed(offset, limit);
    const f = this.filters;
    return this.conn.call("object", "RETRIEVE", {
      objectIdsPinned: this.pinnedForQuery(),
      tagIdsAnd: f.tagIdsAnd, tagIdsOr: f.tagIdsOr, tagIdsNot: f.tagIdsNot,
      created: this.view === "created", opened: this.view === "opened", trashed: this.view === "trash",
      untagged: f.untagged, limit, offset,
      orderBy: this.currentOrder(),
      orderDir: this.currentOrder() === "relevance" ? "desc" : f.orderDir,
      changeFrom: f.changeFrom, changeTo: f.changeTo, creationFrom: f.creationFrom, creationTo: f.creationTo,
      ...this.nameQuery(),
      ...(f.content ? {content: f.content, alsoFilename: f.alsoFilename} : {}),
    });
  }

  // Files stored twice, grouped by content; each object carries its group's number.
  async retrieveTwice(offset, limit) {
    const answer = await this.conn.call("duplicate", "RETRIEVE", {limit, offset});
    answer.objects.forEach((o, i) => { o.contentGroup = answer.contentGroups[i]; });
    return {objects: answer.objects, objectCount: answer.objectCount, tagsAvailable: []};
  }

  // Files whose preview or text could not be made; each object carries why.
  async retrieveFailed(offset, limit) {
    const answer = await this.conn.call("failure", "RETRIEVE", {limit, offset});
    answer.objects.forEach((o, i) => { o.failure = answer.failures[i]; });
    return {objects: answer.objects, objectCount: answer.objectCount, tagsAvailable: []};
  }

  // The selected files that could not be read are read again in the background.
  async retrySelection() {
    const ids = [...this.selection];
    if (ids.length === 0) return;
    try {
      const answer = await this.conn.call("failure", "DELETE", {objectIds: ids});
      this.notice(t("retried", {count: answer.objectIds.length}));
    } catch (error) {
      this.fail(error, t("errorRetry"));
      return;
    }
    this.selection.clear();
    await this.refresh();
  }

  // The other file objects with the same content as the object.
  async copiesOf(id) {
    return (await this.conn.call("duplicate", "RETRIEVE", {objectIds: [id]})).objects;
  }

  async details(id) {
    const answer = await this.conn.call("object", "RETRIEVE", {objectIds: [id], getDetails: true, limit: 1});
    return answer.objects[0];
  }

  tagName(id) {
    return this.tags.get(id) ?? `#${id}`;
  }

  tagByName(name) {
    const wanted = name.trim().replaceAll(" ", "_").toLowerCase();
    for (const [id, tagName] of this.tags) if (tagName.toLowerCase() === wanted) return id;
    return null;
  }

  // --- filters and views ---

  setView(view) {
    this.showView(view);
    if (view === "opened") this.filters.orderBy = "";
    this.syncOrderControls();
    this.selection.clear();
    this.detail.close();
    this.viewer.close();
    this.updateSelectionActions();
    this.refresh();
  }

  showView(view) {
    this.view = view;
    for (const v of VIEWS) $(`#view-${v}`).setAttribute("aria-pressed", String(v === view));
    document.body.classList.toggle("view-twice", view === "twice");
    document.body.classList.toggle("view-failed", view === "failed");
  }

  // The address keeps the view, search, filters and order, so a reload or bookmark shows them.
  keepAddress() {
    const f = this.filters;
    const hash = encodeAddress({
      view: this.view, search: this.typeAhead.text, content: this.typeAhead.content,
      tagIdsAnd: f.tagIdsAnd, tagIdsOr: f.tagIdsOr, tagIdsNot: f.tagIdsNot, extension: f.extension,
      dates: Object.fromEntries(DATE_FIELDS.map(([id, key]) => [key, $(id).value])),
      untagged: f.untagged, orderBy: f.orderBy, orderDir: f.orderDir, contentOrder: this.contentOrder,
    });
    if (hash !== location.hash) history.replaceState(null, "", hash || location.pathname + location.search);
  }

  // Shows what the address asks for; tags that are gone are left out.
  restoreAddress() {
    const a = decodeAddress(location.hash);
    this.showView(a.view);
    const known = (list) => list.filter((id) => this.tags.has(id));
    Object.assign(this.filters, {
      tagIdsAnd: known(a.tagIdsAnd), tagIdsOr: known(a.tagIdsOr), tagIdsNot: known(a.tagIdsNot),
      extension: a.extension, untagged: a.untagged, orderBy: a.orderBy, orderDir: a.orderDir,
    });
    for (const [id, key, end] of DATE_FIELDS) {
      $(id).value = a.dates[key];
      this.filters[key] = dateInputToSeconds(a.dates[key], end);
    }
    $("#extension").value = a.extension;
    $("#untagged").checked = a.untagged;
    $("#filename").value = a.search;
    this.typeAhead.restore(a.search, a.content);
    Object.assign(this.filters, this.typeAhead.query());
    this.contentOrder = a.contentOrder;
    this.syncOrderControls();
    this.sidebar.renderFilters();
    this.updateSelectionActions();
  }

  setOrder(orderBy, orderDir) {
    if (this.filters.content) this.contentOrder = orderBy;
    else this.filters.orderBy = orderBy;
    this.filters.orderDir = orderDir;
    this.syncOrderControls();
    this.refresh();
  }

  syncOrderControls() {
    const relevance = $("#order-by option[value=relevance]");
    relevance.hidden = relevance.disabled = !this.filters.content;
    $("#order-by").value = this.currentOrder();
    // The most relevant come first; the other way round would bury what was asked for.
    $("#order-dir").disabled = this.currentOrder() === "relevance";
    $("#order-dir").textContent = this.filters.orderDir === "asc" ? "↑" : "↓";
    this.results.clearRendered();
  }

  addTagFilter(group, id) {
    const key = {and: "tagIdsAnd", or: "tagIdsOr", not: "tagIdsNot"}[group];
    for (const k of ["tagIdsAnd", "tagIdsOr", "tagIdsNot"]) {
      this.filters[k] = this.filters[k].filter((x) => x !== id);
    }
    this.filters[key].push(id);
    // A tag chosen to narrow the view counts towards the popular tags.
    this.conn.call("tag", "UPDATE", {tagIdsSelect: [id]}).catch(() => {});
    this.sidebar.renderFilters();
    this.refresh();
  }

  removeTagFilter(id) {
    for (const k of ["tagIdsAnd", "tagIdsOr", "tagIdsNot"]) {
      this.filters[k] = this.filters[k].filter((x) => x !== id);
    }
    this.sidebar.renderFilters();
    this.refresh();
  }

  clearFilters() {
    this.filters = {...EMPTY_FILTERS, orderBy: this.filters.orderBy, orderDir: this.filters.orderDir};
    this.typeAhead.reset();
    this.contentOrder = "relevance";
    this.syncOrderControls();
    for (const id of ["#filename", "#extension", "#change-from", "#change-to", "#creation-from", "#creation-to"]) {
      $(id).value = "";
    }
    $("#untagged").checked = false;
    this.sidebar.renderFilters();
    this.refresh();
  }

  // --- selection ---

  select(index, {toggle = false, range = false} = {}) {
    const object = this.results.at(index);
    if (!object) return;
    if (range && this.anchor >= 0) {
      if (!toggle) this.selection.clear();
      const [from, to] = [Math.min(this.anchor, index), Math.max(this.anchor, index)];
      for (let i = from; i <= to; i++) {
        const o = this.results.at(i);
        if (o) this.selection.add(o.id);
      }
    } else if (toggle) {
      if (this.selection.has(object.id)) this.selection.delete(object.id);
      else this.selection.add(object.id);
      this.anchor = index;
    } else {
      this.selection.clear();
      this.selection.add(object.id);
      this.anchor = index;
    }
    this.focusIndex = index;
    this.selectionChanged();
  }

  selectAll() {
    for (const o of this.results.loadedObjects()) this.selection.add(o.id);
    this.selectionChanged();
  }

  clearSelection() {
    this.selection.clear();
    this.selectionChanged();
  }

  pruneSelection() {
    const present = new Set(this.results.loadedObjects().map((o) => o.id));
    for (const id of [...this.selection]) if (!present.has(id)) this.selection.delete(id);
    this.selectionChanged();
  }

  selectionChanged() {
    this.results.markSelection();
    this.updateSelectionActions();
    if (this.selection.size === 1) this.detail.show([...this.selection][0]);
    else if (this.selection.size > 1) this.detail.showMany(this.selectedObjects());
    else this.detail.close();
  }

  selectedObjects() {
    return this.results.loadedObjects().filter((o) => this.selection.has(o.id));
  }

  updateSelectionActions() {
    const n = this.selection.size;
    $("#selection-actions").hidden = n === 0;
    $("#selection-count").textContent = t("selected", {count: n});
    const trash = this.view === "trash";
    $("#action-trash").hidden = trash;
    $("#action-restore").hidden = !trash;
    $("#action-delete").hidden = !trash;
    const allPinned = n > 0 && [...this.selection].every((id) => this.isPinned(id));
    const pin = $("#action-pin");
    pin.querySelector(".label").textContent = t(allPinned ? "unpin" : "pin");
    pin.title = t(allPinned ? "unpin" : "pin");
    pin.setAttribute("aria-label", pin.title);
    $("#action-pin").hidden = trash;
    $("#action-retry").hidden = this.view !== "failed";
    this.fitToolbar();
  }

  // The toolbar stays one row: where the actions' names would wrap it, their icons stand alone;
  // where even they would, the tag field goes, which the detail panel beside has as well.
  fitToolbar() {
    const bar = $(".toolbar");
    bar.classList.remove("compact", "tight");
    if ($("#selection-actions").hidden) return;
    const wraps = () => {
      const shown = [...bar.querySelectorAll(":scope > *, #selection-actions > *")].filter((node) => node.offsetParent);
      const middles = shown.map((node) => node.getBoundingClientRect().top + node.offsetHeight / 2);
      return Math.max(...middles) - Math.min(...middles) > 4 || bar.scrollWidth > bar.clientWidth;
    };
    for (const step of ["compact", "tight"]) {
      if (!wraps()) return;
      bar.classList.add(step);
    }
  }

  // The field that adds a tag to the selection: the toolbar's, or the detail panel's where the
  // toolbar has no room for it.
  focusTagField() {
    const field = $(".toolbar").classList.contains("tight") ? $("#detail-tag") : $("#bulk-tag");
    field?.focus();
  }

  updateCount() {
    const r = this.results;
    $("#result-count").textContent = r.total === 1 ? t("oneObject") : t("objects", {count: r.total.toLocaleString()});
  }

  // --- actions ---

  async open(objects, {openFolder = false, openWith = false} = {}) {
    if (objects.length === 0) return;
    const files = objects.filter((o) => o.type === "file");
    const links = objects.filter((o) => o.type === "url");
    try {
      // Links open one by one; files together, in one folder when there are several.
      for (const link of links) await this.conn.call("object", "OPEN", {Objects: [{id: link.id, name: ""}]});
      if (files.length > 0) {
        await this.conn.call("object", "OPEN", {
          Objects: files.map((o) => ({id: o.id, name: o.name})), openFolder, openWith});
      }
    } catch (error) {
      this.fail(error, t("errorOpen"));
      return;
    }
    this.toast(this.countText(openFolder ? "openedFolder" : "opened", objects));
  }

  async updateObject(payload, errorKey) {
    try {
      await this.conn.call("object", "UPDATE", payload);
      return true;
    } catch (error) {
      this.fail(error, t(errorKey));
      return false;
    }
  }

  // Sends an object UPDATE for each of the objects, payload(object) each; returns those it was
  // done to. The first failure is shown and ends the run.
  async updateEach(objects, payload, errorKey) {
    const done = [];
    for (const o of objects) {
      if (!(await this.updateObject(payload(o), errorKey))) break;
      done.push(o);
    }
    return done;
  }

  // "“name” …" for one object, "N objects …" for several: the caption key with One or Many.
  countText(key, objects, vars = {}) {
    return objects.length === 1 ? t(`${key}One`, {...vars, name: objects[0].type === "url" ? objects[0].url : fileName(objects[0])})
                                : t(`${key}Many`, {...vars, count: objects.length.toLocaleString()});
  }

  async addTagToSelection(name) {
    name = name.trim();
    if (!name) return;
    let id = this.tagByName(name);
    let made = false;
    try {
      if (id === null) {
        id = (await this.conn.call("tag", "CREATE", {name})).id;
        made = true;
      }
    } catch (error) {
      this.fail(error, t("errorTagCreate"));
      return;
    }
    const selected = this.selectedObjects();
    const objects = selected.filter((o) => !o.tagIds.includes(id));
    const done = await this.updateEach(objects, (o) => ({id: o.id, tagIdsAdd: [id], createdRemove: true}), "errorTagAdd");
    await this.loadTags();
    await this.refresh();
    const tag = this.tagName(id);
    if (done.length < objects.length) return;
    if (done.length === 0) this.toast(this.countText("tagCarried", selected, {tag}));
    else this.toast(this.countText("tagAdded", done, {tag}), () => this.undoTagChange(id, done, true, made));
  }

  async removeTagFromSelection(tagId) {
    await this.removeTag(this.selectedObjects().filter((o) => o.tagIds.includes(tagId)), tagId);
  }

  async removeTagFromObject(object, tagId) {
    await this.removeTag([object], tagId);
  }

  async removeTag(objects, tagId) {
    const done = await this.updateEach(objects, (o) => ({id: o.id, tagIdsRemove: [tagId]}), "errorTagRemove");
    await this.refresh();
    if (done.length > 0 && done.length === objects.length) {
      this.toast(this.countText("tagRemoved", done, {tag: this.tagName(tagId)}), () => this.undoTagChange(tagId, done, false, false));
    }
  }

  // Gives the objects the tag again, or takes it away; a tag made for the change goes with it.
  async undoTagChange(tagId, objects, added, made) {
    const tag = this.tagName(tagId);
    const done = await this.updateEach(objects, (o) => added ? {id: o.id, tagIdsRemove: [tagId]} : {id: o.id, tagIdsAdd: [tagId]},
                                       added ? "errorTagRemove" : "errorTagAdd");
    let whole = done.length === objects.length;
    if (whole && made) {
      try {
        await this.conn.call("tag", "DELETE", {id: tagId});
      } catch (error) {
        this.fail(error, t("errorTagDelete"));
        whole = false;
      }
    }
    await this.loadTags();
    await this.refresh();
    if (whole) this.toast(this.countText(added ? "tagRemoved" : "tagAdded", objects, {tag}));
  }

  async togglePin() {
    const ids = [...this.selection];
    let pinned = this.settings.objectIdsPinned || [];
    const allPinned = ids.every((id) => pinned.includes(id));
    pinned = allPinned ? pinned.filter((id) => !ids.includes(id)) : [...new Set([...pinned, ...ids])];
    if (await this.saveSetting("objectIdsPinned", pinned.join(","))) {
      this.updateSelectionActions();
      await this.refresh();
    }
  }

  async trashSelection(trash) {
    const objects = this.selectedObjects();
    const done = await this.moveToTrash(objects, trash);
    this.selection.clear();
    await this.refresh();
    if (done.length > 0 && done.length === objects.length) {
      this.toast(this.countText(trash ? "trashed" : "restored", done), async () => {
        const back = await this.moveToTrash(done, !trash);
        await this.refresh();
        if (back.length === done.length) this.toast(this.countText(trash ? "restored" : "trashed", done));
      });
    }
  }

  // Moves the objects to the trash or out of it; returns those it was done to.
  moveToTrash(objects, trash) {
    return this.updateEach(objects, (o) => trash ? {id: o.id, trash: true} : {id: o.id, restore: true},
                           trash ? "errorTrash" : "errorRestore");
  }

  async deleteSelection() {
    const objects = this.selectedObjects();
    if (!(await this.dialogs.confirm(t("confirmDelete", {count: objects.length}), t("deleteForGood")))) return;
    const done = [];
    for (const o of objects) {
      try {
        await this.conn.call("object", "DELETE", {id: o.id});
        done.push(o);
      } catch (error) {
        this.fail(error, t("errorDelete"));
      }
    }
    this.selection.clear();
    await this.refresh();
    if (done.length > 0 && done.length === objects.length) this.toast(this.countText("deleted", done));
  }

  // Stores one setting; shows the failure and returns false when the store refuses it.
  async saveSetting(name, value) {
    try {
      await this.conn.call("setting", "UPDATE", {name, value: String(value)});
      await this.loadSettings();
      return true;
    } catch (error) {
      this.fail(error, t("errorSetting", {name: t(`setting_${name}`)}));
      return false;
    }
  }

  // --- messages ---

  fail(error, message) {
    const text = message ? this.failureText(error, message)
                         : error instanceof RequestError ? t("errorRequest") : t("errorConnection");
    this.toast(text);
    console.warn(error);
  }

  // What to say of a change that failed: one whose request went out before the connection was
  // lost may have been made all the same.
  failureText(error, text) {
    return error instanceof ConnectionError && error.sent ? t("errorAnswerLost") : text;
  }

  // A short message over the page, above an open dialog too. With an undo, a button in it sends
  // the inverse of what was done; the message then stays longer, and while the pointer or the
  // focus is on it.
  toast(text, undo = null) {
    const toast = $("#toast");
    toast.replaceChildren(el("span", {class: "toast-text", text}));
    if (undo) {
      toast.append(el("button", {class: "toast-undo", text: t("undo"), onclick: () => {
        this.hideToast();
        undo();
      }}));
    }
    toast.hidden = false;
    // Shown again, it comes above a dialog opened since.
    if (toast.matches(":popover-open")) toast.hidePopover();
    toast.showPopover();
    this.toastTime = undo ? 12000 : 6000;
    this.holdToast(false);
  }

  holdToast(held) {
    clearTimeout(this.toastTimer);
    if (!held && !$("#toast").hidden) this.toastTimer = setTimeout(() => this.hideToast(), this.toastTime);
  }

  hideToast() {
    clearTimeout(this.toastTimer);
    const toast = $("#toast");
    if (toast.matches(":popover-open")) toast.hidePopover();
    toast.hidden = true;
  }

  notice(text) {
    $("#notice").textContent = text;
  }

  status(text, problem) {
    const node = $("#connection");
    node.textContent = text;
    node.classList.toggle("problem", problem);
  }

  // --- wiring ---

  wire() {
    for (const view of VIEWS) $(`#view-${view}`).addEventListener("click", () => this.setView(view));
    const text = debounce(() => this.refresh(), 250);
    $("#filename").addEventListener("input", (e) => this.typeAhead.input(e.target.value));
    // Escape empties a search field without an input event; the field's own event tells.
    $("#filename").addEventListener("search", (e) => {
      if (e.target.value === "") this.typeAhead.input("");
    });
    $("#filename").addEventListener("keydown", (e) => {
      if (e.key === "Enter") this.typeAhead.submit(e.target.value);
    });
    $("#extension").addEventListener("input", (e) => { this.filters.extension = e.target.value; text(); });
    for (const [id, key, end] of DATE_FIELDS) {
      $(id).addEventListener("change", (e) => {
        this.filters[key] = dateInputToSeconds(e.target.value, end);
        this.refresh();
      });
    }
    $("#untagged").addEventListener("change", (e) => { this.filters.untagged = e.target.checked; this.refresh(); });
    $("#clear-filters").addEventListener("click", () => this.clearFilters());
    $("#order-by").addEventListener("change", (e) => this.setOrder(e.target.value, this.filters.orderDir));
    $("#order-dir").addEventListener("click", () =>
      this.setOrder(this.currentOrder(), this.filters.orderDir === "asc" ? "desc" : "asc"));
    $("#toggle-view").addEventListener("click", () => this.toggleMode());

    const results = $("#results");
    results.addEventListener("click", (e) => {
      const item = e.target.closest("[data-index]");
      if (!item || item.classList.contains("header")) return;
      const index = Number(item.dataset.index);
      const plain = !(e.ctrlKey || e.metaKey || e.shiftKey);
      // A click on a picture's preview looks at it in the full view; a document's page is only a
      // stand-in, and a click on it selects, as on the rest of the cell.
      const object = this.results.at(index);
      if (plain && e.target.matches("img.preview") && object && LOOKED_AT.has(viewKind(object))) this.viewer.open(index);
      else this.select(index, {toggle: e.ctrlKey || e.metaKey, range: e.shiftKey});
    });
    results.addEventListener("dblclick", (e) => {
      const item = e.target.closest("[data-index]");
      const object = item && this.results.at(Number(item.dataset.index));
      if (object) this.open([object]);
    });

    $("#action-open").addEventListener("click", () => this.open(this.selectedObjects()));
    $("#action-open-folder").addEventListener("click", () => this.open(this.selectedObjects(), {openFolder: true}));
    $("#action-open-with").addEventListener("click", () => this.open(this.selectedObjects(), {openWith: true}));
    $("#bulk-tag").addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      const name = e.target.value;
      e.target.value = "";
      this.addTagToSelection(name);
    });
    $("#action-pin").addEventListener("click", () => this.togglePin());
    $("#action-trash").addEventListener("click", () => this.trashSelection(true));
    $("#action-restore").addEventListener("click", () => this.trashSelection(false));
    $("#action-retry").addEventListener("click", () => this.retrySelection());
    $("#action-delete").addEventListener("click", () => this.deleteSelection());

    const addButton = $("#add-menu-button"), addMenu = $("#add-menu");
    addButton.addEventListener("click", () => {
      addMenu.hidden = !addMenu.hidden;
      addButton.setAttribute("aria-expanded", String(!addMenu.hidden));
      if (!addMenu.hidden) addMenu.querySelector("button").focus();
    });
    addMenu.addEventListener("click", () => { addMenu.hidden = true; addButton.setAttribute("aria-expanded", "false"); });
    $("#create-link").addEventListener("click", () => this.dialogs.createLink());
    $("#create-file").addEventListener("click", () => this.dialogs.createFile());
    $("#upload-files").addEventListener("click", () => $("#file-picker").click());
    $("#upload-folder").addEventListener("click", () => $("#folder-picker").click());
    $("#open-tags").addEventListener("click", () => this.dialogs.tagManager());
    $("#open-settings").addEventListener("click", () => this.dialogs.settingsDialog());
    $("#open-help").addEventListener("click", () => this.dialogs.help());
    new ResizeObserver(() => this.fitToolbar()).observe($(".content"));
    const toast = $("#toast");
    for (const [type, held] of [["pointerenter", true], ["pointerleave", false], ["focusin", true], ["focusout", false]]) {
      toast.addEventListener(type, () => this.holdToast(held));
    }
  }

  toggleMode() {
    const mode = this.results.mode === "grid" ? "list" : "grid";
    this.results.setMode(mode);
    $("#toggle-view").replaceChildren(icon(mode === "grid" ? "list" : "grid"));
  }
}

window.vandrel = new App();
