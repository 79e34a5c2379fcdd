// Reading the text of stored files for the content search: a quiet line in the status bar while
// it catches up, and its state and switches in the settings dialog.
import {el, $} from "./util.js";
import {t} from "./i18n.js";

// Language data that recognises no language of its own.
const NOT_LANGUAGES = new Set(["osd", "equ"]);

// "deu" as "German" in the page's language; a code the browser does not know stays as it is.
function languageName(code) {
  try {
    const name = new Intl.DisplayNames([document.documentElement.lang || "en"], {type: "language"})
      .of(code.split("_")[0]);
    return name && name !== code.split("_")[0] ? name : code;
  } catch {
    return code;
  }
}

export class TextProgress {
  constructor(app) {
    this.app = app;
    this.node = $("#text-progress");
    this.jobs = new Map();   // job -> its last state, while it runs
    this.listeners = new Set();
  }

  // A state of a catch-up job, as the server broadcasts it.
  update(state) {
    if (!state || typeof state.job !== "number") return;
    if (state.finished) this.jobs.delete(state.job);
    else this.jobs.set(state.job, state);
    let done = 0, found = 0;
    for (const job of this.jobs.values()) {
      done += job.done;
      found += job.found + (job.waiting || 0);
    }
    this.node.hidden = this.jobs.size === 0;
    this.node.textContent = this.jobs.size ? t("textProgress", {done: done.toLocaleString(), found: found.toLocaleString()}) : "";
    for (const listener of this.listeners) listener();
  }

  // The content search's part of the settings dialog: what is read, what waits, what failed, and
  // whether pictures are read too, in which languages. Nothing when the server cannot tell.
  async settingsSection(message) {
    const conn = this.app.conn;
    let state;
    try {
      state = await conn.call("text", "RETRIEVE", {});
    } catch {
      return null;
    }
    if (typeof state?.done !== "number") return null;  // a server without the content search
    const counts = el("p", {id: "text-state-counts", class: "hint", "aria-live": "polite"});
    const showCounts = (s) => {
      counts.textContent = t("textState", {done: s.done.toLocaleString(), waiting: s.waiting.toLocaleString(),
                                           failed: s.failed.toLocaleString()});
    };
    showCounts(state);

    const save = async (payload, undo) => {
      message.textContent = "";
      try {
        showCounts(await conn.call("text", "UPDATE", payload).then(() => conn.call("text", "RETRIEVE", {})));
      } catch (error) {
        undo();
        message.textContent = this.app.failureText(error, t("errorTextSettings"));
      }
    };

    const ocr = el("input", {type: "checkbox", id: "setting-ocrPictures", checked: state.ocrPictures === true});
    ocr.addEventListener("change", () => save({ocrPictures: ocr.checked}, () => { ocr.checked = !ocr.checked; }));

    let chosen = (state.languages || "").split("+").filter(Boolean);
    const installed = (state.installedLanguages || []).filter((code) => !NOT_LANGUAGES.has(code));
    const boxes = installed.map((code) => {
      const box = el("input", {type: "checkbox", checked: chosen.includes(code), dataset: {language: code}});
      box.addEventListener("change", () => {
        const before = chosen;
        const next = box.checked ? [...chosen, code] : chosen.filter((c) => c !== code);
        if (next.length === 0) {
          box.checked = true;
          message.textContent = t("textLanguageNeeded");
          return;
        }
        chosen = next;
        save({languages: chosen.join("+")}, () => {
          chosen = before;
          box.checked = !box.checked;
        });
      });
      return el("label", {class: "check"}, box, el("span", {text: languageName(code)}));
    });

    // The counts move while the dialog is open: asked again a second after news of progress.
    let timer = 0;
    const listener = () => {
      if (!counts.isConnected) {
        this.listeners.delete(listener);
        return;
      }
      if (timer) return;
      timer = setTimeout(async () => {
        try {
          if (counts.isConnected) showCounts(await conn.call("text", "RETRIEVE", {}));
        } catch {
          // The last counts stay.
        } finally {
          timer = 0;
        }
      }, 1000);
    };
    this.listeners.add(listener);

    return el("section", {class: "text-state", id: "text-settings"},
      el("h3", {text: t("textSection")}), counts,
      el("label", {class: "check"}, ocr, el("span", {text: t("textOcrPictures")})),
      el("p", {class: "hint", text: t("textOcrHint")}),
      boxes.length ? el("fieldset", {class: "field-checks languages", id: "setting-textLanguages"},
                        el("legend", {text: t("textLanguages")}), boxes) : null);
  }
}
