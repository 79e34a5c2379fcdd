// The detail panel of one object: its name, extension, dates, address, tags and history.
import {el, $, formatDate, formatSize, fileName, hasThumbnail, shownAtOwnSize, secondsToDateInput, dateInputToSeconds} from "./util.js";
import {t} from "./i18n.js";

export class Detail {
  constructor(app) {
    this.app = app;
    this.panel = $("#detail");
    this.id = null;
  }

  close() {
    this.id = null;
    this.panel.hidden = true;
    this.panel.replaceChildren();
  }

  async show(id) {
    this.id = id;
    let object;
    try {
      object = await this.app.details(id);
    } catch (error) {
      this.app.fail(error);
      return;
    }
    if (!object || this.id !== id) return;
    this.render(object);
  }

  render(o) {
    const app = this.app;
    const file = o.type === "file";
    const name = el("input", {id: "detail-name", value: o.name});
    const extension = el("input", {id: "detail-extension", value: o.extension, size: 6});
    const created = el("input", {id: "detail-created", type: "date", value: secondsToDateInput(o.creationDate)});
    const url = el("input", {id: "detail-url", type: "url", value: o.url});
    const save = async () => {
      const payload = file
        ? {id: o.id, updateDetails: true, name: name.value, extension: extension.value,
           creationDate: dateInputToSeconds(created.value) || o.creationDate}
        : {id: o.id, updateDetails: true, url: url.value};
      if (await app.updateObject(payload, "errorDetails")) {
        app.toast(t("saved"));
        await app.refresh();
      }
    };
    const tagInput = el("input", {list: "tag-names", id: "detail-tag", autocomplete: "off",
                                  placeholder: t("addTagPlaceholder")});
    tagInput.addEventListener("keydown", async (e) => {
      if (e.key !== "Enter") return;
      await app.addTagToSelection(tagInput.value);
      tagInput.value = "";
      this.show(o.id);
    });

    const preview = hasThumbnail(o)
      ? el("img", {class: "detail-preview", alt: "",
                   src: shownAtOwnSize(o) ? `/file/${o.id}?v=${o.changeDate}` : `/thumbs/${o.id}.${o.extension}?v=${o.changeDate}`,
                   title: t("fullView"), onclick: () => app.viewer.openObject(o),
                   // Not made (yet): no broken picture, the panel goes on without it.
                   onerror: (e) => e.target.remove()})
      : null;
    const copies = el("p", {class: "copies", id: "detail-copies", hidden: true});
    if (file) this.showCopies(o, copies);
    this.panel.replaceChildren(
      el("div", {class: "detail-head"},
         el("h2", {text: file ? fileName(o) : o.url}),
         el("button", {class: "icon-button", "aria-label": t("close"), title: t("close"),
                       onclick: () => app.clearSelection(), text: "×"})),
      ...(preview ? [preview] : []),
      el("div", {class: "detail-actions"},
         el("button", {id: "detail-view", onclick: () => app.viewer.openObject(o), text: t("fullView")}),
         el("button", {onclick: () => app.open([o]), text: t("open")}),
         file ? el("button", {onclick: () => app.open([o], {openWith: true}), text: t("openWith")}) : null),
      el("form", {class: "detail-form", onsubmit: (e) => { e.preventDefault(); save(); }},
         file ? [
           el("label", {}, el("span", {text: t("name")}), name),
           el("label", {}, el("span", {text: t("extension")}), extension),
           el("label", {}, el("span", {text: t("creationDate")}), created),
         ] : el("label", {}, el("span", {text: t("address")}), url),
         el("button", {type: "submit", text: t("save")})),
      el("dl", {class: "facts"},
         file ? [el("dt", {text: t("size")}), el("dd", {text: formatSize(o.size)})] : null,
         el("dt", {text: t("changed")}), el("dd", {text: formatDate(o.changeDate, true)}),
         el("dt", {text: t("created")}), el("dd", {text: formatDate(o.creationDate, true)})),
      copies,
      el("h3", {text: t("tags")}),
      el("ul", {class: "chips"}, o.tagIds.map((id) =>
        el("li", {class: "chip"}, el("span", {text: app.tagName(id)}),
           el("button", {class: "chip-remove", "aria-label": t("removeTag", {name: app.tagName(id)}),
                         onclick: async () => { await app.removeTagFromObject(o, id); this.show(o.id); },
                         text: "×"})))),
      el("label", {class: "visually-hidden", for: "detail-tag", text: t("addTag")}),
      tagInput,
      el("h3", {text: t("history")}),
      el("ol", {class: "history"}, o.events.map((event) =>
        el("li", {},
           el("span", {class: "event", text: t(`event${event.event}`)}),
           el("time", {text: formatDate(event.date, true)}),
           event.version > 0
             ? el("button", {class: "link-button", onclick: () => this.recover(o, event.version),
                             text: t("recoverVersion", {version: event.version})})
             : null))),
    );
    this.panel.hidden = false;
  }

  // A line naming the other objects with the same content; each name shows that object.
  async showCopies(o, line) {
    let copies;
    try {
      copies = await this.app.copiesOf(o.id);
    } catch {
      return;
    }
    if (this.id !== o.id || copies.length === 0) return;
    line.replaceChildren(
      el("span", {text: t(copies.length === 1 ? "storedTwiceOnce" : "storedTwiceMany", {count: copies.length})}), " ",
      ...copies.flatMap((c, i) => [i > 0 ? ", " : "",
        el("button", {class: "link-button", onclick: () => this.show(c.id),
                      text: fileName(c) + (c.trashed ? ` (${t("inTrash")})` : "")})]));
    line.hidden = false;
  }

  // Several objects: the tags they carry, each removable from all of them at once.
  showMany(objects) {
    const app = this.app;
    this.id = null;
    const counts = new Map();
    for (const o of objects) for (const id of o.tagIds) counts.set(id, (counts.get(id) || 0) + 1);
    const tags = [...counts].sort((a, b) => b[1] - a[1] || app.tagName(a[0]).localeCompare(app.tagName(b[0])));
    const tagInput = el("input", {list: "tag-names", id: "detail-tag", autocomplete: "off",
                                  placeholder: t("addTagPlaceholder")});
    tagInput.addEventListener("keydown", async (e) => {
      if (e.key !== "Enter") return;
      await app.addTagToSelection(tagInput.value);
      tagInput.value = "";
    });
    this.panel.replaceChildren(
      el("div", {class: "detail-head"},
         el("h2", {text: t("selected", {count: objects.length})}),
         el("button", {class: "icon-button", "aria-label": t("close"), title: t("close"),
                       onclick: () => app.clearSelection(), text: "×"})),
      el("h3", {text: t("tags")}),
      el("ul", {class: "chips", id: "detail-tags"}, tags.map(([id, count]) =>
        el("li", {class: "chip"}, el("span", {text: `${app.tagName(id)} (${count})`}),
           el("button", {class: "chip-remove", "aria-label": t("removeTagFromAll", {name: app.tagName(id)}),
                         title: t("removeTagFromAll", {name: app.tagName(id)}),
                         onclick: () => app.removeTagFromSelection(id), text: "×"})))),
      el("label", {class: "visually-hidden", for: "detail-tag", text: t("addTag")}),
      tagInput);
    this.panel.hidden = false;
  }

  async recover(o, version) {
    if (!(await this.app.dialogs.confirm(t("confirmRecover", {version}), t("recover")))) return;
    if (await this.app.updateObject({id: o.id, recoverVersion: version}, "errorRecover")) {
      this.app.toast(t("recovered", {version}));
      this.show(o.id);
    }
  }
}
