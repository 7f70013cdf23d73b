// Times the page (web/) against the browser's own floor, in headless chromium: a page that only
// reads the dropped file into memory (File.arrayBuffer()) and offers a Blob of it for download.
// Any page that hands back a file must at least read it and make a Blob, so the floor is what
// the browser itself costs; what the page takes beyond it is the page's. Not part of the tests.
//
//   node bench/bench-web.mjs PAGE_FOLDER [--sizes 1,100] [--runs 4] [--doc docs/performance.md] [--json]
//
// For each size (MiB) a 16-bit stereo WAVE file is written, and each round loads each page
// fresh (a new browser context: no cache, a new renderer), drops the file (the FIRST file: the
// page's code, the module and its memory are all new) and then drops it again on the same page
// (a LATER file). The two pages take turns, the one that goes first alternating from round to
// round; a round before the counted ones warms the browser itself and is not counted. Each
// figure is the median of the runs.
//
// Wall time: from handing the file to the page (setInputFiles) until the list shows its result
// and the download's Blob answers a read of its last byte (so a Blob still on its way to the
// browser's blob store counts, on both pages). CPU: user + system time of every chromium process,
// from /proc. Memory: every 25 ms the resident anonymous and shared-memory pages (RssAnon +
// RssShmem in /proc/PID/status) of every chromium process are summed; the figure is the largest
// sum during the run less the sum just before the file was handed over: the memory that the file
// costs the browser, whichever of its processes (renderer with the worker, the browser's blob
// store) holds it, leaving out the programs' own code. (Proportional sizes, from smaps_rollup,
// would count a shared block once where this counts it in each process that maps it, but took
// 56 ms a sample here, the machine's time that the pages being timed would lose; these counters
// take about 1 ms.)
//
// With --doc the table replaces the block between the bench-web markers in that file; --json
// prints the figures as one line of JSON instead (for bench/run-bench.py).
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startPage } from "../tests/web/page_server.mjs";

const pageFolder = process.argv[2] && !process.argv[2].startsWith("--") ? path.resolve(process.argv[2]) : null;
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const sizes = option("--sizes", "1,100").split(",").map(Number);
const runs = Number(option("--runs", 4));
const doc = option("--doc", null);
const json = process.argv.includes("--json");
if (!pageFolder) {
  console.error("usage: bench-web.mjs PAGE_FOLDER [--sizes 1,100] [--runs 4] [--doc FILE] [--json]");
  process.exit(2);
}

const TICK = 1000 / Number(spawnSync("getconf", ["CLK_TCK"]).stdout.toString() || 100); // ms per tick
const BEGIN_MARK = "<!-- bench-web:begin (written by bench/bench-web.mjs) -->";
const END_MARK = "<!-- bench-web:end -->";
const SAMPLE_MS = 25;

// The floor: the same list and the same input as the page, and nothing but the file read into
// memory and a Blob of it behind a download link.
const FLOOR_HTML = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>floor</title><link rel="icon" href="data:,"></head>
<body><input type="file" id="files" multiple><ol id="results"></ol>
<script>
const outputs = [];
document.getElementById("files").onchange = async (event) => {
  for (const file of event.target.files) {
    const item = document.createElement("li");
    document.getElementById("results").append(item);
    const blob = new Blob([await file.arrayBuffer()], { type: "application/octet-stream" });
    outputs.push({ blob });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = file.name;
    link.textContent = file.name;
    item.append(link);
    item.dataset.state = "converted";
  }
  event.target.value = "";
};
</script></body></html>
`;

// A 16-bit stereo WAVE file of `mib` MiB: a 44-byte header and a repeated pattern.
function writeWave(file, mib) {
  const total = mib * 1024 * 1024;
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "latin1");
  header.writeUInt32LE(total - 8, 4);
  header.write("WAVEfmt ", 8, "latin1");
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(44100, 24);
  header.writeUInt32LE(44100 * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36, "latin1");
  header.writeUInt32LE(total - 44, 40);
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < block.length; i += 2) block.writeInt16LE(Math.round(16000 * Math.sin(i / 40)), i);
  const handle = fs.openSync(file, "w");
  fs.writeSync(handle, header);
  for (let left = total - 44; left > 0; left -= block.length) fs.writeSync(handle, block, 0, Math.min(left, block.length));
  fs.closeSync(handle);
}

// The chromium processes: all descendants of this process (playwright-core starts chromium as
// its child).
function browserProcesses() {
  const parents = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "latin1");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const mine = [];
  for (const pid of parents.keys())
    for (let p = parents.get(pid) ?? 0; p > 1; p = parents.get(p) ?? 0)
      if (p === process.pid) {
        mine.push(pid);
        break;
      }
  return mine;
}

function treeCpu(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "latin1");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      total += (Number(fields[11]) + Number(fields[12])) * TICK;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

// RssAnon + RssShmem of the processes, in bytes.
function treeMemory(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/status`, "latin1");
      for (const match of text.matchAll(/^Rss(?:Anon|Shmem):\s+(\d+) kB/gm)) total += Number(match[1]) * 1024;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

