// Dialogs: confirmation, new link and file, the tag manager, the settings and the help.
import {el, $} from "./util.js";
import {t} from "./i18n.js";
import {SHORTCUTS} from "./keys.js";
import {FIELDS} from "./results.js";

const LANGUAGES = ["english", "german"];

// How each setting is edited and checked before it is sent.
const SETTINGS = [
  {name: "language", kind: "choice", choices: LANGUAGES},
  {name: "limit", kind: "number", min: 1},
  {name: "displayGrid", kind: "fields"},
  {name: "displayList", kind: "fields"},
  {name: "tagOrderMethod", kind: "choice", choices: ["similarFirst", "differentFirst"]},
  {name: "showTagsPopular", kind: "flag"},
  {name: "showTips", kind: "flag"},
  {name: "showUploadsAfterDrop", kind: "flag"},
  {name: "showUploadsAfterImport", kind: "flag"},
  {name: "openOnStart", kind: "flag"},
  {name: "updateOnStart", kind: "flag"},
  {name: "versions", kind: "number", min: 1},
  {name: "versionWait", kind: "number", min: 0},
  {name: "openWith", kind: "flag"},
  // Kept in the store for other clients; exports always use the object's name and a full copy.
  {name: "fileNameMethod", kind: "choice", choices: ["tags_fileName", "fileName_tags", "fileName", "tags"], storedOnly: true},
  {name: "fileNameTagSeparator", kind: "text", storedOnly: true},
  {name: "hardLinks", kind: "flag", storedOnly: true},
];

export class Dialogs {
  constructor(app) {
    this.app = app;
    this.dialog = $("#dialog");
  }

  // Shows content in the dialog; resolves with the value the dialog closes with.
  open(title, content, {wide = false} = {}) {
    const d = this.dialog;
    d.className = wide ? "wide" : "";
    d.replaceChildren(
      el("div", {class: "dialog-head"},
         el("h2", {id: "dialog-title", text: title}),
         el("button", {class: "icon-button", "aria-label": t("close"), title: t("close"),
                       onclick: () => d.close(""), text: "×"})),
      content);
    d.setAttribute("aria-labelledby", "dialog-title");
    d.showModal();
    return new Promise((resolve) => d.addEventListener("close", () => resolve(d.returnValue), {once: true}));
  }

  async confirm(question, action) {
    const result = await this.open(t("confirmTitle"), el("form", {method: "dialog", class: "dialog-body"},
      el("p", {text: question}),
      el("div", {class: "buttons"},
         el("button", {value: "", text: t("cancel")}),
         el("button", {value: "yes", class: "danger", text: action}))));
    return result === "yes";
  }

