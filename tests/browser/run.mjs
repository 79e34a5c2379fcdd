// Browser tests: the real binary on a scratch store, driven through headless chromium.
import {after, afterEach, before, beforeEach, describe, it} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {Sandbox, documentOf, launch, sample} from "./harness.mjs";

// Polls fn until its value deep-equals expected; fails with the last value seen. The bound only
// ends a wait that would never end: a sanitizer build on a busy machine imports slowly.
async function until(fn, expected, timeout = 180000) {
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

// Drops files onto the page as a browser drop of plain files does; content is text or bytes.
async function dropFiles(page, files) {
  files = files.map((f) => ({...f, content: typeof f.content === "string" ? f.content : {base64: f.content.toString("base64")}}));
  await page.evaluate((files) => {
    const transfer = new DataTransfer();
    for (const f of files) {
      const content = typeof f.content === "string" ? f.content
        : Uint8Array.from(atob(f.content.base64), (c) => c.charCodeAt(0));
      transfer.items.add(new File([content], f.name, {lastModified: f.modified}));
    }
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

  it("shows a tag change of another page at once, and keeps the search, filters, order and view over a reload", async () => {
    const other = await page.context().newPage();
    const otherErrors = [];
    other.on("pageerror", (error) => otherErrors.push(String(error)));
    try {
      await openPage(sandbox, other);
      await until(() => (async () => (await shown(page)).length)(), 5);
      await page.click("#results [title='notes.txt']");
      await page.click("#results [title='plan.md']", {modifiers: ["Control"]});
      await page.fill("#bulk-tag", "both tabs");
      await page.press("#bulk-tag", "Enter");
      await until(() => carrying(other, "both_tabs"), ["notes", "plan"]);
      await page.click("#detail-tags [aria-label='Remove both_tabs from all selected']");
      await until(() => carrying(other, "both_tabs"), []);
      await page.evaluate(() => window.vandrel.conn.call("tag", "DELETE", {id: window.vandrel.tagByName("both_tabs")}));
      await until(() => other.evaluate(() => window.vandrel.tagByName("both_tabs")), null);
      assert.deepEqual(otherErrors, []);
    } finally {
      await other.close();
    }

    await page.selectOption("#order-by", "filename");
    await page.click("#order-dir");
    await addFilter(page, "and", "trip");
    await page.fill("#filename", "report");
    await page.press("#filename", "Enter");
    await until(() => shown(page), ["report.txt"]);
    const state = () => page.evaluate(() => [document.querySelector("#filename").value,
      [...document.querySelectorAll("#group-and .chip")].map((c) => c.textContent.replace("×", "")),
      window.vandrel.filters.orderBy, window.vandrel.filters.orderDir, window.vandrel.view]);
    const before = await state();
    await page.reload();
    await page.waitForFunction(() => window.vandrel?.started === true);
    await until(() => shown(page), ["report.txt"]);
    assert.deepEqual(await state(), before);

    await page.click("#view-trash");
    await page.reload();
    await page.waitForFunction(() => window.vandrel?.started === true);
    assert.equal(await page.getAttribute("#view-trash", "aria-pressed"), "true");
    await page.click("#view-all");
    await clearFilters(page);
    await page.selectOption("#order-by", "creationDate");
    await page.click("#order-dir");
    await until(() => page.evaluate(() => location.hash), "");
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

describe("notices and undo", () => {
  const sandbox = new Sandbox();
  let browser, page;
  const toast = () => page.textContent("#toast:not([hidden]) .toast-text").catch(() => null);
  // The tags of a, b and c, which the undo tests change.
  const tagsOf = (page) => page.evaluate(() => Object.fromEntries(window.vandrel.results.loadedObjects()
    .filter((o) => ["a", "b", "c"].includes(o.name)).map((o) => [o.name, o.tagIds.map((id) => window.vandrel.tags.get(id)).sort()])));
  const pick = async (...names) => {
    await page.click(`#results [title='${names[0]}'] .cell-title`);
    for (const name of names.slice(1)) await page.click(`#results [title='${name}'] .cell-title`, {modifiers: ["Control"]});
    await until(() => page.evaluate(() => window.vandrel.selection.size), names.length);
  };
  // The toast lies in the top layer, over an open dialog too.
  const toastOnTop = () => page.evaluate(() => document.querySelector("#toast").matches(":popover-open"));

  before(async () => {
    await sandbox.start(["main"]);
    ({browser, page} = await launch());
    await openPage(sandbox, page);
    // a, b and c for the undo tests; p, q and r for the notices.
    const names = ["a.txt", "b.txt", "c.txt", "p.txt", "q.txt", "r.txt"];
    await dropFiles(page, names.map((name) => ({name, content: name, modified: Date.now()})));
    await until(() => sorted(page), names);
    await page.evaluate(async () => {
      const conn = window.vandrel.conn;
      const objects = (await conn.call("object", "RETRIEVE", {limit: 0})).objects;
      const id = (name) => objects.find((o) => o.name === name).id;
      const keep = (await conn.call("tag", "CREATE", {name: "keep"})).id;
      const old = (await conn.call("tag", "CREATE", {name: "old"})).id;
      await conn.call("tag", "CREATE", {name: "draft"});
      for (const name of ["a", "b", "c"]) await conn.call("object", "UPDATE", {id: id(name), tagIdsAdd: [keep]});
      await conn.call("object", "UPDATE", {id: id("a"), tagIdsAdd: [old]});
    });
  });
  beforeEach(() => openPage(sandbox, page));
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  it("says what each action did", async () => {
    const actions = [
      ["open with Ctrl+Enter", async () => {
        await pick("p.txt");
        await page.keyboard.press("Control+Enter");
      }, "“p.txt” opened."],
      ["open two", async () => {
        await pick("p.txt", "q.txt");
        await page.click("#action-open");
      }, "2 objects opened."],
      ["trash with Delete", async () => {
        await pick("r.txt");
        await page.keyboard.press("Delete");
      }, "“r.txt” moved to the trash."],
      ["delete for good", async () => {
        await page.click("#view-trash");
        await until(() => shown(page), ["r.txt"]);
        await pick("r.txt");
        await page.click("#action-delete");
        await page.click("#dialog button.danger");
      }, "“r.txt” deleted for good."],
      ["rename a tag", async () => {
        await page.click("#open-tags");
        const rename = page.locator("#tag-manager-list input.tag-rename[value='draft']");
        await rename.fill("drafts");
        await rename.press("Enter");
      }, "Tag “draft” renamed to “drafts”."],
      ["add a tag to several", async () => {
        await pick("p.txt", "q.txt");
        await page.fill("#bulk-tag", "new");
        await page.press("#bulk-tag", "Enter");
      }, "Tag “new” added to 2 objects."],
      ["remove a tag from several", async () => {
        await pick("p.txt", "q.txt");
        await page.click("#detail-tags [aria-label='Remove new from all selected']");
      }, "Tag “new” removed from 2 objects."],
    ];
    for (const [name, act, said] of actions) {
      await openPage(sandbox, page);
      await act();
      await until(toast, said);
      assert.ok(await toastOnTop(), name);
    }
    assert.ok(sandbox.openedPaths().some((p) => p.endsWith("p.txt")));
  });

  it("brings trashed objects back with Undo", async () => {
    const shownOf = async (...names) => (await sorted(page)).filter((name) => names.includes(name));
    await pick("a.txt", "c.txt");
    await page.keyboard.press("Delete");
    await until(toast, "2 objects moved to the trash.");
    await until(() => shownOf("a.txt", "b.txt", "c.txt"), ["b.txt"]);
    await page.click("#toast .toast-undo");
    await until(toast, "2 objects restored from the trash.");
    await until(() => shownOf("a.txt", "b.txt", "c.txt"), ["a.txt", "b.txt", "c.txt"]);
    assert.equal(await page.$("#toast .toast-undo"), null);  // an undo is not undone again
    await page.click("#view-trash");
    await until(async () => (await shown(page)).filter((name) => ["a.txt", "c.txt"].includes(name)), []);
  });

  it("puts the tags of several objects back as they were with Undo", async () => {
    const before = {a: ["keep", "old"], b: ["keep"], c: ["keep"]};
    await until(() => tagsOf(page), before);
    const changes = [
      // The tag taken from all: each gets it back.
      ["remove", async () => page.click("#detail-tags [aria-label='Remove keep from all selected']"),
       "Tag “keep” removed from 3 objects.", {a: ["old"], b: [], c: []}],
      // A tag one had already stays on it; the others lose it again.
      ["add", async () => {
        await page.fill("#bulk-tag", "old");
        await page.press("#bulk-tag", "Enter");
      }, "Tag “old” added to 2 objects.", {a: ["keep", "old"], b: ["keep", "old"], c: ["keep", "old"]}],
    ];
    for (const [name, change, said, after] of changes) {
      await openPage(sandbox, page);
      await pick("a.txt", "b.txt", "c.txt");
      await change();
      await until(toast, said);
      await until(() => tagsOf(page), after);
      await page.click("#toast .toast-undo");
      await until(() => tagsOf(page), before);
      assert.notEqual(await toast(), said, name);
    }
    // A tag made by the change goes with its undo.
    await pick("b.txt", "c.txt");
    await page.fill("#bulk-tag", "fresh");
    await page.press("#bulk-tag", "Enter");
    await until(toast, "Tag “fresh” added to 2 objects.");
    await page.click("#toast .toast-undo");
    await until(() => tagsOf(page), before);
    await until(() => page.evaluate(() => [...window.vandrel.tags.values()].includes("fresh")), false);
  });
});

describe("layout at 1280 and 1920 pixels", () => {
  const sandbox = new Sandbox();
  let browser, page;
  const widths = [1280, 1920];
  const language = async (name, lang) => {
    await page.evaluate((name) => window.vandrel.saveSetting("language", name).then(() => window.vandrel.loadCaptions()), name);
    await until(() => page.getAttribute("html", "lang"), lang);
  };

  before(async () => {
    await sandbox.start(["main"]);
    ({browser, page} = await launch());
  });
  beforeEach(() => openPage(sandbox, page));
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  it("gives an empty store its own tip, and tips in the page's language", async () => {
    await page.waitForSelector("#empty-state:not([hidden]) .first-run");
    await until(() => page.textContent("#tip"), "Tip: files dropped onto this page or put into the import folder are added to the store.");
    await dropFiles(page, [{name: "one.txt", content: "1", modified: Date.now()}]);
    await until(() => shown(page), ["one.txt"]);
    await until(async () => /^Tip: /.test(await page.textContent("#tip")) && !/import folder are added/.test(await page.textContent("#tip")), true);
    await language("german", "de");
    try {
      assert.match(await page.textContent("#tip"), /^Tipp: /);
    } finally {
      await language("english", "en");
    }
  });

  it("keeps the toolbar of a selection in one row, and tag chips whole beside the detail panel", async () => {
    const names = ["mountains", "landscape", "holiday", "family"];
    await page.evaluate(async (names) => {
      const conn = window.vandrel.conn;
      await window.vandrel.uploader.upload([{file: new File(["v"], "view.txt"), path: "view.txt"},
                                            {file: new File(["o"], "other.txt"), path: "other.txt"}]);
      const id = (await conn.call("object", "RETRIEVE", {limit: 0})).objects.find((o) => o.name === "view").id;
      const tagIds = [];
      for (const name of names) tagIds.push((await conn.call("tag", "CREATE", {name})).id);
      await conn.call("object", "UPDATE", {id, tagIdsAdd: tagIds});
      await window.vandrel.loadTags();
      await window.vandrel.refresh();
    }, names);
    await page.waitForSelector("#results [title='view.txt'] .mini-tags");
    // The vertical middles of what the toolbar shows, which one row has within a few pixels.
    const rows = () => page.$eval(".toolbar", (bar) => {
      const middles = [...bar.querySelectorAll(":scope > *, #selection-actions > *")].filter((n) => n.offsetParent)
        .map((n) => n.getBoundingClientRect().top + n.offsetHeight / 2);
      return {spread: Math.max(...middles) - Math.min(...middles), overflow: bar.scrollWidth > bar.clientWidth};
    });
    const chips = () => page.$eval("#results [title='view.txt'] .mini-tags", (box) => {
      const outer = box.getBoundingClientRect();
      return [...box.children].map((c) => {
        const r = c.getBoundingClientRect();
        return [c.textContent, c.scrollWidth <= c.clientWidth && r.right <= outer.right + 0.5 && r.bottom <= outer.bottom + 0.5];
      });
    });
    for (const lang of [["english", "en"], ["german", "de"]]) {
      await language(...lang);
      try {
        for (const width of widths) {
          await page.setViewportSize({width, height: 860});
          await page.click("#results [title='view.txt'] .cell-title");
          await page.click("#results [title='other.txt'] .cell-title", {modifiers: ["Control"]});
          await page.waitForSelector("#detail:not([hidden]) #detail-tags");
          await until(async () => (await rows()).spread < 4 && !(await rows()).overflow, true, 5000)
            .catch(async () => assert.fail(`${lang[0]} at ${width}: ${JSON.stringify(await rows())}`));
          assert.deepEqual(await chips(), names.map((name) => [name, true]), `${lang[0]} at ${width}`);
          await page.keyboard.press("Escape");
        }
      } finally {
        await page.setViewportSize({width: 1400, height: 860});
        await language("english", "en");
      }
    }
  });

  it("fits the German tag filter's placeholder in its field at both widths", async () => {
    await language("german", "de");
    try {
      for (const width of widths) {
        await page.setViewportSize({width, height: 860});
        // The placeholder as the field's text: the field's scroll width tells whether it is cut.
        // The sidebar scrolls, as it does with many tags.
        const field = await page.$eval("#tag-input", (input) => {
          document.querySelector(".sidebar").style.overflowY = "scroll";
          input.value = input.placeholder;
          const field = {text: input.value, scrollWidth: input.scrollWidth, clientWidth: input.clientWidth};
          input.value = "";
          return field;
        });
        assert.ok(field.scrollWidth <= field.clientWidth, `at ${width}: ${JSON.stringify(field)}`);
      }
    } finally {
      await page.setViewportSize({width: 1400, height: 860});
      await language("english", "en");
    }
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
    // The grid's fields are named check boxes; the setting keeps its letters in the order written.
    const gridField = (name) => page.locator("#setting-displayGrid label", {hasText: new RegExp(`^${name}$`)}).locator("input");
    await gridField("Size").uncheck();
    await until(() => page.evaluate(() => window.vandrel.settings.displayGrid), "aCENt");
    await gridField("Changed").check();
    await until(() => page.evaluate(() => window.vandrel.settings.displayGrid), "aCENtD");
    assert.equal(await gridField("Created").isChecked(), true);

    await page.fill("#setting-limit", "40");
    await page.press("#setting-limit", "Tab");
    await until(() => page.evaluate(() => window.vandrel.settings.limit), 40);
    assert.equal(await page.textContent("#settings-message"), "");
    await page.click("#dialog .dialog-head button");
    await page.evaluate(() => window.vandrel.saveSetting("displayGrid", "aCENSt"));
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
    await until(() => page.textContent("#dialog h2"), "Einstellungen");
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
  // Each test starts on a freshly loaded page, with the server running again where one that
  // failed left it ended.
  beforeEach(async () => {
    if (sandbox.proc.exitCode !== null) await sandbox.start(["main"], sandbox.port);
    await openPage(sandbox, page);
  });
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

  // The page told its user the trash failed: it must not happen once the server is back.
  it("never carries out a change it reported as failed while the server was away", async () => {
    await dropFiles(page, [{name: "stays.txt", content: "s", modified: Date.now()}]);
    await until(async () => (await shown(page)).includes("stays.txt"), true);
    const id = await page.evaluate(() => window.vandrel.results.loadedObjects().find((o) => o.name === "stays").id);
    // Every toast is recorded: the next one replaces it soon after.
    await page.evaluate(() => {
      window.toasts = [];
      const node = document.querySelector("#toast");
      new MutationObserver(() => window.toasts.push(node.textContent))
        .observe(node, {childList: true, characterData: true, subtree: true});
    });
    await page.click("#results [title='stays.txt']");
    const port = sandbox.port;
    await sandbox.end();
    await until(() => page.textContent("#connection"), "Connection lost – trying again…");
    await page.keyboard.press("Delete");
    const toasts = () => page.evaluate(() => window.toasts);
    await until(async () => (await toasts()).includes("The object could not be moved to the trash."), true);
    await sandbox.start(["main"], port);
    await until(() => page.textContent("#connection"), "");
    assert.equal((await page.evaluate((id) => window.vandrel.details(id), id)).trashed, false);
  });

  it("stays empty in a frame of another page", async () => {
    // A page of no origin of the app's; setContent waits for the frame's load, refused or not.
    await page.goto("about:blank");
    await page.setContent(`<iframe id="app" src="${sandbox.url}/" width="800" height="600"></iframe>`);
    const frame = await (await page.$("#app")).contentFrame();
    assert.equal(await frame.$("#results"), null);
    // The browser says why it refused the frame; nothing else went wrong.
    const errors = page.errors.splice(0);
    assert.ok(errors.every((e) => /frame|ancestor/i.test(e)), errors.join("\n"));
  });
});

describe("full view, files stored twice and tag counts", () => {
  const sandbox = new Sandbox();
  let browser, page;
  const viewerTitle = () => page.evaluate(() => document.querySelector("#viewer").hidden ? null
                                                                                           : document.querySelector("#viewer-title").textContent);
  const idOf = (name) => page.evaluate((name) => window.vandrel.results.loadedObjects().find((o) => `${o.name}.${o.extension}` === name).id, name);
  // A script that, were it ever run, tells the page so and drives the WebSocket to store a link.
  const hostile = `<script>parent.postMessage("script ran", "*");
    new WebSocket("ws://" + location.host + "/ws").onopen = (e) => e.target.send(JSON.stringify({transactionNr: 1,
      requests: [{ressource: "object", action: "CREATE", payload: {method: "new", type: "url", object: {url: "https://pwned.example/"}}}]}));
    try { parent.document.title = "pwned"; } catch {}</script>`;

  before(async () => {
    await sandbox.start(["main"]);
    ({browser, page} = await launch());
    await openPage(sandbox, page);
    const dir = fs.mkdtempSync(path.join(sandbox.root, "samples-"));
    const modified = Date.now();
    await dropFiles(page, [
      {name: "a-picture.png", content: sample("png", path.join(dir, "png"), 1200, 800), modified},
      {name: "b-video.webm", content: sample("webm", path.join(dir, "webm"), 320, 240), modified},
      {name: "c-photo.heic", content: sample("heic", path.join(dir, "heic"), 320, 240), modified},
      {name: "d-notes.txt", content: "plain <b>words</b>", modified},
      {name: "e-page.html", content: `<!doctype html><html><body>${hostile}</body></html>`, modified},
      {name: "f-drawing.svg", content: `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill="teal"/>${hostile}</svg>`, modified},
      {name: "g-copy.png", content: sample("png", path.join(dir, "png"), 1200, 800), modified},
    ]);
    await until(async () => (await shown(page)).length, 7);
    // Two objects a page, ordered by name: the full view crosses pages.
    await page.evaluate(() => window.vandrel.saveSetting("limit", "2"));
    await page.selectOption("#order-by", "filename");
    await page.click("#order-dir");
    await until(() => shown(page), ["a-picture.png", "b-video.webm", "c-photo.heic", "d-notes.txt", "e-page.html",
                                    "f-drawing.svg", "g-copy.png"]);
  });
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  it("opens from a preview, zooms, moves across pages and closes with Escape", async () => {
    await page.click("#results [title='a-picture.png'] img.preview");
    await until(viewerTitle, "a-picture.png");
    await page.waitForFunction(() => document.querySelector(".viewer-picture")?.naturalWidth === 1200);
    const width = () => page.$eval(".viewer-picture", (img) => Math.round(img.getBoundingClientRect().width));
    const fitted = await width();
    assert.ok(fitted < 1200, `fitted to the window: ${fitted}`);
    await page.keyboard.press("+");
    await until(async () => (await width()) > fitted, true);
    await page.keyboard.press("1");
    await until(width, 1200);
    await until(() => page.textContent("#viewer-zoom-level"), "100 %");
    await page.keyboard.press("0");
    await until(width, fitted);

    await page.keyboard.press("ArrowRight");
    await until(viewerTitle, "b-video.webm");
    await page.keyboard.press("Escape");  // a focused player keeps the arrows, not Escape
    await until(viewerTitle, null);
    await page.keyboard.press("Enter");
    await until(viewerTitle, "b-video.webm");
    // The next object lies on the second page, which loads as the view reaches it; a picture
    // browsers cannot show comes rendered by the server.
    await page.click("#viewer-next");
    await until(viewerTitle, "c-photo.heic");
    await page.waitForFunction(() => document.querySelector(".viewer-picture")?.naturalWidth === 320);
    assert.match(await page.getAttribute(".viewer-picture", "src"), /^\/render\//);
    await page.keyboard.press("ArrowRight");
    await until(viewerTitle, "d-notes.txt");
    await until(() => page.textContent(".viewer-text"), "plain <b>words</b>");
    assert.equal(await page.$(".viewer-text b"), null);
    await page.keyboard.press("ArrowLeft");
    await until(viewerTitle, "c-photo.heic");
    await page.keyboard.press("Escape");
    await until(viewerTitle, null);
    // Where the view stood is selected.
    assert.deepEqual(await page.evaluate(() => window.vandrel.selectedObjects().map((o) => o.name)), ["c-photo"]);

    // From the list, with Space, and from the detail panel.
    await page.keyboard.press("v");
    await page.click("#results [title='d-notes.txt'] .col-N");
    await page.keyboard.press(" ");
    await until(viewerTitle, "d-notes.txt");
    await page.keyboard.press("Escape");
    await page.keyboard.press("v");
    // A file without a preview has none in its panel either, not a stray word.
    await until(() => page.textContent("#detail h2"), "d-notes.txt");
    assert.equal(await page.$eval("#detail", (d) => [...d.childNodes].some((n) => n.nodeType === Node.TEXT_NODE)), false);
    await page.click("#detail-view");
    await until(viewerTitle, "d-notes.txt");
    await page.keyboard.press("Escape");
    await until(viewerTitle, null);
  });

  it("plays a video and seeks in it through ranges", async () => {
    // A video the page has not played yet, so the browser has none of it.
    const dir = fs.mkdtempSync(path.join(sandbox.root, "video-"));
    await dropFiles(page, [{name: "h-clip.webm", content: sample("webm", path.join(dir, "webm"), 320, 240), modified: Date.now()}]);
    await until(async () => (await shown(page)).includes("h-clip.webm"), true);
    const id = await idOf("h-clip.webm");
    const partial = [];
    const listener = (response) => {
      if (new URL(response.url()).pathname === `/file/${id}` && response.status() === 206) partial.push(response.url());
    };
    page.on("response", listener);
    await page.click("#results [title='h-clip.webm'] .cell-title");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".viewer-video")?.readyState >= 1);
    const duration = await page.$eval(".viewer-video", (v) => v.duration);
    assert.ok(duration > 4, `duration ${duration}`);
    await page.$eval(".viewer-video", (v) => new Promise((resolve) => {
      v.addEventListener("seeked", resolve, {once: true});
      v.currentTime = 4;
    }));
    assert.ok(Math.abs(await page.$eval(".viewer-video", (v) => v.currentTime) - 4) < 0.5);
    await until(() => partial.length > 0, true);  // a range request answered 206
    page.off("response", listener);
    await page.keyboard.press("Escape");
    await page.evaluate((id) => window.vandrel.conn.call("object", "UPDATE", {id, trash: true}), id);
    await page.evaluate(() => window.vandrel.refresh());
    await until(async () => (await shown(page)).includes("h-clip.webm"), false);
  });

  it("never runs a stored HTML or SVG file's script in the page's origin", async () => {
    const messages = [];
    await page.exposeFunction("reportMessage", (m) => messages.push(m));
    await page.evaluate(() => window.addEventListener("message", (e) => window.reportMessage(String(e.data))));
    const title = await page.title();
    // The detector works: a message posted to the page is reported. (The page's own policy
    // runs no inline script, so the hostile one cannot be tried in a frame of it.)
    await page.evaluate(() => window.postMessage("script ran", "*"));
    await until(() => messages.length, 1);
    messages.length = 0;

    for (const name of ["e-page.html", "f-drawing.svg"]) {
      const id = await idOf(name);
      await page.click(`#results [title='${name}']`);
      await page.keyboard.press("Enter");
      await until(viewerTitle, name);
      if (name.endsWith(".svg")) await page.waitForFunction(() => document.querySelector(".viewer-picture")?.naturalWidth > 0);
      else await until(async () => (await page.textContent(".viewer-text")).includes("parent.postMessage"), true);
      await page.keyboard.press("Escape");
      // Followed as a link, inside the page or on its own, the file is text in a sandbox.
      await page.evaluate((id) => new Promise((resolve) => {
        const frame = Object.assign(document.createElement("iframe"), {src: `/file/${id}`, onload: resolve});
        document.body.append(frame);
      }), id);
      const tab = await page.context().newPage();
      const answer = await tab.goto(`${sandbox.url}file/${id}`);
      assert.equal(answer.headers()["content-security-policy"], "sandbox");
      assert.equal(await tab.evaluate(() => document.contentType), "text/plain");
      await tab.close();
    }
    assert.deepEqual(messages, []);
    assert.equal(await page.title(), title);
    const links = await page.evaluate(async () =>
      (await window.vandrel.conn.call("object", "RETRIEVE", {limit: 0})).objects.filter((o) => o.type === "url"));
    assert.deepEqual(links, []);
  });

  it("lists files stored twice and names the copies in the detail panel", async () => {
    await page.click("#view-twice");
    await until(() => shown(page), ["a-picture.png", "g-copy.png"]);
    await page.click("#results [title='g-copy.png'] .cell-title");
    await until(() => page.textContent("#detail-copies"), "Also stored as a-picture.png");
    await page.click("#detail-copies button");
    await until(() => page.textContent("#detail h2"), "a-picture.png");
    await page.click("#view-all");
    await until(async () => (await shown(page)).length, 7);
  });

  it("shows each tag's objects in the tag manager, by name or by count", async () => {
    await page.evaluate(async () => {
      const conn = window.vandrel.conn;
      const ids = (await conn.call("object", "RETRIEVE", {limit: 0})).objects.map((o) => o.id);
      const many = (await conn.call("tag", "CREATE", {name: "many"})).id;
      const few = (await conn.call("tag", "CREATE", {name: "few"})).id;
      await conn.call("tag", "CREATE", {name: "alone"});
      for (const id of ids.slice(0, 3)) await conn.call("object", "UPDATE", {id, tagIdsAdd: [many]});
      await conn.call("object", "UPDATE", {id: ids[0], tagIdsAdd: [few]});
      await window.vandrel.loadTags();
    });
    await page.click("#open-tags");
    const rows = () => page.$$eval("#tag-manager-list li", (items) =>
      items.map((li) => `${li.querySelector(".tag-rename").value} ${li.querySelector(".tag-objects").textContent}`));
    await until(rows, ["alone 0", "few 1", "many 3"]);
    await page.selectOption("#tag-manager-sort", "count");
    await until(rows, ["many 3", "few 1", "alone 0"]);
    await page.click("#dialog .dialog-head button");
  });
});

describe("imports and uploads in progress", () => {
  const sandbox = new Sandbox();
  let browser, page;

  before(async () => {
    await sandbox.start(["main"]);
    ({browser, page} = await launch());
  });
  beforeEach(async () => {
    await openPage(sandbox, page);
    // Every text the progress shows is recorded, so that no state passes unseen.
    await page.evaluate(() => {
      window.progressSeen = [];
      const node = document.querySelector("#imports-text");
      new MutationObserver(() => window.progressSeen.push(node.textContent))
        .observe(node, {childList: true, characterData: true, subtree: true});
    });
  });
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  const seen = () => page.evaluate(() => window.progressSeen);
  const inbox = () => path.join(sandbox.work, "import", "main");

  // Writes files {relative path: content} into a folder outside the import folder.
  function folderOf(name, files) {
    const folder = path.join(sandbox.root, "staged", name);
    for (const [rel, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(folder, rel)), {recursive: true});
      fs.writeFileSync(path.join(folder, rel), content);
    }
    return folder;
  }

  it("counts the files of a folder dropped into the import folder up to their number", async () => {
    const files = {};
    for (let i = 0; i < 40; i++) files[`day${i % 4}/note${i}.txt`] = `note ${i}`;
    // Moved in whole, as a file manager drops a folder.
    fs.renameSync(folderOf("Holiday", files), path.join(inbox(), "Holiday"));
    await until(async () => (await seen()).includes("Files added: 40 of 40"), true);
    assert.ok((await seen()).some((text) => /^Adding files: \d+ of 40/.test(text)));
    await until(() => page.textContent("#result-count"), "40 objects");
  });

  it("counts a picked folder's uploads up to their number", async () => {
    const files = {};
    for (let i = 0; i < 12; i++) files[`part${i % 2}/page${i}.txt`] = `page ${i}`;
    await page.setInputFiles("#folder-picker", folderOf("Scans", files));
    await until(async () => (await seen()).includes("Files added: 12 of 12"), true);
  });

  it("names the files that could not be added, and why", async () => {
    // A folder whose name would lead outside the import folder once its backslashes are read
    // as separators: its file is refused and stays.
    fs.renameSync(folderOf("Mixed", {"fine.txt": "fine", "odd\\../stays.txt": "stays"}),
                  path.join(inbox(), "Mixed"));
    await until(() => page.textContent("#imports-text"),
                "Files added: 1 of 2 · 1 could not be added");
    await page.click("#imports-failures");
    assert.equal(await page.textContent("#dialog h2"), "Files that could not be added");
    assert.equal(await page.textContent("#dialog .failure-path"), "Mixed/odd\\../stays.txt");
    assert.match(await page.textContent("#dialog .failure-reason"), /leads outside its folder/);
    await page.click("#dialog .dialog-head button");
    assert.ok(fs.existsSync(path.join(inbox(), "Mixed", "odd\\..", "stays.txt")));
    // The count stays until it is closed.
    await page.click("#imports-close");
    assert.equal(await page.isHidden("#imports"), true);
  });
});

describe("a new store, live imports and searches by name", () => {
  const sandbox = new Sandbox();
  let browser, page;
  const inbox = () => path.join(sandbox.work, "import", "main");
  const count = () => page.textContent("#result-count");

  before(async () => {
    await sandbox.start(["main"]);
    ({browser, page} = await launch());
  });
  beforeEach(() => openPage(sandbox, page));
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  it("tells an empty store's owner how files come in, and shows them as they are stored", async () => {
    await page.waitForSelector("#empty-state:not([hidden]) .first-run");
    await until(() => page.textContent("#import-folder-path"), inbox());
    await page.click("#open-import-folder");
    await until(() => sandbox.openedPaths().includes(inbox()), true);

    await page.evaluate(() => {
      window.progressSeen = [];
      const node = document.querySelector("#imports-text");
      new MutationObserver(() => window.progressSeen.push(node.textContent))
        .observe(node, {childList: true, characterData: true, subtree: true});
    });
    // A file still being copied in keeps the import going; the others are objects meanwhile.
    const growing = path.join(inbox(), "Scans", "large.txt");
    fs.mkdirSync(path.dirname(growing), {recursive: true});
    for (let i = 0; i < 80; i++) fs.writeFileSync(path.join(inbox(), "Scans", `page-${String(i).padStart(2, "0")}.txt`), `page ${i}`);
    fs.writeFileSync(growing, "start");
    const writer = setInterval(() => fs.appendFileSync(growing, "more "), 250);
    try {
      await until(count, "80 objects");
      await page.waitForSelector("#empty-state", {state: "hidden"});
      await until(() => page.textContent("#imports-text"), "Adding files: 80 of 80 · in Scans · 1 still arriving");
      await until(() => page.$eval("#imports-bar", (b) => ({hidden: b.hidden, max: b.max, value: b.value})),
                  {hidden: false, max: 81, value: 80});
    } finally {
      clearInterval(writer);
    }
    await until(async () => (await page.evaluate(() => window.progressSeen)).includes("Files added: 81 of 81"), true);
    await until(count, "81 objects");
    assert.ok(!(await page.evaluate(() => window.progressSeen)).some((text) => /^Files added: 80/.test(text)));
  });

  it("keeps the cells on screen when the next page arrives, and the place and selection when objects arrive", async () => {
    await page.evaluate(() => window.vandrel.saveSetting("limit", "6"));
    await openPage(sandbox, page);
    await until(count, "81 objects");
    const marked = () => page.$$eval("#results .cell:not(.loading)", (cells) => {
      for (const cell of cells) cell.marked = true;
      return cells.length;
    });
    await page.waitForFunction(() => document.querySelectorAll("#results .cell").length > 6 &&
                                     !document.querySelector("#results .cell.loading"));
    assert.ok(await marked() > 6);
    // One row further down: the rows that come into view need pages not yet loaded.
    const row = await page.evaluate(() => window.vandrel.results.geometry().rowHeight);
    await page.$eval("#results", (r, row) => { r.scrollTop += row; }, row);
    await page.waitForFunction(() => !document.querySelector("#results .cell.loading"));
    const lost = await page.$$eval("#results .cell", (cells) => cells.filter((c) => !c.marked).map((c) => Number(c.dataset.index)));
    // Only the row that came into view is new.
    const columns = await page.evaluate(() => window.vandrel.results.columns());
    assert.ok(lost.length <= columns, `new cells: ${lost}`);

    await page.click("#results .cell[data-index='8'] .cell-title");
    const selected = await page.evaluate(() => [...window.vandrel.selection]);
    const top = await page.$eval("#results", (r) => r.scrollTop);
    for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(inbox(), `late-${i}.txt`), `late ${i}`);
    await until(count, "84 objects");
    assert.equal(await page.$eval("#results", (r) => r.scrollTop), top);
    assert.deepEqual(await page.evaluate(() => [...window.vandrel.selection]), selected);
    await page.evaluate(() => window.vandrel.saveSetting("limit", "100"));
  });

  it("finds a name typed with its extension, and says when nothing matched", async () => {
    await dropFiles(page, [{name: "v1.2 notes.txt", content: "v", modified: Date.now()}]);
    await until(count, "85 objects");
    for (const [typed, expected] of [["page-07.txt", ["page-07.txt"]], ["page-07", ["page-07.txt"]],
                                     ["page-07.t", ["page-07.txt"]], ["v1.2", ["v1.2 notes.txt"]]]) {
      await page.fill("#filename", typed);
      await until(() => shown(page), expected);
    }
    await page.fill("#filename", "page-07.pdf");
    await until(() => shown(page), []);
    await until(() => page.textContent("#empty-state h2"), "No results");
    await page.click("#empty-clear-filters");
    await until(count, "85 objects");
    assert.equal(await page.inputValue("#filename"), "");
    assert.equal(await page.isHidden("#empty-state"), true);
  });

  it("shows small, transparent and unnamed files as they are, and each full view afresh", async () => {
    const dir = fs.mkdtempSync(path.join(sandbox.root, "looks-"));
    const modified = Date.now();
    await dropFiles(page, [
      {name: "icon16.png", content: sample("png", path.join(dir, "icon"), 16, 16), modified},
      {name: "wide.png", content: sample("png", path.join(dir, "wide"), 1600, 900), modified},
      {name: "icon-set.svg", content: `<!-- made by an icon set -->\n<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24"><rect width="24" height="24" fill="teal"/></svg>`, modified},
      {name: "README", content: "Read me first.\n", modified},
    ]);
    await until(count, "89 objects");
    const cell = (name) => `#results [title='${name}']`;
    const viewerTitle = () => page.evaluate(() => document.querySelector("#viewer").hidden ? null : document.querySelector("#viewer-title").textContent);

    // A 16-pixel icon stays 16 pixels wide, on a checkerboard.
    await page.waitForFunction((sel) => document.querySelector(sel)?.naturalWidth > 0, `${cell("icon16.png")} img.preview`);
    assert.deepEqual(await page.$eval(`${cell("icon16.png")} img.preview`, (img) =>
      [img.getBoundingClientRect().width, getComputedStyle(img).backgroundImage.includes("conic-gradient")]), [16, true]);
    // The results may still be redrawn by the import's last refresh: the click is repeated
    // until the detail panel shows the icon.
    await until(async () => {
      await page.click(`${cell("icon16.png")} .cell-title`);
      return page.evaluate(() => document.querySelector("#detail .detail-head h2")?.textContent ??
                                  document.querySelector(".detail-head h2")?.textContent);
    }, "icon16.png", 60000);
    // A refresh may draw the panel anew: its picture is measured once it is laid out.
    await until(() => page.evaluate(() => {
      const img = document.querySelector(".detail-preview");
      return img?.naturalWidth > 0 ? img.getBoundingClientRect().width : null;
    }), 16, 60000);

    // A drawing that begins with a comment is a drawing: it has a thumbnail and a full view.
    const svgId = await page.evaluate(() => window.vandrel.results.loadedObjects().find((o) => o.name === "icon-set").id);
    await until(() => page.evaluate(async (id) => (await fetch(`/thumbs/${id}.svg`)).status, svgId), 200);
    await page.click(`${cell("icon-set.svg")} .cell-title`);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".viewer-picture")?.naturalWidth > 0);
    // The view's bar is opaque: nothing of the page shows through it.
    assert.match(await page.$eval(".viewer-bar", (bar) => getComputedStyle(bar).backgroundColor), /^rgb\(/);
    await page.keyboard.press("Escape");

    // A picture zoomed to its own size leaves no zoom behind for the next object.
    await page.click(`${cell("wide.png")} .cell-title`);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".viewer-picture")?.naturalWidth === 1600);
    await page.keyboard.press("1");
    await until(() => page.$eval("#viewer-stage", (s) => s.classList.contains("zoomed")), true);
    await page.keyboard.press("Escape");
    // A file whose name tells nothing is shown as what its content is.
    await page.click(`${cell("README")} .cell-title`);
    await page.keyboard.press("Enter");
    await until(viewerTitle, "README");
    await until(() => page.textContent(".viewer-text").catch(() => null), "Read me first.\n");
    assert.equal(await page.$eval("#viewer-stage", (s) => s.classList.contains("zoomed")), false);
    await page.keyboard.press("Escape");
  });

  it("wraps tag chips whole onto two rows, counts the rest, and names every tag on hover", async () => {
    const names = ["holiday_photographs_of_the_north_and_the_south", "family", "a_rather_long_tag_name", "x", "work",
                   "another_long_tag_name"];
    await until(() => page.evaluate(() =>
      window.vandrel.results.loadedObjects().some((o) => o.name === "README")), true, 60000);
    await page.evaluate(async (names) => {
      const conn = window.vandrel.conn;
      const id = window.vandrel.results.loadedObjects().find((o) => o.name === "README").id;
      const tagIds = [];
      for (const name of names) tagIds.push((await conn.call("tag", "CREATE", {name})).id);
      await conn.call("object", "UPDATE", {id, tagIdsAdd: tagIds});
      await window.vandrel.loadTags();
      await window.vandrel.refresh();
    }, names);
    const tags = `#results [title='README'] .mini-tags`;
    await page.waitForSelector(tags);
    const chips = await page.$eval(tags, (box) => {
      const outer = box.getBoundingClientRect();
      const rects = [...box.children].map((c) => c.getBoundingClientRect());
      return {
        title: box.title,
        texts: [...box.children].map((c) => c.textContent),
        inside: rects.every((r) => r.right <= outer.right + 0.5 && r.bottom <= outer.bottom + 0.5),
        rows: new Set(rects.map((r) => Math.round(r.top))).size,
        // Only a name wider than the whole cell is cut, with an ellipsis.
        cut: [...box.children].filter((c) => c.scrollWidth > c.clientWidth)
          .map((c) => [c.textContent, getComputedStyle(c).textOverflow, Math.abs(c.getBoundingClientRect().width - outer.width) < 1]),
      };
    });
    assert.deepEqual(chips.title.split(", ").sort(), [...names].sort());
    const whole = chips.texts.slice(0, -1);
    assert.deepEqual(whole, names.slice(0, whole.length), JSON.stringify(chips));
    assert.equal(chips.texts.at(-1), `+${names.length - whole.length}`);
    assert.equal(chips.inside, true);
    assert.equal(chips.rows, 2, JSON.stringify(chips));
    assert.deepEqual(chips.cut, [[names[0], "ellipsis", true]]);
  });
});

// A PDF of a page per text whose text layer holds it (ASCII, no parentheses or backslashes).
function textPdf(...texts) {
  const font = 3 + 2 * texts.length;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    `<< /Type /Pages /Kids [${texts.map((_, i) => `${3 + 2 * i} 0 R`).join(" ")}] /Count ${texts.length} >>`,
    ...texts.flatMap((text, i) => {
      const stream = `BT /F1 18 Tf 72 720 Td (${text}) Tj ET`;
      return [`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents ${4 + 2 * i} 0 R ` +
              `/Resources << /Font << /F1 ${font} 0 R >> >> >>`,
              `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`];
    }),
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let pdf = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => {
    const offset = pdf.length;
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return offset;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  pdf += offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("");
  return `${pdf}trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

describe("search inside files", () => {
  const sandbox = new Sandbox();
  let browser, page;
  // Answers to content searches for these words are held back until released.
  const held = {words: new Set(), numbers: new Set(), answers: []};
  const filler = Array.from({length: 300}, (_, i) => `Line ${i} of the letter, about nothing much.`).join("\n");
  const files = {
    "letter.txt": `Dear owner,\n${filler}\nThe insurance pays for the roof damage, see invoice 4711.\n`,
    "fence.txt": "Invoice 4711 for the <b>garden</b> fence & <script>alert(1)</script>",
    "scan.pdf": textPdf("Repair of the zeppelin hangar"),
    "Reinvoiced.txt": "Paid twice, as agreed.",
  };
  const viewerTitle = () => page.evaluate(() => document.querySelector("#viewer").hidden ? null
                                                                                           : document.querySelector("#viewer-title").textContent);
  const search = async (text) => {
    await page.fill("#filename", text);
    await page.press("#filename", "Enter");
  };

  const holdAnswers = (page) => page.routeWebSocket("**/ws", (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((text) => {
      const message = JSON.parse(text);
      const content = message.requests?.[0]?.payload?.content;
      if (content && held.words.has(content)) held.numbers.add(message.transactionNr);
      server.send(text);
    });
    server.onMessage((text) => {
      if (held.numbers.has(JSON.parse(text).transactionNr)) held.answers.push(() => ws.send(text));
      else ws.send(text);
    });
  });
  const releaseHeld = () => {
    held.words.clear();
    for (const release of held.answers.splice(0)) release();
    held.numbers.clear();  // a page loaded again counts its requests from 1
  };

  before(async () => {
    await sandbox.start(["main"]);
    ({browser, page} = await launch());
    await holdAnswers(page);
    await openPage(sandbox, page);
    await dropFiles(page, Object.entries(files).map(([name, content]) => ({name, content, modified: Date.now()})));
    await until(() => sorted(page), Object.keys(files).sort());
    // Every file's text is read once the settings say none waits.
    await until(() => page.evaluate(() => window.vandrel.conn.call("text", "RETRIEVE", {})
      .then((s) => [s.done + s.failed, s.waiting])), [4, 0], 60000);
  });
  beforeEach(() => openPage(sandbox, page));
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  const snippets = () => page.$$eval("#results [role=option]", (nodes) => nodes.map((n) =>
    [n.title, n.querySelector(".snippet")?.textContent ?? null, [...n.querySelectorAll(".snippet mark")].map((m) => m.textContent),
     n.querySelectorAll(".snippet *:not(mark)").length]));

  it("finds files by words inside them once the typing pauses, the words marked and markup kept as text", async () => {
    await page.locator("#filename").pressSequentially("insurance");
    await until(async () => (await snippets()).map(([name, , marks]) => [name, marks]), [["letter.txt", ["insurance"]]]);
    assert.equal(await page.inputValue("#order-by"), "relevance");
    assert.equal(await page.$eval("#order-by option[value=relevance]", (o) => o.hidden), false);

    await page.fill("#filename", "garden");
    await until(async () => (await snippets()).map(([name, text, marks, other]) =>
      [name, text.includes("<b>garden</b> fence & <script>"), marks, other]), [["fence.txt", true, ["garden"], 0]]);

    // A word begun finds the words it begins; one inside a PDF is found too.
    await page.fill("#filename", "zeppe");
    await until(async () => (await snippets()).map(([name, , marks]) => [name, marks]), [["scan.pdf", ["zeppelin"]]]);
  });

  it("shows the first match of a long snippet on the first lines of its cell, and in its row", async () => {
    await search("roof");
    await until(() => shown(page), ["letter.txt"]);
    // The server's window has the match in its middle: past what three lines of a cell hold.
    const from = await page.evaluate(() => window.vandrel.results.loadedObjects()[0].snippet.matches[0][0]);
    assert.ok(from > 50, `the match begins at ${from}`);
    const place = () => page.$eval("#results [title='letter.txt'] .snippet", (snippet) => {
      const box = snippet.getBoundingClientRect(), mark = snippet.querySelector("mark").getBoundingClientRect();
      return {line: Math.floor((mark.top - box.top) / parseFloat(getComputedStyle(snippet).lineHeight)),
              inside: mark.top >= box.top && mark.bottom <= box.bottom + 0.5 && mark.left >= box.left - 0.5 &&
                      mark.right <= box.right + 0.5};
    });
    const grid = await place();
    assert.ok(grid.inside && grid.line <= 1, JSON.stringify(grid));
    await page.click("#toggle-view");
    await page.waitForSelector("#results .row[title='letter.txt'] .snippet mark");
    const row = await place();
    assert.ok(row.inside, JSON.stringify(row));
  });

  it("keeps a name that holds the typed text inside a word once the contents are searched", async () => {
    await page.locator("#filename").pressSequentially("invoice");
    // The words by relevance, then the name without a snippet.
    await until(async () => {
      const rows = await snippets();
      return [rows.slice(0, 2).map(([name]) => name).sort(), rows.slice(2).map(([name, text]) => [name, text])];
    }, [["fence.txt", "letter.txt"], [["Reinvoiced.txt", ""]]]);
  });

  it("clears the search however the field empties, after a search that found files or nothing", async () => {
    const marks = () => page.$$eval("#results mark", (nodes) => nodes.length);
    const state = async () => [await page.textContent("#result-count"), await marks(), await page.isHidden("#empty-state")];
    const selectAll = () => page.press("#filename", "Control+A");
    const ways = [
      ["Escape", () => page.press("#filename", "Escape")],
      ["the field's × button", async () => {
        // The button ends where the field's padding begins.
        const box = await page.locator("#filename").boundingBox();
        const inset = await page.$eval("#filename", (f) =>
          parseFloat(getComputedStyle(f).paddingRight) + parseFloat(getComputedStyle(f).borderRightWidth));
        await page.mouse.click(box.x + box.width - inset - 5, box.y + box.height / 2);
      }],
      ["select all and delete", async () => {
        await selectAll();
        await page.press("#filename", "Delete");
      }],
      ["cut", async () => {
        await selectAll();
        await page.press("#filename", "Control+X");
      }],
    ];
    for (const [way, empty] of ways) {
      for (const [typed, found] of [["insurance", ["letter.txt"]], ["quixotic", []]]) {
        await search(typed);
        await until(() => shown(page), found);
        if (found.length) await until(marks, 1);
        else await page.waitForSelector("#empty-state .no-results");
        await empty();
        assert.equal(await page.inputValue("#filename"), "", `${way} after ${typed}`);
        await until(state, ["4 objects", 0, true]);
      }
    }
  });

  it("orders by relevance unless another order is picked, and forgets it with the search", async () => {
    await search("invoice 4711");
    await until(() => sorted(page), ["fence.txt", "letter.txt"]);
    await page.selectOption("#order-by", "filename");
    await until(() => shown(page), ["letter.txt", "fence.txt"]);
    await page.click("#order-dir");
    await until(() => shown(page), ["fence.txt", "letter.txt"]);
    await search("4711 invoice");
    await until(() => shown(page), ["fence.txt", "letter.txt"]);
    assert.equal(await page.inputValue("#order-by"), "filename");

    await search("");
    await until(async () => (await shown(page)).length, 4);
    assert.equal(await page.$eval("#order-by option[value=relevance]", (o) => o.hidden), true);
    assert.equal(await page.inputValue("#order-by"), "creationDate");
    assert.equal(await page.$$eval("#results .snippet", (n) => n.length), 0);
    await search("garden");
    await until(() => shown(page), ["fence.txt"]);
    assert.equal(await page.inputValue("#order-by"), "relevance");
  });

  it("opens a text file at the first match with the words marked, and a PDF at its viewer's search", async () => {
    await search("roof damage");
    await until(() => shown(page), ["letter.txt"]);
    await page.click("#results [title='letter.txt']");
    await page.keyboard.press("Enter");
    await until(viewerTitle, "letter.txt");
    await until(() => page.$$eval(".viewer-text mark", (marks) => marks.map((m) => [m.textContent, m.className])),
                [["roof", "current"], ["damage", ""]]);
    // The first match is in view in the scrolled text.
    assert.ok(await page.$eval(".viewer-text", (pre) => {
      const mark = pre.querySelector("mark").getBoundingClientRect(), box = pre.getBoundingClientRect();
      return pre.scrollTop > 0 && mark.top >= box.top && mark.bottom <= box.bottom;
    }));
    await page.keyboard.press("Escape");

    await search("zeppelin");
    await until(() => shown(page), ["scan.pdf"]);
    await page.click("#results [title='scan.pdf']");
    await page.keyboard.press("Enter");
    await until(viewerTitle, "scan.pdf");
    assert.match(await page.getAttribute(".viewer-pdf", "src"), /^\/file\/\d+\?v=\d+#search=zeppelin$/);
  });

  it("never lets an older answer replace a newer one", async () => {
    held.words.add("insurance*");
    try {
      await page.locator("#filename").pressSequentially("insurance");
      await until(() => held.answers.length, 1);
      await search("garden");
      await until(() => shown(page), ["fence.txt"]);
      for (const release of held.answers.splice(0)) release();
      // An answer sent after the old one arrives after it too.
      await page.evaluate(() => window.vandrel.conn.call("tag", "RETRIEVE", {}));
      assert.deepEqual(await shown(page), ["fence.txt"]);
      assert.deepEqual((await snippets()).map(([, , marks]) => marks), [["garden"]]);
    } finally {
      releaseHeld();
    }
  });

  it("keeps the results shown, dimmed, until the contents of what no name holds are searched", async () => {
    // A page of its own whose timers the test moves: the names are asked for and answered
    // before the contents are.
    const context = await browser.newContext({viewport: {width: 1400, height: 860}});
    const other = await context.newPage();
    const errors = [];
    other.on("pageerror", (error) => errors.push(String(error)));
    try {
      await other.clock.install();
      await holdAnswers(other);
      await openPage(sandbox, other);
      await until(() => sorted(other), Object.keys(files).sort());
      await other.evaluate(() => {
        window.saidNothing = false;
        const empty = document.querySelector("#empty-state");
        new MutationObserver(() => {
          if (!empty.hidden && empty.querySelector(".no-results")) window.saidNothing = true;
        }).observe(empty, {childList: true, subtree: true, attributes: true});
      });
      const screen = async () => [await sorted(other), await other.textContent("#result-count"),
                                  await other.isVisible("#searching"),
                                  await other.$eval("#results", (r) => r.classList.contains("held"))];
      const before = [Object.keys(files).sort(), "4 objects"];
      held.words.add("insurance*");
      await other.clock.pauseAt(await other.evaluate(() => Date.now() + 1000));
      await other.locator("#filename").pressSequentially("insurance");
      await other.clock.runFor(300);  // the names: none holds the word
      await until(screen, [...before, true, true]);
      assert.equal(await other.textContent("#searching"), "Searching inside files…");
      await other.clock.runFor(500);  // the contents, their answer held back
      await until(() => held.answers.length, 1);
      assert.deepEqual(await screen(), [...before, true, true]);
      for (const release of held.answers.splice(0)) release();
      await until(screen, [["letter.txt"], "1 object", false, false]);
      assert.equal(await other.evaluate(() => window.saidNothing), false);

      // Found neither by name nor inside: said once the contents answered.
      await other.fill("#filename", "quixotic");
      await other.clock.runFor(300);
      await until(screen, [["letter.txt"], "1 object", true, true]);
      await other.clock.runFor(500);
      await until(() => other.isVisible("#empty-state .no-results"), true);
      assert.deepEqual(await screen(), [[], "0 objects", false, false]);
      assert.deepEqual(errors, []);
    } finally {
      releaseHeld();
      await context.close();
    }
  });

  it("shows what is read in the settings and switches reading pictures and its languages", async () => {
    await page.click("#open-settings");
    await until(() => page.textContent("#text-state-counts"), "Read: 4 · waiting: 0 · could not be read: 0 · pictures not read: 0 – together the 4 files of the store");
    const state = () => page.evaluate(() => window.vandrel.conn.call("text", "RETRIEVE", {})
      .then((s) => [s.ocrPictures, s.languages]));
    const [ocr, languages] = await state();
    assert.equal(await page.isChecked("#setting-ocrPictures"), ocr);
    await page.click("#setting-ocrPictures");
    await until(state, [!ocr, languages]);

    const boxes = () => page.$$eval("#setting-textLanguages input", (inputs) =>
      inputs.map((i) => [i.dataset.language, i.checked]).sort());
    await until(boxes, [["deu", languages.includes("deu")], ["eng", languages.includes("eng")]]);
    // Only the languages ticked are asked for; the last one cannot be taken away.
    await page.uncheck("#setting-textLanguages input[data-language=deu]");
    await page.check("#setting-textLanguages input[data-language=eng]");
    await until(state, [!ocr, "eng"]);
    await page.click("#setting-textLanguages input[data-language=eng]");
    await until(() => page.textContent("#settings-message"), "At least one language is needed.");
    assert.equal(await page.isChecked("#setting-textLanguages input[data-language=eng]"), true);
    assert.deepEqual(await state(), [!ocr, "eng"]);
  });
});

describe("files that are not read", () => {
  const sandbox = new Sandbox();
  let browser, page;
  const textState = () => page.evaluate(() => window.vandrel.conn.call("text", "RETRIEVE", {}));
  const search = async (text) => {
    await page.fill("#filename", text);
    await page.press("#filename", "Enter");
  };
  // Each text failure is logged once per attempt.
  const textFailuresLogged = () => (fs.readFileSync(path.join(sandbox.work, "application.log"), "utf8")
    .match(/text of object \d+ failed/g) || []).length;

  before(async () => {
    // The failures of texts are logged as warnings of the imports.
    await sandbox.start(["main"], 0, {logLevel: {import: 3}});
    ({browser, page} = await launch());
    await openPage(sandbox, page);
    const files = [
      ["scan.png", documentOf("picture", path.join(sandbox.root, "scan.png"), "harbour", "crane")],
      ["locked.pdf", documentOf("locked", path.join(sandbox.root, "locked.pdf"), "secret", "words")],
      ["notes.txt", "nothing about boats"],
    ];
    await dropFiles(page, files.map(([name, content]) => ({name, content, modified: Date.now()})));
    await until(() => sorted(page), ["locked.pdf", "notes.txt", "scan.png"]);
    await until(async () => {
      const s = await textState();
      return [s.files, s.waiting];
    }, [3, 0], 60000);
  });
  beforeEach(() => openPage(sandbox, page));
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  it("counts every file once in the settings and lists the one that could not be read, why, and tries it again", async () => {
    await page.click("#open-settings");
    await until(() => page.textContent("#text-state-counts"),
                "Read: 1 · waiting: 0 · could not be read: 1 · pictures not read: 1 – together the 3 files of the store");
    await page.click("#text-show-failed");
    assert.equal(await page.$eval("#dialog", (d) => d.open), false);
    assert.equal(await page.getAttribute("#view-failed", "aria-pressed"), "true");
    const notes = () => page.$$eval("#results [role=option]", (nodes) =>
      nodes.map((n) => [n.title, n.querySelector(".failure-note")?.textContent, n.querySelector(".failure-note")?.title]));
    await until(async () => (await notes()).map(([name, said, title]) => [name, said, /password/.test(title)]),
                [["locked.pdf", "protected by a password", true]]);

    const logged = textFailuresLogged();
    await page.click("#results [title='locked.pdf'] .cell-title");
    assert.equal(await page.isVisible("#action-retry"), true);
    await page.click("#action-retry");
    await until(() => page.textContent("#notice"), "Files read again: 1.");
    // Read again, it fails again, and is listed again once the view is loaded anew.
    await until(textFailuresLogged, logged + 1);
    await until(async () => { const s = await textState(); return [s.failed, s.waiting]; }, [1, 0]);
    await page.click("#view-all");
    await page.click("#view-failed");
    await until(async () => (await notes()).map(([name]) => name), ["locked.pdf"]);
  });

  it("says under a search that found nothing that pictures were not searched, and reads them at a click", async () => {
    await search("harbour");
    await page.waitForSelector("#empty-state .no-results");
    await until(() => page.textContent("#ocr-hint p"),
                "Pictures not searched: 1. Text in pictures is not read while recognising it (OCR) is switched off.");
    // A search that found enough says nothing of pictures.
    await search("");
    await until(() => page.$("#ocr-hint").then((node) => node === null), true);
    await search("harbour");
    await page.click("#ocr-hint-switch");
    await until(async () => (await textState()).ocrPictures, true);
    await until(() => page.textContent("#ocr-hint p"), "Text in pictures is being read now. Search again once it is done.");
    // Read now, the picture is found by the words in it, and no picture is left unread.
    await until(async () => {
      const s = await textState();
      return [s.waiting, s.picturesNotRead];
    }, [0, 0], 120000);
    await search("crane");
    await until(() => shown(page), ["scan.png"]);
    assert.equal(await page.$("#ocr-hint"), null);
  });
});

describe("the text read from files in the full view", () => {
  const sandbox = new Sandbox();
  let browser, page;
  // Latin-1 and KOI8-R bytes, as older editors saved them.
  const latin1 = (text) => Buffer.from(text, "latin1");
  const koi8r = (text) => {
    const letters = "юабцдефгхийклмнопярстужвьызшэщчъЮАБЦДЕФГХИЙКЛМНОПЯРСТУЖВЬЫЗШЭЩЧЪ";
    return Buffer.from([...text].map((c) => (letters.includes(c) ? 0xc0 + letters.indexOf(c) : c.charCodeAt(0))));
  };
  // [file, its content, the word searched for, the marks, words the text reads]
  const cases = [
    ["report.odt", null, "narwhal", ["narwhal"], "quarterly narwhal report"],
    ["page.html", "<html><body><p title='walrus' class='walrus'>A walrus on the <b>ice</b>.</p>" +
                  "<p>Another walrus, asleep.</p><script>walrus = 1</script></body></html>",
     "walrus", ["walrus", "walrus"], "A walrus on the ice.\nAnother walrus, asleep."],
    ["latin.txt", latin1("Grüße für Herrn Müller: der Walross-Käfig wird im März gesäubert, " +
                         "für das Walross ist das schön.\n"),
     "für", ["für", "für"], "Grüße für Herrn Müller"],
    ["README.md", koi8r("Морж спит на льду. Это файл README в старой кодировке, и морж здесь снова " +
                        "описан подробно: где он обитает и что он ест.\n"),
     "морж", ["Морж", "морж"], "Морж спит на льду."],
  ];
  const viewer = () => page.evaluate(() => {
    const selected = document.querySelector("#viewer-tabs [aria-selected=true]");
    return {
      title: document.querySelector("#viewer").hidden ? null : document.querySelector("#viewer-title").textContent,
      tab: document.querySelector("#viewer-tabs").hidden ? null : selected?.id ?? null,
      marks: [...document.querySelectorAll(".viewer-text mark")].map((m) => [m.textContent, m.classList.contains("current")]),
      count: document.querySelector("#viewer-matches").hidden ? null : document.querySelector("#viewer-match-count").textContent,
    };
  });
  const search = async (text) => {
    await page.fill("#filename", text);
    await page.press("#filename", "Enter");
  };

  before(async () => {
    await sandbox.start(["main"]);
    ({browser, page} = await launch());
    await openPage(sandbox, page);
    cases[0][1] = documentOf("odt", path.join(sandbox.root, "report.odt"), ...cases[0][4].split(" "));
    const files = [...cases, ["atlas.pdf", textPdf("Maps of the coast", "The lighthouse stands on the cliff")]];
    await dropFiles(page, files.map(([name, content]) => ({name, content, modified: Date.now()})));
    await until(() => sorted(page), files.map(([name]) => name).sort());
    await until(() => page.evaluate(() => window.vandrel.conn.call("text", "RETRIEVE", {})
      .then((s) => [s.done, s.failed, s.waiting])), [files.length, 0, 0], 60000);
  });
  beforeEach(() => openPage(sandbox, page));
  afterEach(() => assert.deepEqual(page.errors.splice(0), []));
  after(async () => {
    await browser?.close();
    await sandbox.stop();
  });

  it("opens every document at its text, readable in its own character set, the words marked", async () => {
    for (const [name, , word, marks, reads] of cases) {
      await search(word);
      await until(() => shown(page), [name]);
      await page.click(`#results [title='${name}']`);
      await page.keyboard.press("Enter");
      await until(viewer, {title: name, tab: "viewer-tab-text", marks: marks.map((m, i) => [m, i === 0]),
                           count: `1 of ${marks.length}`});
      const text = await page.textContent(".viewer-text");
      assert.ok(text.includes(reads), `${name}: ${JSON.stringify(text)}`);
      assert.ok(!text.includes("\uFFFD") && !text.includes("<"), `${name}: ${JSON.stringify(text)}`);
      // Text, never markup: nothing but the marks inside.
      assert.equal(await page.$$eval(".viewer-text *:not(mark)", (nodes) => nodes.length), 0, name);
      await page.keyboard.press("Escape");
    }
  });

  it("moves through the matches with n and Shift+n, and between the text and the file with t", async () => {
    await search("walrus");
    await until(() => shown(page), ["page.html"]);
    await page.click("#results [title='page.html']");
    await page.keyboard.press("Enter");
    const at = (current) => ({title: "page.html", tab: "viewer-tab-text",
                              marks: [["walrus", current === 1], ["walrus", current === 2]], count: `${current} of 2`});
    await until(viewer, at(1));
    await page.keyboard.press("n");
    await until(viewer, at(2));
    await page.keyboard.press("n");  // round the end
    await until(viewer, at(1));
    await page.keyboard.press("Shift+N");
    await until(viewer, at(2));
    await page.click("#viewer-match-prev");
    await until(viewer, at(1));

    // The file itself: the web page's source, as plain text. The choice holds for the next file.
    await page.keyboard.press("t");
    await until(async () => [(await viewer()).tab, await page.textContent(".viewer-text")],
                ["viewer-tab-file", cases[1][1]]);
    await page.keyboard.press("t");
    await until(async () => (await viewer()).tab, "viewer-tab-text");
    await page.keyboard.press("Escape");

    // A document the page cannot show has its text, and its details behind the File tab.
    await search("quarterly");
    await until(() => shown(page), ["report.odt"]);
    await page.click("#results [title='report.odt']");
    await page.keyboard.press("Enter");
    await until(async () => (await viewer()).tab, "viewer-tab-text");
    await page.click("#viewer-tab-file");
    await until(async () => [(await viewer()).tab, await page.isVisible(".viewer-details")], ["viewer-tab-file", true]);
    assert.equal(await page.isHidden("#viewer-matches"), true);
  });

  it("opens a PDF at the page of the first match, its text a tab away", async () => {
    await search("lighthouse");
    await until(() => shown(page), ["atlas.pdf"]);
    await page.click("#results [title='atlas.pdf']");
    await page.keyboard.press("Enter");
    await until(async () => [(await viewer()).tab, await page.getAttribute(".viewer-pdf", "src")],
                ["viewer-tab-file", (await page.evaluate(() => window.vandrel.results.loadedObjects()
                  .filter((o) => o.name === "atlas").map((o) => `/file/${o.id}?v=${o.changeDate}#page=2&search=lighthouse`)))[0]]);
    await page.keyboard.press("t");
    await until(viewer, {title: "atlas.pdf", tab: "viewer-tab-text", marks: [["lighthouse", true]], count: "1 of 1"});
  });
});
