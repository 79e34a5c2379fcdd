// Takes screenshots of the main views in the light and the dark theme, on a small store of
// pictures, documents and links, for looking the page over by eye.
//   node tests/browser/screenshots.mjs [output folder]
import fs from "node:fs";
import path from "node:path";
import {Sandbox, launch} from "./harness.mjs";

const out = path.resolve(process.argv[2] || "/tmp/vandrel-screenshots");
fs.mkdirSync(out, {recursive: true});

// Pictures drawn in the page and uploaded as a folder would be, so they carry tags.
async function populate(page) {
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
    for (const [name, text] of [["Quarterly report.odt", "report"], ["budget.csv", "a,b\n1,2\n"],
                                ["meeting notes.txt", "notes"], ["reading list.md", "# books"]]) {
      files.push({file: new File([text], name), path: `work/${name}`});
    }
    files.push({file: new File(["draft"], "letter.txt"), path: "letter.txt"});
    await window.vandrel.uploader.upload(files);
    for (const url of ["https://example.org/recipes/bread", "https://example.com/manual"]) {
      await window.vandrel.conn.call("object", "CREATE", {method: "new", type: "url", object: {url}});
    }
    await window.vandrel.refresh();
  });
  await page.waitForFunction(() => window.vandrel.results.total >= 21, null, {timeout: 20000});
  await page.waitForTimeout(1500);  // thumbnails
  await page.reload();
  await page.waitForFunction(() => window.vandrel?.started === true);
}

async function shoot(page, theme) {
  const file = (name) => path.join(out, `${name}-${theme}.png`);
  await page.waitForTimeout(500);
  await page.screenshot({path: file("grid")});
  await page.click("#results [title='IMG_2041.png']");
  await page.waitForSelector("#detail:not([hidden]) .history");
  await page.screenshot({path: file("detail")});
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
  await page.waitForTimeout(200);
  await page.screenshot({path: file("tag-manager")});
  await page.click("#dialog .dialog-head button");
  await page.click("#open-settings");
  await page.fill("#setting-limit", "many");
  await page.press("#setting-limit", "Tab");
  await page.waitForTimeout(200);
  await page.screenshot({path: file("settings")});
  await page.click("#dialog .dialog-head button");
}

const sandbox = new Sandbox();
try {
  await sandbox.start();
  for (const theme of ["light", "dark"]) {
    const {browser, page} = await launch(theme);
    await page.goto(sandbox.url);
    await page.waitForFunction(() => window.vandrel?.started === true);
    if (theme === "light") await populate(page);
    await shoot(page, theme);
    if (page.errors.length) console.error(page.errors.join("\n"));
    await browser.close();
  }
  console.log(`screenshots in ${out}`);
} finally {
  await sandbox.stop();
}
