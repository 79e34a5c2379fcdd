// Takes screenshots of the main views in the light and the dark theme, on a small store of
// pictures, documents and links, for looking the page over by eye; at each window width given
// (its files named with it), else at 1400 pixels.
//   node tests/browser/screenshots.mjs [output folder] [width …]
import fs from "node:fs";
import path from "node:path";
import {Sandbox, launch, sample} from "./harness.mjs";

const out = path.resolve(process.argv[2] || "/tmp/vandrel-screenshots");
fs.mkdirSync(out, {recursive: true});
const widths = process.argv.slice(3).map(Number);

// Pictures drawn in the page and uploaded as a folder would be, so they carry tags; then a
// photo in each format browsers lack or share, a PDF, videos, a drawing and a copy.
async function populate(page, sandbox) {
  const dir = fs.mkdtempSync(path.join(sandbox.root, "samples-"));
  const media = [["holiday/beach/IMG_3001.heic", "heic", 1600, 1067], ["holiday/IMG_3002.tif", "tif", 1200, 800],
                 ["holiday/IMG_3003.webp", "webp", 1200, 800], ["family/party.gif", "gif", 480, 320],
                 ["work/Annual report.pdf", "pdf", 900, 600], ["holiday/beach/waves.mp4", "mp4", 640, 360],
                 ["family/birthday.webm", "webm", 640, 360], ["work/logo.svg", "svg", 300, 200],
                 ["family/IMG_3003 copy.webp", "webp", 1200, 800]]
    .map(([rel, format, w, h]) => ({rel, base64: sample(format, path.join(dir, path.basename(rel)), w, h).toString("base64")}));
  await page.evaluate(async (media) => {
    const files = media.map((m) => ({
      file: new File([Uint8Array.from(atob(m.base64), (c) => c.charCodeAt(0))], m.rel.split("/").pop()), path: m.rel}));
    await window.vandrel.uploader.upload(files);
  }, media);
  await page.evaluate(async () => {
    const picture = (hue, n) => new Promise((resolve) => {
      const canvas = document.createElement("canvas");
      canvas.width = 640;
      canvas.height = 420;
      const g = canvas.getContext("2d");
      const gradient = g.createLinearGradient(0, 0, 640, 420);
      gradient.addColorStop(0, `hsl(${hue} 70% 60%)`);
      gradient.addColorStop(1, `hsl(${(hue + 60) % 360} 60% 30%)`);
      g.fillStyle = gradient;
      g.fillRect(0, 0, 640, 420);
      g.fillStyle = "rgba(255,255,255,.7)";
      g.beginPath();
      g.arc(160 + n * 37 % 300, 140, 60, 0, Math.PI * 2);
      g.fill();
      canvas.toBlob(resolve, "image/png");
    });
    const files = [];
    const folders = ["holiday/beach", "holiday/mountains", "family", "work/project_x"];
    for (let i = 0; i < 14; i++) {
      const blob = await picture(i * 25, i);
      files.push({file: new File([blob], `IMG_${2040 + i}.png`, {lastModified: Date.now() - i * 86400000 * 9}),
                  path: `${folders[i % folders.length]}/IMG_${2040 + i}.png`});
    }
    // An office document is a zip archive: no browser shows it, whatever its name.
    const zip = new Uint8Array(64);
    zip.set([0x50, 0x4b, 0x03, 0x04, 0x14, 0, 0, 0, 0, 0]);
    for (const [name, text] of [["Quarterly report.odt", zip], ["budget.csv", "a,b\n1,2\n"],
                                ["meeting notes.txt", "Meeting notes\n\n- plan the trip\n- <script>not run</script>\n"],
                                ["reading list.md", "# Books\n\n1. The first one\n2. Another\n"],
                                ["floorplan.txt", "kitchen 12 m2"]]) {
      files.push({file: new File([text], name), path: `work/${name}`});
    }
    files.push({file: new File(["draft"], "letter.txt"), path: "letter.txt"});
    await window.vandrel.uploader.upload(files);
    for (const url of ["https://example.org/recipes/bread", "https://example.com/manual"]) {
      await window.vandrel.conn.call("object", "CREATE", {method: "new", type: "url", object: {url}});
    }
    await window.vandrel.refresh();
  });
  await page.waitForFunction(() => window.vandrel.results.total >= 30, null, {timeout: 60000});
  await page.waitForTimeout(1500);  // thumbnails
  await page.reload();
  await page.waitForFunction(() => window.vandrel?.started === true);
}

