// Reading the text of stored files for the content search: a quiet line in the status bar while
// it catches up, and its state and switches in the settings dialog.
import {el, $} from "./util.js";
import {t} from "./i18n.js";

// Fewer results than this after a content search, and pictures left unread are worth a word.
const FEW_RESULTS = 5;
// The views whose results a content search narrows.
const SEARCHED_VIEWS = new Set(["all", "created", "opened", "trash"]);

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
    this.hintAsked = 0;  // the last search the hint was asked for; an older answer is dropped
  }

  // Under the results of a content search that found little: how many pictures were not
  // searched because reading text in pictures is off, with a button that switches it on.
  async searchHint() {
    const app = this.app;
    const asked = ++this.hintAsked;
    const wanted = SEARCHED_VIEWS.has(app.view) && app.typeAhead.contentSearched() &&
      !app.results.held && app.results.total < FEW_RESULTS;
    let state = null;
    if (wanted) {
      try {
        state = await app.conn.call("text", "RETRIEVE", {});
      } catch {
        state = null;
      }
    }
    if (asked !== this.hintAsked) return;
    $("#ocr-hint")?.remove();
    if (!state || state.ocrPictures || !(state.picturesNotRead > 0)) return;
    const said = el("p", {text: t("ocrHint", {count: state.picturesNotRead.toLocaleString()})});
    const button = el("button", {id: "ocr-hint-switch", text: t("ocrHintSwitch")});
    button.addEventListener("click", async () => {
      button.disabled = true;
      try {
        await app.conn.call("text", "UPDATE", {ocrPictures: true});
        said.textContent = t("ocrHintOn");
        button.remove();
      } catch (error) {
        button.disabled = false;
        app.fail(error, t("errorTextSettings"));
      }
    });
    // After the spacer: below the cells of the few results, or below the empty card.
    $("#results").append(el("div", {id: "ocr-hint", class: "results-hint", role: "status"}, said, button));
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
    // The files that could not be read, in a view of their own.
    const showFailed = el("button", {type: "button", class: "link-button", id: "text-show-failed",
                                     text: t("textShowFailed"), hidden: true});
    showFailed.addEventListener("click", () => {
      this.app.dialogs.dialog.close("");
      this.app.setView("failed");
    });
    const showCounts = (s) => {
      const n = (value) => value.toLocaleString();
      // Each file counted once, the pictures left unread apart from those read: they add up.
      counts.textContent = typeof s.files === "number"
        ? t("textStateAll", {read: n(s.done - s.picturesNotRead), waiting: n(s.waiting), failed: n(s.failed),
                             pictures: n(s.picturesNotRead), files: n(s.files)})
        : t("textState", {done: n(s.done), waiting: n(s.waiting), failed: n(s.failed)});
      showFailed.hidden = !(s.failed > 0);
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
      el("h3", {text: t("textSection")}), counts, showFailed,
      el("label", {class: "check"}, ocr, el("span", {text: t("textOcrPictures")})),
      el("p", {class: "hint", text: t("textOcrHint")}),
      boxes.length ? el("fieldset", {class: "field-checks languages", id: "setting-textLanguages"},
                        el("legend", {text: t("textLanguages")}), boxes) : null);
  }
}
