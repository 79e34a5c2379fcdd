// Small helpers for building the page without ever parsing markup from data.

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (value === true) node.setAttribute(key, "");
    else node.setAttribute(key, value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function $(selector, root = document) {
  return root.querySelector(selector);
}

export function formatDate(seconds, withTime = false) {
  if (!seconds) return "";
  const d = new Date(seconds * 1000);
  const date = d.toLocaleDateString(undefined, {year: "numeric", month: "2-digit", day: "2-digit"});
  if (!withTime) return date;
  return `${date} ${d.toLocaleTimeString(undefined, {hour: "2-digit", minute: "2-digit"})}`;
}

// Sizes are kept in KiB.
export function formatSize(kib) {
  if (kib < 1) return "< 1 KB";
  if (kib < 1024) return `${kib} KB`;
  if (kib < 1024 * 1024) return `${(kib / 1024).toFixed(1)} MB`;
  return `${(kib / 1024 / 1024).toFixed(1)} GB`;
}

// "2024-05-31" in a date input, as Unix seconds at local midnight; "" as 0.
export function dateInputToSeconds(value, endOfDay = false) {
  if (!value) return 0;
  const d = new Date(`${value}T00:00:00`);
  if (endOfDay) d.setDate(d.getDate() + 1);
  return Math.floor(d.getTime() / 1000);
}

export function secondsToDateInput(seconds) {
  if (!seconds) return "";
  const d = new Date(seconds * 1000);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// "IMG_0001.jpg" as {filename: "IMG_0001", extension: "jpg"}, as the results show a name; null
// for text without such an ending.
export function splitTypedName(text) {
  const match = /^(.*\S)\.([\p{L}\p{N}_-]{1,16})$/u.exec(text.trim());
  return match ? {filename: match[1], extension: match[2]} : null;
}

export function fileName(object) {
  return object.extension ? `${object.name}.${object.extension}` : object.name;
}

// Extensions the server makes thumbnails for; the content decides in the end. Documents and
// texts (the formats whose text is read) show the picture they carry or a page of their first lines.
const thumbnailed = new Set(["jpg", "jpeg", "png", "webp", "gif", "tif", "tiff", "heic", "heif", "avif",
                             "svg", "pdf", "mp4", "m4v", "webm", "mov", "mkv",
                             "odt", "ods", "odp", "odg", "ott", "docx", "docm", "dotx", "xlsx", "xlsm",
                             "pptx", "pptm", "epub", "html", "htm", "xhtml", "xht", "txt", "text", "md",
                             "markdown", "rst", "org", "tex", "log", "csv", "tsv", "json", "xml", "yaml",
                             "yml", "toml", "ini", "cfg", "conf", "srt", "vtt", "sub", "ass", "ssa", "lrc",
                             "c", "h", "cc", "cpp", "cxx", "hpp", "hh", "hxx", "m", "mm", "py", "js", "mjs",
                             "cjs", "ts", "tsx", "jsx", "java", "kt", "kts", "go", "rs", "rb", "php", "pl",
                             "pm", "lua", "swift", "cs", "fs", "scala", "hs", "ml", "clj", "el", "lisp",
                             "scm", "r", "jl", "dart", "sh", "bash", "zsh", "fish", "ps1", "bat", "cmd",
                             "sql", "css", "scss", "less", "vue", "svelte", "diff", "patch", "cmake", "mk",
                             "gradle", "properties", "bib", "nfo", "asc", "vcf", "ics"]);
export function hasThumbnail(object) {
  return object.type === "file" && thumbnailed.has(object.extension.toLowerCase());
}

// Pictures browsers show whose file is this small (KiB) are shown from the file itself: an
// icon of 16 pixels then keeps its size instead of a thumbnail blown up to the tile's width.
const OWN_SIZE_KIB = 48;
const OWN_SIZE_TYPES = new Set(["png", "gif", "webp", "jpg", "jpeg", "bmp"]);
export function shownAtOwnSize(object) {
  return object.type === "file" && object.size <= OWN_SIZE_KIB && OWN_SIZE_TYPES.has(object.extension.toLowerCase());
}

// How the full view shows a file, by its extension.
const KINDS = {
  picture: ["jpg", "jpeg", "png", "gif", "webp", "avif", "bmp", "ico"],
  // Formats browsers do not show, and drawings, which are never run as documents: the server
  // renders a picture of them.
  rendered: ["heic", "heif", "tif", "tiff", "svg"],
  pdf: ["pdf"],
  video: ["mp4", "m4v", "webm", "mov", "mkv", "ogv"],
  audio: ["mp3", "ogg", "oga", "opus", "flac", "wav", "m4a", "aac", "weba"],
  text: ["txt", "text", "md", "markdown", "csv", "tsv", "json", "xml", "html", "htm", "log", "ini", "cfg",
         "conf", "yaml", "yml", "toml", "c", "h", "cc", "cpp", "hpp", "py", "js", "mjs", "ts", "java", "go",
         "rs", "rb", "php", "sh", "bash", "css", "scss", "sql", "lua", "pl", "r", "swift", "kt", "cs", "tex",
         "rst", "org", "diff", "patch", "srt", "vtt"],
};
export function viewKind(object) {
  if (object.type !== "file") return "link";
  const ext = object.extension.toLowerCase();
  for (const [kind, extensions] of Object.entries(KINDS)) if (extensions.includes(ext)) return kind;
  return "other";
}

export function debounce(fn, ms) {
  let timer = 0;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}