async function shoot(page, theme, width) {
  const file = (name) => path.join(out, `${name}-${theme}${width ? `-${width}` : ""}.png`);
  const title = (name) => `#results [title='${name}'] .cell-title`;
  const viewer = async (name, shot, ready = ".viewer-stage > *") => {
    await page.click(title(name));
    await page.keyboard.press("Enter");
    await page.waitForSelector(ready);
    await page.waitForTimeout(700);
    await page.screenshot({path: file(shot)});
  };
  await page.waitForTimeout(500);
  await page.screenshot({path: file("grid")});
  await page.click(title("IMG_2041.png"));
  await page.waitForSelector("#detail:not([hidden]) .history");
  await page.screenshot({path: file("detail")});
  await viewer("IMG_2041.png", "view-picture", ".viewer-picture");
  await page.keyboard.press("+");
  await page.keyboard.press("+");
  await page.waitForTimeout(300);
  await page.screenshot({path: file("view-picture-zoomed")});
  await page.keyboard.press("Escape");
  await viewer("IMG_3001.heic", "view-heic", ".viewer-picture");
  await page.keyboard.press("Escape");
  await viewer("Annual report.pdf", "view-pdf", ".viewer-pdf");
  await page.waitForTimeout(1500);
  await page.screenshot({path: file("view-pdf")});
  await page.keyboard.press("Escape");
  await viewer("waves.mp4", "view-video", ".viewer-video");
  await page.keyboard.press("Escape");
  await viewer("meeting notes.txt", "view-text", ".viewer-text");
  await page.keyboard.press("Escape");
  await viewer("Quarterly report.odt", "view-other", ".viewer-details");
  await page.keyboard.press("Escape");
  await page.click("#view-twice");
  await page.waitForTimeout(500);
  await page.click(title("IMG_3003 copy.webp"));
  await page.waitForSelector("#detail-copies:not([hidden])");
  await page.screenshot({path: file("stored-twice")});
  await page.click("#view-all");
  await page.keyboard.press("Escape");
  // Several selected: the toolbar's actions and the panel of their tags.
  await page.click("#results .cell[data-index='0'] .cell-title");
  for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+ArrowRight");
  await page.waitForSelector("#detail-tags");
  await page.screenshot({path: file("selection")});
  await page.keyboard.press("Escape");
  await page.click("#toggle-view");
  await page.selectOption("#tag-group", "and");
  await page.fill("#tag-input", "holiday");
  await page.press("#tag-input", "Enter");
  await page.waitForTimeout(500);
  await page.screenshot({path: file("list")});
  await page.click("#clear-filters");
  await page.click("#toggle-view");
  await page.click("#open-tags");
  await page.selectOption("#tag-manager-sort", "count");
  await page.waitForTimeout(200);
  await page.screenshot({path: file("tag-manager")});
  await page.click("#dialog .dialog-head button");
  // A content search: snippets with the words marked, in the grid, the list and a text's full view;
  // a name holding the word inside another ("floorplan.txt") after them, without a snippet.
  await page.fill("#filename", "plan");
  await page.press("#filename", "Enter");
  await page.waitForSelector("#results .snippet mark");
  await page.screenshot({path: file("content-search")});
  // While the contents are still searched, what was shown stays, dimmed.
  await page.evaluate(() => {
    window.vandrel.results.hold(true);
    document.querySelector("#searching").hidden = false;
  });
  await page.screenshot({path: file("searching-inside")});
  await page.evaluate(() => {
    window.vandrel.results.hold(false);
    document.querySelector("#searching").hidden = true;
  });
  await page.click("#toggle-view");
  await page.waitForTimeout(300);
  await page.screenshot({path: file("content-search-list")});
  await page.click("#toggle-view");
  await viewer("meeting notes.txt", "view-text-marked", ".viewer-text mark");
  await page.keyboard.press("Escape");
  await page.fill("#filename", "no such file.xyz");
  await page.waitForSelector("#empty-state:not([hidden]) .no-results");
  await page.screenshot({path: file("no-results")});
  await page.fill("#filename", "");
  await page.click("#open-settings");
  await page.fill("#setting-limit", "many");
  await page.press("#setting-limit", "Tab");
  await page.waitForTimeout(200);
  await page.screenshot({path: file("settings")});
  // In German: the sidebar's fields and the status bar's tip.
  await page.selectOption("#setting-language", "german");
  await page.waitForFunction(() => document.documentElement.lang === "de");
  await page.click("#dialog .dialog-head button");
  await page.waitForTimeout(300);
  await page.screenshot({path: file("german")});
  await page.evaluate(() => window.vandrel.saveSetting("language", "english").then(() => window.vandrel.loadCaptions()));
}

const sandbox = new Sandbox();
try {
  await sandbox.start();
  // The store as it is first met: empty, saying how files come in.
  const viewport = (width) => ({width: width || 1400, height: 860});
  const suffix = (width) => (width ? `-${width}` : "");
  for (const width of widths.length ? widths : [0]) {
    for (const theme of ["light", "dark"]) {
      const {browser, page} = await launch(theme, viewport(width));
      await page.goto(sandbox.url);
      await page.waitForSelector("#empty-state:not([hidden]) .first-run");
      await page.waitForFunction(() => document.querySelector("#import-folder-path")?.textContent);
      await page.screenshot({path: path.join(out, `first-run-${theme}${suffix(width)}.png`)});
      await browser.close();
    }
  }
  let populated = false;
  for (const width of widths.length ? widths : [0]) {
    for (const theme of ["light", "dark"]) {
      const {browser, page} = await launch(theme, viewport(width));
      await page.goto(sandbox.url);
      await page.waitForFunction(() => window.vandrel?.started === true);
      if (!populated) await populate(page, sandbox);
      populated = true;
      await shoot(page, theme, width);
      if (page.errors.length) console.error(page.errors.join("\n"));
      await browser.close();
    }
  }
  console.log(`screenshots in ${out}`);
} finally {
  await sandbox.stop();
}
