// Starts the real binary on a scratch home and a headless chromium on its page.
import {execFileSync, spawn} from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {chromium} from "playwright-core";

export const SOURCE_DIR = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const BINARY = process.env.VANDREL_BINARY || path.join(SOURCE_DIR, "build/vandrel");
const CHROMIUM = process.env.VANDREL_CHROMIUM || "/usr/bin/chromium";

// Writes a sample file of a previewed format (jpg png webp gif tif heic avif svg pdf mp4 mov
// webm mkv) with the tool built beside the binary, and returns its bytes.
export function sample(format, file, width = 640, height = 428) {
  execFileSync(path.join(path.dirname(BINARY), "make_samples"), [format, file, String(width), String(height)]);
  return fs.readFileSync(file);
}

// Writes a document holding the words with the tool built beside the binary (pdf scan docx odt
// xlsx pptx epub; picture: a PNG of the words; locked: a PDF behind a password), and returns its
// bytes.
export function documentOf(format, file, ...words) {
  execFileSync(path.join(path.dirname(BINARY), "make_documents"), [format, file, ...words],
               {env: {...process.env, ASAN_OPTIONS: "detect_leaks=0"}});
  return fs.readFileSync(file);
}

export class Sandbox {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "vandrel-browser-"));
    this.home = path.join(this.root, "home");
    this.work = path.join(this.home, "Vandrel");
    this.config = path.join(this.home, ".config");  // never the real one: start at login writes there
    this.bin = path.join(this.root, "bin");
    this.opened = path.join(this.root, "opened.txt");
    fs.mkdirSync(this.work, {recursive: true});
    fs.mkdirSync(this.bin);
    // A desktop opener that only records what it was asked to open.
    fs.writeFileSync(path.join(this.bin, "xdg-open"), `#!/bin/sh\nprintf "%s\\n" "$*" >> "${this.opened}"\n`, {mode: 0o755});
  }

  store(name = "main") {
    return path.join(this.home, "stores", name);
  }

  // `more` is added to the configuration (log levels, for instance).
  async start(stores = ["main", "second"], port = 0, more = {}) {
    const config = {
      instanceActive: stores[0],
      instances: stores.map((name) => ({name, path: this.store(name), relative: false})),
      webPort: port,
      ...more,
    };
    fs.writeFileSync(path.join(this.work, "config.json"), JSON.stringify(config));
    const lock = path.join(this.work, "application.lock");
    fs.rmSync(lock, {force: true});
    this.proc = spawn(BINARY, [], {
      cwd: SOURCE_DIR,
      env: {...process.env, HOME: this.home, XDG_CONFIG_HOME: this.config, DISPLAY: ":97",
            PATH: `${this.bin}:${process.env.PATH}`},
      stdio: ["ignore", fs.openSync(path.join(this.root, "stdout.txt"), "w"), "inherit"],
    });
    const deadline = Date.now() + 20000;
    while (!(fs.existsSync(lock) && fs.readFileSync(lock, "utf8"))) {
      if (Date.now() > deadline || this.proc.exitCode !== null) throw new Error("vandrel did not start");
      await new Promise((r) => setTimeout(r, 50));
    }
    this.port = Number(fs.readFileSync(lock, "utf8"));
    this.url = `http://localhost:${this.port}/`;
  }

  openedPaths() {
    return fs.existsSync(this.opened) ? fs.readFileSync(this.opened, "utf8").trim().split("\n") : [];
  }

  // Ends the process and keeps its home, so that it can start again.
  async end() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill("SIGTERM");
      await new Promise((r) => this.proc.once("exit", r));
    }
  }

  async stop() {
    await this.end();
    fs.rmSync(this.root, {recursive: true, force: true});
  }
}

export async function launch(colorScheme = "light", viewport = {width: 1400, height: 860}) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const context = await browser.newContext({viewport, colorScheme});
  const page = await context.newPage();
  // Script errors and browser dialogs fail the test that caused them; the page has its own dialogs.
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(String(error)));
  page.on("dialog", (dialog) => {
    page.errors.push(`browser dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  return {browser, page};
}
