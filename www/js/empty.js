// What the results area says when it shows nothing: in a new, empty store, how files come in;
// after a search or filter, that nothing matched.
import {el, $} from "./util.js";
import {t} from "./i18n.js";
import {icon} from "./icons.js";

export class EmptyState {
  constructor(app) {
    this.app = app;
    this.node = $("#empty-state");
    this.importFolder = "";
  }

  update() {
    const app = this.app;
    // Held results wait for the contents: nothing is said to match or not yet.
    $("#searching").hidden = !app.results.held;
    if (app.results.total > 0 || app.results.held) {
      this.node.hidden = true;
      this.node.replaceChildren();
      return;
    }
    if (app.view === "all" && !app.filtered()) this.firstRun();
    else this.noResults();
    this.node.hidden = false;
  }

  // Where to put files, that the page takes them too, and how their folders become tags.
  async firstRun() {
    const path = el("code", {class: "import-path", id: "import-folder-path", text: this.importFolder});
    const open = el("button", {id: "open-import-folder", text: t("emptyOpenImport"), onclick: () => this.openFolder()});
    this.node.replaceChildren(el("div", {class: "empty-card first-run"},
      el("h2", {text: t("emptyTitle")}),
      el("ol", {class: "empty-steps"},
         el("li", {}, el("p", {text: t("emptyImport")}), el("div", {class: "import-folder"}, path, open)),
         el("li", {}, el("p", {text: t("emptyDrop")}),
            el("button", {id: "empty-upload", onclick: () => $("#file-picker").click()}, icon("plus", 16), t("uploadFiles"))),
         el("li", {}, el("p", {text: t("emptyTags")}), el("p", {class: "hint example", text: t("emptyTagsExample")})))));
    if (this.importFolder) return;
    try {
      this.importFolder = (await this.app.conn.call("importFolder", "RETRIEVE", {})).path;
      path.textContent = this.importFolder;
    } catch {
      open.hidden = true;
    }
  }

  async openFolder() {
    try {
      await this.app.conn.call("importFolder", "OPEN", {});
    } catch (error) {
      this.app.fail(error, t("errorOpenImport"));
    }
  }

  // Nothing matched: said in words, with a way back to everything.
  noResults() {
    const app = this.app;
    this.node.replaceChildren(el("div", {class: "empty-card no-results"},
      el("h2", {text: t("noResults")}),
      app.filtered() ? el("p", {text: t("noResultsFiltered")}) : el("p", {text: t("noResultsView")}),
      app.filtered() ? el("button", {id: "empty-clear-filters", onclick: () => app.clearFilters(), text: t("clearFilters")}) : null));
  }
}
