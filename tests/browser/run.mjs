// Browser tests: the real binary on a scratch store, driven through headless chromium.
import {after, afterEach, before, beforeEach, describe, it} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {Sandbox, launch} from "./harness.mjs";

// Polls fn until its value deep-equals expected; fails with the last value seen.
async function until(fn, expected, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    try {
      assert.deepStrictEqual(last, expected);
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The names of the objects on screen, in order.
const shown = (page) => page.$$eval("#results [role=option]", (nodes) => nodes.map((n) => n.title));
const sorted = async (page) => (await shown(page)).sort();

// The names of the loaded objects that carry the named tag, sorted.
const carrying = (page, tag) => page.evaluate((tag) => window.vandrel.results.loadedObjects()
  .filter((o) => o.tagIds.some((id) => window.vandrel.tags.get(id) === tag))
  .map((o) => o.name).sort(), tag);

async function openPage(sandbox, page) {
  await page.goto(sandbox.url);
  await page.waitForFunction(() => window.vandrel?.started === true);
}

// Drops files onto the page as a browser drop of plain files does.
async function dropFiles(page, files) {
  await page.evaluate((files) => {
    const transfer = new DataTransfer();
    for (const f of files) transfer.items.add(new File([f.content], f.name, {lastModified: f.modified}));
    document.dispatchEvent(new DragEvent("drop", {dataTransfer: transfer, bubbles: true, cancelable: true}));
  }, files);
}

async function addFilter(page, group, name) {
  await page.selectOption("#tag-group", group);
  await page.fill("#tag-input", name);
  await page.press("#tag-input", "Enter");
}

async function clearFilters(page) {
  await page.click("#clear-filters");
}

describe("objects and tags", () => {
  const sandbox = new Sandbox();
  let browser, page;

  before(async () => {
    await sandbox.start();
    ({browser, page} = await launch());
  });
  // Each test starts on a freshly loaded page: one that failed leaves no filter, selection or
  // dialog behind for the next.
  beforeEach(() => openPage(sandbox, page));
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  it("adds dropped files and a picked folder, with the folder names as tags", async () => {
    const modified = Date.UTC(2020, 4, 17, 12);
    await dropFiles(page, [{name: "notes.txt", content: "notes", modified},
                           {name: "plan.md", content: "# plan", modified}]);
    await until(() => sorted(page), ["notes.txt", "plan.md"]);

    const folder = path.join(sandbox.root, "picked", "trip");
    for (const [rel, text] of [["beach/sun.txt", "sun"], ["city/map.txt", "map"], ["report.txt", "r"]]) {
      fs.mkdirSync(path.dirname(path.join(folder, rel)), {recursive: true});
      fs.writeFileSync(path.join(folder, rel), text);
    }
    await page.setInputFiles("#folder-picker", folder);
    // The folder's files go through the import folder and arrive after it has been quiet.
    await until(() => sorted(page), ["map.txt", "notes.txt", "plan.md", "report.txt", "sun.txt"]);
    const tags = await page.evaluate(() => [...window.vandrel.tags.values()].sort());
    assert.deepEqual(tags, ["beach", "city", "trip"]);

    // The file keeps its own modification time as its creation date.
    const created = await page.evaluate(() =>
      window.vandrel.results.loadedObjects().find((o) => o.name === "notes").creationDate);
    assert.equal(created, modified / 1000);
  });

  it("filters by all of, any of and none of, and narrows by an available tag", async () => {
    await addFilter(page, "and", "trip");
    await until(() => sorted(page), ["map.txt", "report.txt", "sun.txt"]);
    await addFilter(page, "not", "beach");
    await until(() => sorted(page), ["map.txt", "report.txt"]);
    await clearFilters(page);

    await addFilter(page, "or", "beach");
    await addFilter(page, "or", "cit");  // completes to the first tag that starts so
    await until(() => sorted(page), ["map.txt", "sun.txt"]);
    await clearFilters(page);

    await addFilter(page, "and", "trip");
    await until(() => sorted(page), ["map.txt", "report.txt", "sun.txt"]);
    const available = await page.$$eval("#tags-available .tag-count",
                                        (nodes) => nodes.map((n) => n.textContent).sort());
    assert.deepEqual(available, ["beach1", "city1"]);
    await page.click("#tags-available .tag-count:has-text('city')");
    await until(() => sorted(page), ["map.txt"]);
    await until(() => page.$$eval("#group-and .chip", (n) => n.map((c) => c.textContent.replace("×", ""))),
                ["trip", "city"]);
    await clearFilters(page);

    await page.check("#untagged");
    await until(() => sorted(page), ["notes.txt", "plan.md"]);
    await clearFilters(page);
  });

  it("adds a tag to several selected objects", async () => {
    await until(() => (async () => (await shown(page)).length)(), 5);
    await page.click("#results [title='notes.txt']");
    await page.click("#results [title='plan.md']", {modifiers: ["Control"]});
    await page.fill("#bulk-tag", "Todo List");
    await page.press("#bulk-tag", "Enter");
    // The filter can name the tag once the server has made it and given it to both.
    await until(() => carrying(page, "Todo_List"), ["notes", "plan"]);
    await addFilter(page, "and", "todo_list");
    await until(() => sorted(page), ["notes.txt", "plan.md"]);
    await clearFilters(page);

    // The panel of a multiple selection removes a tag from all of them.
    await page.click("#results [title='sun.txt']");
    await page.click("#results [title='map.txt']", {modifiers: ["Control"]});
    await until(() => page.$$eval("#detail-tags .chip span", (n) => n.map((c) => c.textContent)),
                ["trip (2)", "beach (1)", "city (1)"]);
    await page.click("#detail-tags [aria-label='Remove trip from all selected']");
    await until(() => carrying(page, "trip"), ["report"]);
    await addFilter(page, "and", "trip");
    await until(() => sorted(page), ["report.txt"]);
    await clearFilters(page);
  });

  it("renames, merges and splits tags in the tag manager", async () => {
    const tagNames = () => page.evaluate(() => [...window.vandrel.tags.values()].sort());
    const row = (name) => page.locator("#tag-manager-list li").filter({has: page.locator(`input.tag-rename[value='${name}']`)});
    await page.click("#open-tags");

    // A name that is taken is refused in words, before anything is sent.
    await row("city").locator("input.tag-rename").fill("beach");
    await row("city").locator("input.tag-rename").press("Enter");
    await until(() => page.textContent("#tag-message"), "A tag named “beach” exists already.");

    await row("city").locator("input.tag-rename").fill("town");
    await row("city").locator("input.tag-rename").press("Enter");
    await until(tagNames, ["Todo_List", "beach", "town", "trip"]);

    await row("beach").locator("input[type=checkbox]").check();
    await row("town").locator("input[type=checkbox]").check();
    await page.click("text=Merge selected tags…");
    await page.selectOption("#merge-target", {label: "town"});
    await page.click(".merge-row button");
    await until(tagNames, ["Todo_List", "town", "trip"]);

    await row("Todo_List").locator("button", {hasText: "Split"}).click();
    await page.fill(".split-names", "todo, later");
    await page.press(".split-names", "Enter");
    await until(tagNames, ["later", "todo", "town", "trip"]);
    await page.click("#dialog .dialog-head button");

    // The merged tag carries the objects of both; the split tags carry the old tag's objects.
    await addFilter(page, "and", "town");
    await until(() => sorted(page), ["map.txt", "sun.txt"]);
    await clearFilters(page);
    await addFilter(page, "and", "later");
    await until(() => sorted(page), ["notes.txt", "plan.md"]);
    await clearFilters(page);
  });

  it("lists a pinned object first until it is unpinned", async () => {
    await page.selectOption("#order-by", "filename");
    await until(() => shown(page), ["sun.txt", "report.txt", "plan.md", "notes.txt", "map.txt"]);
    await page.click("#results [title='notes.txt']");
    await page.click("#action-pin");
    await until(() => shown(page), ["notes.txt", "sun.txt", "report.txt", "plan.md", "map.txt"]);
    const stored = await page.evaluate(() => window.vandrel.settings.objectIdsPinned.length);
    assert.equal(stored, 1);
    // From the keyboard: the arrows move the selection, p pins and unpins.
    await page.click("#results [title='sun.txt']");
    await page.keyboard.press("ArrowLeft");
    await until(() => page.evaluate(() => window.vandrel.selectedObjects().map((o) => o.name)), ["notes"]);
    await page.keyboard.press("p");
    await until(() => shown(page), ["sun.txt", "report.txt", "plan.md", "notes.txt", "map.txt"]);
  });

  it("opens a file with the desktop's program", async () => {
    await page.dblclick("#results [title='report.txt']");
    // The page itself was opened at start; the file comes after it.
    const files = () => sandbox.openedPaths().filter((p) => !p.startsWith("http"));
    await until(() => files().length, 1);
    const [opened] = files();
    assert.match(opened, /report\.txt$/);
    assert.equal(fs.readFileSync(opened, "utf8"), "r");
  });

  it("trashes, restores and deletes an object for good", async () => {
    await page.click("#results [title='map.txt']");
    await page.keyboard.press("Delete");
    await until(() => sorted(page), ["notes.txt", "plan.md", "report.txt", "sun.txt"]);
    await page.click("#view-trash");
    await until(() => shown(page), ["map.txt"]);
    await page.click("#results [title='map.txt']");
    await page.click("#action-delete");
    await page.click("#dialog button.danger");
    await until(() => shown(page), []);
    await page.click("#view-all");
    await until(() => sorted(page), ["notes.txt", "plan.md", "report.txt", "sun.txt"]);
  });
});

describe("settings, stores and languages", () => {
  const sandbox = new Sandbox();
  let browser, page;

  before(async () => {
    await sandbox.start(["main", "second"]);
    ({browser, page} = await launch());
  });
  // Each test starts on a freshly loaded page: one that failed leaves no filter, selection or
  // dialog behind for the next.
  beforeEach(() => openPage(sandbox, page));
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  it("shows why a bad value is refused and keeps a good one", async () => {
    await page.click("#open-settings");
    await page.fill("#setting-limit", "ten");
    await page.press("#setting-limit", "Tab");
    await until(() => page.textContent("#settings-message"), "“Objects per page” must be a whole number.");
    assert.equal(await page.getAttribute("#setting-limit", "aria-invalid"), "true");
    await page.fill("#setting-displayGrid", "aNx");
    await page.press("#setting-displayGrid", "Tab");
    await until(() => page.textContent("#settings-message"),
                "Fields may only use the letters a, N, E, S, C, D, t and u.");

    await page.fill("#setting-limit", "40");
    await page.press("#setting-limit", "Tab");
    await until(() => page.evaluate(() => window.vandrel.settings.limit), 40);
    assert.equal(await page.textContent("#settings-message"), "");
    await page.click("#dialog .dialog-head button");
  });

  it("switches start at login, reading its state from the entry", async () => {
    const entry = path.join(sandbox.config, "autostart", "vandrel.desktop");
    await page.click("#open-settings");
    assert.equal(await page.isChecked("#setting-startAtLogin"), false);
    await page.check("#setting-startAtLogin");
    await until(() => fs.existsSync(entry), true);
    await page.click("#dialog .dialog-head button");
    await page.click("#open-settings");
    assert.equal(await page.isChecked("#setting-startAtLogin"), true);
    await page.uncheck("#setting-startAtLogin");
    await until(() => fs.existsSync(entry), false);

    // A folder that cannot take the entry: the switch says so and shows the state as it is.
    fs.rmSync(path.join(sandbox.config, "autostart"), {recursive: true, force: true});
    fs.writeFileSync(path.join(sandbox.config, "autostart"), "");
    await page.click("#setting-startAtLogin");
    await until(() => page.textContent("#settings-message"), "Start at login could not be changed.");
    assert.equal(await page.isChecked("#setting-startAtLogin"), false);
    fs.rmSync(path.join(sandbox.config, "autostart"));
    await page.click("#dialog .dialog-head button");
  });

  it("switches the store and shows its objects", async () => {
    await dropFiles(page, [{name: "first-store.txt", content: "1", modified: Date.now()}]);
    await until(() => shown(page), ["first-store.txt"]);
    await page.click("#open-settings");
    await page.selectOption("#setting-instanceActive", "second");
    await until(() => page.evaluate(() => window.vandrel.settings.instanceActive), "second");
    await until(() => shown(page), []);
    // The new store has its own settings, not the first store's.
    assert.equal(await page.evaluate(() => window.vandrel.settings.limit), 100);
    assert.ok(fs.existsSync(path.join(sandbox.store("second"), "store.db")));

    await page.click("#open-settings");
    await page.selectOption("#setting-instanceActive", "main");
    await until(() => shown(page), ["first-store.txt"]);
  });

  it("switches the language of every text", async () => {
    await page.click("#open-settings");
    await page.selectOption("#setting-language", "german");
    await until(() => page.textContent("#view-trash"), "Papierkorb");
    assert.equal(await page.getAttribute("html", "lang"), "de");
    assert.equal(await page.textContent("#dialog h2"), "Einstellungen");
    await page.click("#dialog .dialog-head button");
    await until(() => page.textContent("#result-count"), "1 Objekt");

    // Every key of one language exists in the other.
    const source = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../texts");
    for (const section of ["Tray", "Web"]) {
      const keys = (file) => Object.keys(JSON.parse(fs.readFileSync(path.join(source, file)))[section]).sort();
      assert.deepEqual(keys("german"), keys("english"), section);
    }
  });
});

describe("connection", () => {
  const sandbox = new Sandbox();
  let browser, page;

  before(async () => {
    await sandbox.start(["main"]);
    ({browser, page} = await launch());
  });
  // Each test starts on a freshly loaded page: one that failed leaves no filter, selection or
  // dialog behind for the next.
  beforeEach(() => openPage(sandbox, page));
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  it("announces a lost connection and comes back by itself", async () => {
    await dropFiles(page, [{name: "kept.txt", content: "k", modified: Date.now()}]);
    await until(() => shown(page), ["kept.txt"]);
    const port = sandbox.port;
    await sandbox.end();
    await until(() => page.textContent("#connection"), "Connection lost – trying again…");
    await sandbox.start(["main"], port);
    await until(() => page.textContent("#connection"), "");
    // The page works again: a request made now is answered.
    await page.fill("#filename", "kep");
    await until(() => shown(page), ["kept.txt"]);
    await page.fill("#filename", "nothing like it");
    await until(() => shown(page), []);
  });
});
