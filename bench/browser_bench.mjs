// The page on a store of 1,000,000 objects: first view, jumps into the list, and frame times
// while scrolling without pause, in the grid and the list. Uses the store that
// retrieval_bench.py generates. The first view is set beside the same page on a store of 100
// objects, the jumps beside a 100 ms response budget and the frames beside the 16.7 ms budget
// of a 60 Hz display.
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
const LOADS = 3;
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const result = (name, value, unit, reference, referenceValue) =>
  console.log("RESULT " + JSON.stringify({name, median: Number(value.toFixed(1)), unit, reference,
                                          reference_median: Number(referenceValue.toFixed(1)), better: "lower"}));

// Loads the page LOADS times; the median time until the first objects are drawn.
async function firstView(page, url) {
  const times = [];
  for (let i = 0; i < LOADS; i++) {
    const start = Date.now();
    await page.goto(url);
    await page.waitForFunction(() => window.vandrel?.started && document.querySelector("#results [role=option]:not(.loading)"));
    times.push(Date.now() - start);
  }
  return median(times);
}

// Jumps to a share of the list: the time until the objects there are drawn.
const jumpTo = (page, share) => page.evaluate(async (share) => {
  const results = document.querySelector("#results");
  const total = window.vandrel.results.total;
  const t0 = performance.now();
  results.scrollTop = results.scrollHeight * share;
  await new Promise((resolve) => {
    const check = () => {
      const shown = [...document.querySelectorAll("#results [role=option]")];
      const near = shown.some((n) => Math.abs(Number(n.dataset.index) - total * share) < total / 100);
      if (near && !shown.some((n) => n.classList.contains("loading"))) resolve();
      else requestAnimationFrame(check);
    };
    check();
  });
  return performance.now() - t0;
}, share);

// Scrolls 40 px per frame for three seconds from a third of the way down.
const scrollFrames = (page) => page.evaluate(async () => {
  const results = document.querySelector("#results");
  results.scrollTop = results.scrollHeight / 3;
  await new Promise((resolve) => setTimeout(resolve, 1000));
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

const big = new Sandbox();
const small = new Sandbox();
let browser;
try {
  fs.mkdirSync(big.store("main"), {recursive: true});
  fs.copyFileSync(source, path.join(big.store("main"), "store.db"));
  // Measured once the server's retrieval index is ready, which its log says.
  await big.start(["main"], 0, {logLevel: {application: 3}});
  const log = path.join(big.work, "application.log");
  const deadline = Date.now() + 120000;
  while (!(fs.existsSync(log) && fs.readFileSync(log, "utf8").includes("retrieval index ready"))) {
    if (Date.now() > deadline) throw new Error("the retrieval index was not ready in two minutes");
    await new Promise((r) => setTimeout(r, 100));
  }
  await small.start(["main"]);
  const form = new FormData();
  for (let i = 0; i < 100; i++) form.append(`f${i}`, new Blob([`object ${i}`]), `object${i}.txt`);
  await fetch(`${small.url}upload`, {method: "POST", body: form});
  let page;
  ({browser, page} = await launch());

  for (const mode of ["grid", "list"]) {
    const reference = await firstView(page, small.url);
    const first = await firstView(page, big.url);
    if (mode === "list") await page.evaluate(() => window.vandrel.toggleMode());
    const jumps = [];
    for (const share of [0.5, 0.25, 0.75]) jumps.push(await jumpTo(page, share));

    // The very end of the list can be reached.
    const lastShown = await page.evaluate(async () => {
      const results = document.querySelector("#results");
      results.scrollTop = results.scrollHeight;
      await new Promise((resolve) => setTimeout(resolve, 1500));
      return Math.max(...[...document.querySelectorAll("#results [role=option]:not(.loading)")]
        .map((n) => Number(n.dataset.index)));
    });
    const frames = await scrollFrames(page);
    const heap = await page.evaluate(() => performance.memory?.usedJSHeapSize || 0);
    console.log(`${mode}: ${frames.total.toLocaleString("en")} objects; first view ${first} ms ` +
                `(100 objects: ${reference} ms); jumps ${jumps.map((j) => j.toFixed(0)).join(", ")} ms; ` +
                `last item reached: ${lastShown + 1 === frames.total}; scrolling: ${frames.count} frames, ` +
                `median ${frames.median.toFixed(1)} ms, 99th percentile ${frames.p99.toFixed(1)} ms; ` +
                `${frames.nodes} items in the page; JS heap ${(heap / 1048576).toFixed(1)} MiB`);
    if (lastShown + 1 !== frames.total) console.error(`${mode}: the last object was not reached`);
    result(`page at 1,000,000, ${mode}: first view`, first, "ms", "the same page on 100 objects", reference);
    result(`page at 1,000,000, ${mode}: jump into the list`, median(jumps), "ms", "response budget", 100);
    result(`page at 1,000,000, ${mode}: frame while scrolling`, frames.median, "ms", "frame budget at 60 Hz", 1000 / 60);
    result(`page at 1,000,000, ${mode}: frame while scrolling, 99th percentile`, frames.p99, "ms",
           "frame budget at 60 Hz", 1000 / 60);
  }
} finally {
  await browser?.close();
  await big.stop();
  await small.stop();
}
