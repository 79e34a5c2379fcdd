// The page on a store of 1,000,000 objects: first view, a jump to the middle, and frame times
// while scrolling without pause. Uses the store that retrieval_bench.py generates.
//   node bench/browser_bench.mjs   (VANDREL_BINARY names the binary)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {Sandbox, launch} from "../tests/browser/harness.mjs";

const data = process.env.VANDREL_BENCH_DATA || path.join(os.homedir(), ".cache/vandrel-bench");
const source = path.join(data, "retrieval-1000000.db");
if (!fs.existsSync(source)) {
  console.error(`${source} is missing: run bench/retrieval_bench.py once to generate it`);
  process.exit(1);
}

const sandbox = new Sandbox();
try {
  fs.mkdirSync(sandbox.store("main"), {recursive: true});
  fs.copyFileSync(source, path.join(sandbox.store("main"), "store.db"));
  await sandbox.start(["main"]);
  const {browser, page} = await launch();

  for (const mode of ["grid", "list"]) {
    const start = Date.now();
    await page.goto(sandbox.url);
    await page.waitForFunction(() => window.vandrel?.started && document.querySelector("#results [role=option]:not(.loading)"));
    const first = Date.now() - start;
    if (mode === "list") await page.evaluate(() => window.vandrel.toggleMode());

    // A jump to the middle loads one page and draws only what is in view.
    const jump = await page.evaluate(async () => {
      const results = document.querySelector("#results");
      const total = window.vandrel.results.total;
      const t0 = performance.now();
      results.scrollTop = results.scrollHeight / 2;
      await new Promise((resolve) => {
        const check = () => {
          const shown = [...document.querySelectorAll("#results [role=option]")];
          const near = shown.some((n) => Math.abs(Number(n.dataset.index) - total / 2) < total / 100);
          if (near && !shown.some((n) => n.classList.contains("loading"))) resolve();
          else requestAnimationFrame(check);
        };
        check();
      });
      return performance.now() - t0;
    });

    // The very end of the list can be reached.
    const lastShown = await page.evaluate(async () => {
      const results = document.querySelector("#results");
      results.scrollTop = results.scrollHeight;
      await new Promise((resolve) => setTimeout(resolve, 1500));
      return Math.max(...[...document.querySelectorAll("#results [role=option]:not(.loading)")]
        .map((n) => Number(n.dataset.index)));
    });

    // Scrolling 40 px per frame for three seconds; frame times show any stall.
    const frames = await page.evaluate(async () => {
      const results = document.querySelector("#results");
      const times = [];
      let last = performance.now();
      const end = last + 3000;
      await new Promise((resolve) => {
        const step = (now) => {
          times.push(now - last);
          last = now;
          results.scrollTop += 40;
          if (now < end) requestAnimationFrame(step);
          else resolve();
        };
        requestAnimationFrame(step);
      });
      times.sort((a, b) => a - b);
      return {count: times.length, median: times[times.length >> 1], p99: times[Math.floor(times.length * 0.99)],
              nodes: document.querySelectorAll("#results [role=option]").length,
              total: window.vandrel.results.total};
    });
    const heap = await page.evaluate(() => performance.memory?.usedJSHeapSize || 0);
    console.log(`${mode}: ${frames.total.toLocaleString("en")} objects; first view ${first} ms; ` +
                `jump to the middle ${jump.toFixed(0)} ms; last item reached: ${lastShown + 1 === frames.total}; scrolling: ${frames.count} frames, ` +
                `median ${frames.median.toFixed(1)} ms, 99th percentile ${frames.p99.toFixed(1)} ms; ` +
                `${frames.nodes} items in the page; JS heap ${(heap / 1048576).toFixed(1)} MiB`);
  }
  await browser.close();
} finally {
  await sandbox.stop();
}
