// Imports and uploads while the server stores them: how many files are done of how many were
// found, the folder at hand, and which files could not be added and why.
import {el, $} from "./util.js";
import {t} from "./i18n.js";

// How long the count of a finished run stays on screen when every file was added.
const SHOWN_AFTER = 8000;

export class ImportProgress {
  constructor(app) {
    this.app = app;
    this.jobs = new Map();  // job -> its last state, for the jobs since the bar was last empty
    this.hideTimer = 0;
    $("#imports-failures").addEventListener("click", () => this.showFailures());
    $("#imports-close").addEventListener("click", () => this.clear());
  }

  // A state of one job, as the server broadcasts it.
  update(state) {
    if (!state || typeof state.job !== "number") return;
    const before = this.jobs.get(state.job);
    this.jobs.set(state.job, state);
    this.render();
    // Files stored since the last state are objects now: the open view shows them.
    const stored = (s) => (s ? s.done - s.failed : 0);
    if (stored(state) > stored(before)) this.app.objectsArrived();
  }

  totals() {
    const sum = {found: 0, done: 0, failed: 0, waiting: 0, running: false, folder: "", failures: []};
    for (const job of this.jobs.values()) {
      sum.found += job.found;
      sum.done += job.done;
      sum.failed += job.failed;
      sum.waiting += job.finished ? 0 : (job.waiting || 0);
      sum.failures.push(...(job.failures || []));
      if (!job.finished) {
        sum.running = true;
        sum.folder = job.folder || sum.folder;
      }
    }
    return sum;
  }

  render() {
    const sum = this.totals();
    const parts = [sum.running
      ? t("importRunning", {done: sum.done, found: sum.found})
      : t("importFinished", {imported: sum.done - sum.failed, found: sum.found})];
    if (sum.running && sum.folder) parts.push(t("importFolder", {folder: sum.folder}));
    if (sum.waiting) parts.push(t("importWaiting", {count: sum.waiting}));
    if (sum.failed) parts.push(t("importFailed", {failed: sum.failed}));
    $("#imports-text").textContent = parts.join(" · ");
    // Files still arriving count towards the whole, so the bar never reaches its end early.
    const bar = $("#imports-bar");
    bar.hidden = !sum.running;
    if (sum.found + sum.waiting > 0) {
      bar.max = sum.found + sum.waiting;
      bar.value = sum.done;
    } else {
      bar.removeAttribute("value");
    }
    $("#imports-failures").hidden = sum.failed === 0;
    $("#imports-close").hidden = sum.running;
    $("#imports").hidden = false;
    clearTimeout(this.hideTimer);
    // A finished run with failures stays until it is closed, so that they can be looked at.
    if (!sum.running && sum.failed === 0) this.hideTimer = setTimeout(() => this.clear(), SHOWN_AFTER);
  }

  clear() {
    clearTimeout(this.hideTimer);
    this.jobs.clear();
    $("#imports").hidden = true;
  }

  showFailures() {
    const sum = this.totals();
    const more = sum.failed - sum.failures.length;
    this.app.dialogs.open(t("importFailuresTitle"), el("div", {class: "dialog-body"},
      el("p", {class: "hint", text: t("importFailuresHint")}),
      el("ul", {class: "failures"}, sum.failures.map((f) =>
        el("li", {}, el("span", {class: "failure-path", text: f.path}),
                     el("span", {class: "failure-reason", text: f.reason})))),
      more > 0 ? el("p", {text: t("importFailuresMore", {count: more})}) : null), {wide: true});
  }
}
