// The filter side: tag groups with completion, the tags among the results and the popular tags.
import {el, $} from "./util.js";
import {t} from "./i18n.js";

export class Sidebar {
  constructor(app) {
    this.app = app;
    const input = $("#tag-input");
    input.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      this.addFromInput();
    });
    input.addEventListener("change", () => this.addFromInput(true));
  }

  addFromInput(onlyExact = false) {
    const input = $("#tag-input");
    const name = input.value.trim();
    if (!name) return;
    let id = this.app.tagByName(name);
    if (id === null && !onlyExact) {
      // The first tag that starts with what was typed.
      const lower = name.toLowerCase();
      for (const [tagId, tagName] of this.app.tags) {
        if (tagName.toLowerCase().startsWith(lower)) {
          id = tagId;
          break;
        }
      }
    }
    if (id === null) {
      if (!onlyExact) this.app.toast(t("noSuchTag", {name}));
      return;
    }
    input.value = "";
    this.app.addTagFilter($("#tag-group").value, id);
  }

  renderTagList() {
    const list = $("#tag-names");
    const names = [...this.app.tags.values()].sort((a, b) => a.localeCompare(b));
    list.replaceChildren(...names.map((name) => el("option", {value: name})));
    this.renderFilters();
    this.renderPopular();
  }

  // Only groups that hold a tag are shown; with none, a line says how to add one.
  renderFilters() {
    const f = this.app.filters;
    for (const [group, key] of [["and", "tagIdsAnd"], ["or", "tagIdsOr"], ["not", "tagIdsNot"]]) {
      const list = $(`#group-${group}`);
      list.replaceChildren(...f[key].map((id) => this.chip(id, {
        label: t("removeFilterTag", {name: this.app.tagName(id)}),
        onremove: () => this.app.removeTagFilter(id),
      })));
      list.parentElement.hidden = f[key].length === 0;
    }
    $("#tag-filter-hint").hidden = f.tagIdsAnd.length + f.tagIdsOr.length + f.tagIdsNot.length > 0;
  }

  chip(id, {onremove, onclick, label}) {
    const name = this.app.tagName(id);
    return el("li", {class: "chip"},
              onclick ? el("button", {class: "chip-name", onclick, text: name}) : el("span", {text: name}),
              onremove ? el("button", {class: "chip-remove", "aria-label": label, title: label, onclick: onremove, text: "×"}) : null);
  }

  renderAvailable() {
    let tags = [...this.app.results.tagsAvailable];
    // Tags most objects share first, or the ones that tell them apart.
    if (this.app.settings.tagOrderMethod === "differentFirst") tags.reverse();
    $("#tags-available").replaceChildren(...tags.slice(0, 200).map((tag) =>
      el("li", {},
         el("button", {class: "tag-count", title: t("narrowBy", {name: this.app.tagName(tag.id)}),
                       onclick: () => this.app.addTagFilter("and", tag.id)},
            el("span", {class: "name", text: this.app.tagName(tag.id)}),
            el("span", {class: "number", text: tag.count.toLocaleString()})))));
  }

  renderPopular() {
    const section = $("#popular-section");
    section.hidden = this.app.settings.showTagsPopular !== 1 || !this.app.popular?.length;
    $("#tags-popular").replaceChildren(...(this.app.popular || []).filter((id) => this.app.tags.has(id))
      .map((id) => this.chip(id, {onclick: () => this.app.addTagFilter("and", id)})));
  }
}