  async prompt(title, label, {type = "text", submit}) {
    const input = el("input", {type, required: true, id: "prompt-input"});
    const error = el("p", {class: "form-error", role: "alert"});
    const form = el("form", {class: "dialog-body"},
      el("label", {}, el("span", {text: label}), input), error,
      el("div", {class: "buttons"},
         el("button", {type: "button", onclick: () => this.dialog.close(""), text: t("cancel")}),
         el("button", {type: "submit", text: t("create")})));
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const message = await submit(input.value.trim());
      if (message) error.textContent = message;
      else this.dialog.close("done");
    });
    const opened = this.open(title, form);
    input.focus();
    return opened;
  }

  createLink() {
    return this.prompt(t("createLink"), t("address"), {type: "url", submit: async (url) => {
      try {
        await this.app.conn.call("object", "CREATE", {method: "new", type: "url", object: {url}});
        await this.app.refresh();
        return "";
      } catch (error) {
        return this.app.failureText(error, t("errorCreate"));
      }
    }});
  }

  createFile() {
    return this.prompt(t("createFile"), t("fileNameWithExtension"), {submit: async (name) => {
      if (name.includes("/")) return t("errorFileName");
      try {
        await this.app.conn.call("object", "CREATE", {method: "new", type: "file", object: {name}});
        await this.app.refresh();
        return "";
      } catch (error) {
        return this.app.failureText(error, t("errorCreate"));
      }
    }});
  }

  // --- tag manager ---

  async tagManager() {
    const app = this.app;
    const message = el("p", {class: "form-error", role: "alert", id: "tag-message"});
    const filter = el("input", {type: "search", id: "tag-manager-filter", placeholder: t("filterTags")});
    const list = el("ul", {class: "tag-manager-list", id: "tag-manager-list"});
    const newName = el("input", {id: "new-tag-name", placeholder: t("newTagName")});
    const sort = el("select", {id: "tag-manager-sort", "aria-label": t("sortTags")},
                    el("option", {value: "name", text: t("sortByName")}),
                    el("option", {value: "count", text: t("sortByCount")}));
    const selected = new Set();
    let counts = new Map();  // tag id -> number of objects
    const loadCounts = async () => {
      try {
        const answer = await app.conn.call("tag", "RETRIEVE", {tagCounts: true});
        counts = new Map(answer.tagCounts.map((c) => [c.id, c.count]));
      } catch (error) {
        app.fail(error);
      }
    };

    // Sends a tag request; `said` makes the notice once it is done and the tags are loaded.
    const run = async (action, payload, errorKey, check, said) => {
      message.textContent = "";
      const problem = check ? check() : "";
      if (problem) {
        message.textContent = problem;
        return false;
      }
      try {
        await app.conn.call("tag", action, payload);
      } catch (error) {
        message.textContent = app.failureText(error, t(errorKey));
        return false;
      }
      await Promise.all([app.loadTags(), loadCounts()]);
      draw();
      if (said) app.toast(said());
      return true;
    };
    const taken = (name, except) => {
      const id = app.tagByName(name);
      return id !== null && id !== except ? t("tagExists", {name}) : "";
    };

    const draw = () => {
      const needle = filter.value.trim().toLowerCase();
      const byName = (a, b) => a[1].localeCompare(b[1]);
      const byCount = (a, b) => (counts.get(b[0]) ?? 0) - (counts.get(a[0]) ?? 0) || byName(a, b);
      const tags = [...app.tags].filter(([, name]) => name.toLowerCase().includes(needle))
        .sort(sort.value === "count" ? byCount : byName);
      list.replaceChildren(...tags.slice(0, 500).map(([id, name]) => {
        const box = el("input", {type: "checkbox", "aria-label": t("selectTag", {name}), checked: selected.has(id)});
        box.addEventListener("change", () => { box.checked ? selected.add(id) : selected.delete(id); });
        const rename = el("input", {value: name, "aria-label": t("renameTag", {name}), class: "tag-rename"});
        rename.addEventListener("keydown", (e) => {
          if (e.key === "Enter") {
            const value = rename.value.trim();
            run("UPDATE", {id, name: value}, "errorTagRename",
                () => (!value ? t("tagNameEmpty") : taken(value, id)),
                () => t("tagRenamed", {old: name, name: app.tagName(id)}));
          }
        });
        const count = counts.get(id) ?? 0;
        const row = el("li", {dataset: {tagId: id}}, box, rename,
                       el("span", {class: "tag-objects", title: t("tagObjects", {count}),
                                   text: count.toLocaleString()}),
                       el("button", {onclick: () => this.splitForm(row, id, name, run), text: t("split")}),
                       el("button", {class: "danger", text: t("delete"), onclick: (e) => {
                         // A second click on the same button confirms.
                         if (e.target.dataset.armed) {
                           selected.delete(id);
                           run("DELETE", {id}, "errorTagDelete", null, () => t("tagDeleted", {name}));
                         } else {
                           e.target.dataset.armed = "1";
                           e.target.textContent = t("confirmDeleteTag", {name});
                         }
                       }}));
        return row;
      }));
    };
    filter.addEventListener("input", draw);
    sort.addEventListener("change", draw);

    const merge = el("button", {text: t("mergeSelected"), onclick: () => {
      const ids = [...selected];
      if (ids.length < 2) {
        message.textContent = t("mergeNeedsTwo");
        return;
      }
      const target = el("select", {id: "merge-target"}, ids.map((id) => el("option", {value: id, text: app.tagName(id)})));
      const go = el("button", {text: t("merge"), onclick: async () => {
        const into = Number(target.value);
        if (await run("UPDATE", {id: into, tagIdsMerge: ids.filter((x) => x !== into)}, "errorTagMerge", null,
                      () => t("tagsMerged", {name: app.tagName(into)}))) {
          selected.clear();
          draw();
          mergeRow.replaceChildren();
        }
      }});
      mergeRow.replaceChildren(el("label", {}, el("span", {text: t("mergeInto")}), target), go);
    }});
    const mergeRow = el("div", {class: "merge-row"});

    const create = el("form", {class: "inline-form", onsubmit: (e) => {
      e.preventDefault();
      const name = newName.value.trim();
      run("CREATE", {name}, "errorTagCreate", () => (!name ? t("tagNameEmpty") : taken(name)))
        .then((ok) => { if (ok) newName.value = ""; });
    }}, el("label", {class: "visually-hidden", for: "new-tag-name", text: t("newTagName")}), newName,
       el("button", {type: "submit", text: t("create")}));

    await loadCounts();
    draw();
    await this.open(t("tagManager"), el("div", {class: "dialog-body"},
      el("p", {class: "hint", text: t("tagManagerHint")}), create,
      el("div", {class: "inline-form"}, filter, sort), message, list,
      el("div", {class: "buttons"}, merge), mergeRow), {wide: true});
    await app.refresh();
  }

  // Splitting names the new tags in one line, separated by commas, below the tag's row.
  splitForm(row, id, name, run) {
    if (row.querySelector(".split-form")) return;
    const names = el("input", {class: "split-names", "aria-label": t("splitPrompt", {name}),
                               placeholder: t("splitPrompt", {name})});
    const form = el("form", {class: "inline-form split-form", onsubmit: async (e) => {
      e.preventDefault();
      const parts = names.value.split(",").map((s) => s.trim()).filter(Boolean);
      if (parts.length === 0) return;
      await run("UPDATE", {id, tagNamesSplitTo: parts}, "errorTagSplit", () => {
        for (const part of parts) {
          if (this.app.tagByName(part) !== null) return t("tagExists", {name: part});
        }
        return "";
      }, () => t("tagSplit", {name, names: parts.join(", ")}));
    }}, names, el("button", {type: "submit", text: t("split")}));
    row.append(form);
    names.focus();
  }

  // --- settings ---

  async settingsDialog() {
    const app = this.app;
    const s = app.settings;
    const message = el("p", {class: "form-error", role: "alert", id: "settings-message"});
    const rows = [];

    const store = el("select", {id: "setting-instanceActive"},
                     (s.instances || []).map((name) => el("option", {value: name, text: name, selected: name === s.instanceActive})));
    store.addEventListener("change", async () => {
      message.textContent = "";
      if (await app.saveSetting("instanceActive", store.value)) {
        this.dialog.close("");
        app.selection.clear();
        await app.reloadAll();
        app.toast(t("storeSwitched", {name: store.value}));
      } else {
        message.textContent = t("errorStoreSwitch");
      }
    });
    rows.push(el("label", {}, el("span", {text: t("setting_instanceActive")}), store));

    const storedOnly = [];
    for (const entry of SETTINGS) {
      const value = s[entry.name];
      if (entry.kind === "fields") {
        rows.push(this.fieldChecks(entry, value ?? "", message));
        continue;
      }
      let input;
      if (entry.kind === "flag") {
        input = el("input", {type: "checkbox", checked: value === 1});
      } else if (entry.kind === "choice") {
        input = el("select", {}, entry.choices.map((c) => el("option", {value: c, text: t(`choice_${c}`), selected: c === value})));
      } else {
        input = el("input", {type: "text", inputmode: entry.kind === "number" ? "numeric" : undefined, value: value ?? ""});
      }
      input.id = `setting-${entry.name}`;
      input.addEventListener("change", async () => {
        message.textContent = "";
        const v = entry.kind === "flag" ? (input.checked ? "1" : "0") : input.value.trim();
        const problem = this.check(entry, v);
        input.setAttribute("aria-invalid", problem ? "true" : "false");
        if (problem) {
          message.textContent = problem;
          return;
        }
        if (await app.saveSetting(entry.name, v)) {
          if (entry.name === "language") {
            // The dialog itself is redrawn in the new language.
            await app.loadCaptions();
            this.dialog.close("");
            this.settingsDialog();
            $("#setting-language").focus();
            return;
          }
          if (entry.name === "showTagsPopular") await app.loadTags();
          app.results.clearRendered();
          app.results.render(true);
          message.textContent = "";
        } else {
          message.textContent = t("errorSetting", {name: t(`setting_${entry.name}`)});
        }
      });
      (entry.storedOnly ? storedOnly : rows).push(el("label", {class: entry.kind === "flag" ? "check" : ""},
        entry.kind === "flag" ? [input, el("span", {text: t(`setting_${entry.name}`)})]
                             : [el("span", {text: t(`setting_${entry.name}`)}), input]));
    }
    rows.push(this.startAtLoginSwitch(await app.conn.call("autostart", "RETRIEVE").catch(() => null), message));
    const text = await app.textProgress.settingsSection(message);
    await this.open(t("settings"), el("div", {class: "dialog-body settings"},
      message, el("div", {class: "settings-grid"}, rows), text,
      el("h3", {text: t("settingsStoredOnly")}), el("div", {class: "settings-grid"}, storedOnly)), {wide: true});
  }

  // The fields of the grid or the list as named check boxes. The setting keeps its letters in
  // the order written: a field ticked now comes after those shown already.
  fieldChecks(entry, value, message) {
    const app = this.app;
    let current = value;
    const boxes = Object.entries(FIELDS).map(([letter, field]) => {
      const input = el("input", {type: "checkbox", checked: current.includes(letter), dataset: {field: letter}});
      input.addEventListener("change", async () => {
        message.textContent = "";
        const before = current;
        current = input.checked ? current + letter : current.replaceAll(letter, "");
        if (await app.saveSetting(entry.name, current)) {
          app.results.clearRendered();
          app.results.render(true);
        } else {
          current = before;
          input.checked = !input.checked;
          message.textContent = t("errorSetting", {name: t(`setting_${entry.name}`)});
        }
      });
      return el("label", {class: "check"}, input, el("span", {text: t(field.key)}));
    });
    return el("fieldset", {class: "field-checks", id: `setting-${entry.name}`},
      el("legend", {text: t(`setting_${entry.name}`)}), boxes,
      el("p", {class: "hint", text: t("fieldsChecksHint")}));
  }

  // Start at login belongs to this machine, not to the store: the autostart entry is its state.
  // Without a state (the request failed) the switch is shown but cannot be used.
  startAtLoginSwitch(state, message) {
    const input = el("input", {type: "checkbox", id: "setting-startAtLogin",
                               checked: state?.enabled === true, disabled: state === null});
    input.addEventListener("change", async () => {
      message.textContent = "";
      try {
        input.checked = (await this.app.conn.call("autostart", "UPDATE", {enabled: input.checked})).enabled;
      } catch (error) {
        input.checked = !input.checked;
        message.textContent = this.app.failureText(error, t("errorStartAtLogin"));
      }
    });
    return el("label", {class: "check"}, input, el("span", {text: t("startAtLogin")}));
  }

  check(entry, value) {
    if (entry.kind === "number") {
      if (!/^\d+$/.test(value)) return t("mustBeNumber", {name: t(`setting_${entry.name}`)});
      if (Number(value) < entry.min) return t("mustBeAtLeast", {name: t(`setting_${entry.name}`), min: entry.min});
    }
    return "";
  }

  help() {
    return this.open(t("help"), el("div", {class: "dialog-body"},
      el("table", {class: "shortcuts"}, el("tbody", {}, SHORTCUTS.map(([keys, key]) =>
        el("tr", {}, el("th", {}, el("kbd", {text: keys})), el("td", {text: t(key)}))))),
      el("p", {class: "hint", text: t("fieldsHint")})));
  }
}