// One file handed to `page`: {wall (ms), cpu (ms), memory (bytes over the level before)}.
async function timeOne(page, file) {
  const done = await page.evaluate(() => document.querySelectorAll("#results li[data-state]").length);
  await new Promise((resolve) => setTimeout(resolve, 500)); // let the last run's work settle
  let pids = browserProcesses(); // the worker may start a process of its own: looked up again below
  const cpuBefore = treeCpu(pids);
  const memoryBefore = treeMemory(pids);
  let peak = memoryBefore;
  let samples = 0;
  const sampler = setInterval(() => {
    if (++samples % 20 === 0) pids = browserProcesses();
    peak = Math.max(peak, treeMemory(pids));
  }, SAMPLE_MS);
  // Waits on the page's own changes, not by asking it again and again.
  const finished = page.evaluate(
    (count) =>
      new Promise((resolve) => {
        const list = document.getElementById("results");
        const observer = new MutationObserver(() => {
          if (list.querySelectorAll("li[data-state]").length <= count) return;
          observer.disconnect();
          // The download's Blob, read at its last byte: it is ready to be saved.
          const blob = outputs[outputs.length - 1]?.blob;
          if (!blob) return resolve(list.querySelector("li[data-state]:last-of-type").dataset.state);
          blob
            .slice(blob.size - 1)
            .arrayBuffer()
            .then(() => resolve(list.querySelectorAll("li[data-state]")[count].dataset.state), (error) => resolve(`unreadable: ${error}`));
        });
        observer.observe(list, { subtree: true, childList: true, attributes: true });
      }),
    done,
  );
  const started = performance.now();
  await page.setInputFiles("#files", file);
  const state = await finished;
  const wall = performance.now() - started;
  clearInterval(sampler);
  pids = browserProcesses();
  peak = Math.max(peak, treeMemory(pids));
  const cpu = treeCpu(pids) - cpuBefore;
  if (state !== "converted") throw new Error(`the file was not converted: ${state}`);
  return { wall, cpu, memory: peak - memoryBefore };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const work = fs.mkdtempSync(path.join(os.tmpdir(), "xsndconv-bench-web-"));
const floorFolder = path.join(work, "floor");
fs.mkdirSync(floorFolder);
fs.writeFileSync(path.join(floorFolder, "index.html"), FLOOR_HTML);
const ours = await startPage(pageFolder);
// One browser for both pages; the floor's own server only serves its folder.
const floor = await startPage(floorFolder);
await floor.browser.close();
const pages = { page: ours, floor: { browser: ours.browser, origin: floor.origin } };
const loads = [];
const results = []; // {mib, which, round, first: {...}, later: {...}}
for (const mib of sizes) {
  const wave = path.join(work, `song${mib}.wav`);
  writeWave(wave, mib);
  for (let round = -1; round < runs; round++) {
    const order = round % 2 === 0 ? ["page", "floor"] : ["floor", "page"];
    for (const which of order) {
      const { browser, origin } = pages[which];
      const context = await browser.newContext({ acceptDownloads: true });
      const page = await context.newPage();
      // Loaded as a user finds it: everything it fetches fetched (the page starts its worker as it
      // loads), before the file comes.
      await page.goto(`${origin}/`, { waitUntil: "networkidle" });
      const first = await timeOne(page, wave);
      const later = await timeOne(page, wave);
      await context.close();
      if (round >= 0) results.push({ mib, which, round, first, later });
    }
    loads.push(fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0]);
  }
  fs.rmSync(wave);
}
await ours.close();
await floor.close().catch(() => {});
fs.rmSync(work, { recursive: true, force: true });

function figure(mib, which, when, key) {
  return median(results.filter((r) => r.mib === mib && r.which === which).map((r) => r[when][key]));
}
const seconds = (ms) => (ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : `${Math.round(ms)} ms`);
const mebibytes = (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MiB`;
const rows = [];
const figures = [];
for (const mib of sizes)
  for (const when of ["first", "later"]) {
    const f = (which, key) => figure(mib, which, when, key);
    figures.push({ mib, when, page: { wall: f("page", "wall"), cpu: f("page", "cpu"), memory: f("page", "memory") }, floor: { wall: f("floor", "wall"), cpu: f("floor", "cpu"), memory: f("floor", "memory") } });
    rows.push(
      `| ${mib} MiB | ${when} | ${seconds(f("page", "wall"))} | ${seconds(f("floor", "wall"))} | ${(f("page", "wall") / f("floor", "wall")).toFixed(2)} | ` +
        `${mebibytes(f("page", "memory"))} | ${mebibytes(f("floor", "memory"))} | ${seconds(f("page", "cpu"))} | ${seconds(f("floor", "cpu"))} |`,
    );
  }
const when = new Date().toISOString().slice(0, 16).replace("T", " ");
const chromiumVersion = spawnSync("/usr/bin/chromium", ["--version"]).stdout.toString().trim().split(" (")[0];
const block = `${BEGIN_MARK}
${when} UTC, ${os.cpus()[0].model.trim()} (${os.cpus().length} cores), ${chromiumVersion}, node ${process.version}; medians of ${runs} alternated runs each; load average (1 min) after each round: ${loads.join(", ")}.

| File | Which file | page wall | floor wall | page / floor wall | page memory | floor memory | page CPU | floor CPU |
|---|---|---|---|---|---|---|---|---|
${rows.join("\n")}
${END_MARK}`;
if (json) console.log(JSON.stringify({ runs, figures, results }));
else console.log(block);
if (doc) {
  const text = fs.readFileSync(doc, "utf8");
  const begin = text.indexOf(BEGIN_MARK);
  const end = text.indexOf(END_MARK);
  if (begin < 0 || end < 0) throw new Error(`${doc} has no bench-web markers`);
  fs.writeFileSync(doc, text.slice(0, begin) + block + text.slice(end + END_MARK.length));
}
