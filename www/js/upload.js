// Files and folders dropped onto the page, uploaded in batches with their folder paths and times.
import {$} from "./util.js";
import {t} from "./i18n.js";

const BATCH_FILES = 50;
const BATCH_BYTES = 256 * 1024 * 1024;

// Every file below a dropped entry, with its path inside what was dropped.
async function collect(entry, path, out) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    out.push({file, path: path + file.name});
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    for (;;) {
      const entries = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (entries.length === 0) break;
      for (const child of entries) await collect(child, `${path}${entry.name}/`, out);
    }
  }
}

export class Uploader {
  constructor(app) {
    this.app = app;
    const zone = $("#drop-zone");
    let depth = 0;
    const carriesFiles = (e) => [...(e.dataTransfer?.types || [])].includes("Files");
    document.addEventListener("dragenter", (e) => {
      if (!carriesFiles(e)) return;
      depth++;
      zone.hidden = false;
    });
    document.addEventListener("dragleave", () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) zone.hidden = true;
    });
    document.addEventListener("dragover", (e) => {
      if (carriesFiles(e)) e.preventDefault();
    });
    document.addEventListener("drop", async (e) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      depth = 0;
      zone.hidden = true;
      const files = [];
      const entries = [...e.dataTransfer.items].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
      if (entries.length) {
        for (const entry of entries) await collect(entry, "", files);
      } else {
        for (const file of e.dataTransfer.files) files.push({file, path: file.name});
      }
      this.upload(files);
    });
    // A picked folder's files carry their path inside it, as a dropped folder's do.
    for (const picker of ["#file-picker", "#folder-picker"]) {
      $(picker).addEventListener("change", (e) => {
        this.upload([...e.target.files].map((file) => ({file, path: file.webkitRelativePath || file.name})));
        e.target.value = "";
      });
    }
  }

  // Uploads files [{file, path}] in batches; shows progress and the result.
  async upload(files) {
    if (files.length === 0) return;
    const total = files.reduce((sum, f) => sum + f.file.size, 0);
    let sent = 0, stored = 0, failed = 0;
    const progress = $("#progress");
    progress.hidden = false;
    for (let i = 0; i < files.length;) {
      const batch = [];
      let bytes = 0;
      while (i < files.length && batch.length < BATCH_FILES && (batch.length === 0 || bytes + files[i].file.size <= BATCH_BYTES)) {
        bytes += files[i].file.size;
        batch.push(files[i++]);
      }
      const form = new FormData();
      for (const {file, path} of batch) {
        form.append("uploadPath", path);
        form.append("uploadModTime", String(Math.floor(file.lastModified / 1000)));
        form.append("file", file, file.name);
      }
      const done = i;
      const answer = await this.post(form, (loaded) => {
        const percent = total ? Math.round(((sent + loaded) / total) * 100) : 100;
        $("#progress-bar").value = percent;
        $("#progress-text").textContent = t("uploading", {done: Math.min(done, files.length), total: files.length, percent});
      });
      sent += bytes;
      const results = answer?.files || [];
      stored += results.filter((r) => r.success).length;
      failed += batch.length - results.filter((r) => r.success).length;
    }
    progress.hidden = true;
    this.app.toast(failed ? t("uploadedWithFailures", {stored, failed}) : t("uploaded", {stored}));
    await this.app.loadTags();
    if (this.app.settings.showUploadsAfterDrop === 1) this.app.setView("created");
    else await this.app.refresh();
  }

  post(form, onProgress) {
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open("POST", "/upload");
      xhr.responseType = "json";
      xhr.upload.onprogress = (e) => onProgress(e.loaded);
      xhr.onload = () => resolve(xhr.response);
      xhr.onerror = () => resolve(null);
      xhr.send(form);
    });
  }
}
