// Times the page (web/) wrapping a large WAVE file in headless chromium, against the native tool
// on the same file. Run through scripts/bench-web.sh, which builds both and installs
// playwright-core; not part of the tests.
//
//   node bench/bench-web.mjs PAGE_FOLDER NATIVE_TOOL [--mib 100] [--runs 5] [--doc docs/performance.md]
//                            [--json]
//
// The page's figure is the whole of what a user waits for, from handing the file to the page to
// its download link: the file read into the module's file system, the tool's run, the output read
// back into a Blob, all in the worker, and the page's list. Its CPU time is that of every chromium
// process (browser, renderer with its worker, helpers), from /proc; the native tool's is its user
// and system time as wait4 gives it (to the microsecond; GNU time prints hundredths of a second),
// run as a drop runs it: in the file's folder, writing a new output. Each figure is the best of
// the runs (other jobs on the machine only ever add time). With --doc the table replaces the
// block between the bench-web markers in that file; --json prints the figures (ms) as one line
// of JSON instead, for bench/run-bench.py.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startPage } from "../tests/web/page_server.mjs";

const [pageFolder, nativeTool] = process.argv.slice(2, 4).map((arg) => arg && path.resolve(arg));
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const mib = Number(option("--mib", 100));
const runs = Number(option("--runs", 5));
const doc = option("--doc", null);
const json = process.argv.includes("--json");
if (!pageFolder || !nativeTool) {
  console.error("usage: bench-web.mjs PAGE_FOLDER NATIVE_TOOL [--mib N] [--runs N] [--doc FILE]");
  process.exit(2);
}

const TICK = 1000 / Number(spawnSync("getconf", ["CLK_TCK"]).stdout.toString() || 100); // ms per tick
const BEGIN_MARK = "<!-- bench-web:begin (written by bench/bench-web.mjs) -->";
const END_MARK = "<!-- bench-web:end -->";

// A 16-bit stereo WAVE file of `mib` MiB: a 44-byte header and a repeated pattern.
function writeWave(file) {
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

// User plus system time of all descendants of `pid` (not of `pid` itself), in ms.
function treeCpu(pid) {
  const parents = new Map();
  const times = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "latin1");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
      times.set(Number(entry), (Number(fields[11]) + Number(fields[12])) * TICK);
    } catch {
      // gone meanwhile
    }
  }
  let total = 0;
  for (const [process, time] of times) {
    for (let p = parents.get(process) ?? 0; p > 1; p = parents.get(p) ?? 0) {
      if (p === pid) {
        total += time;
        break;
      }
    }
  }
  return total;
}

function format(ms) {
  return ms >= 1000 ? `${(ms / 1000).toFixed(3)} s` : `${ms.toFixed(1)} ms`;
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "xsndconv-bench-web-"));
const wave = path.join(work, "song.wav");
writeWave(wave);

// The native tool, timed by wait4 in a python3 of the standard library: CPU (user + system) and
// wall, in ms.
const NATIVE_TIMER = `
import os, subprocess, sys, time
start = time.perf_counter()
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
print((usage.ru_utime + usage.ru_stime) * 1000, (time.perf_counter() - start) * 1000, os.waitstatus_to_exitcode(status))
`;
const native = { cpu: Infinity, wall: Infinity };
for (let run = 0; run < runs; run++) {
  fs.rmSync(path.join(work, "song._xsnd"), { force: true });
  const timed = spawnSync("python3", ["-c", NATIVE_TIMER, nativeTool, "song.wav"], { cwd: work, stdio: ["ignore", "pipe", "inherit"] });
  const [cpu, wall, status] = timed.stdout.toString().trim().split(" ").map(Number);
  if (timed.status !== 0 || status !== 0) throw new Error("the native tool did not convert the file");
  native.cpu = Math.min(native.cpu, cpu);
  native.wall = Math.min(native.wall, wall);
}

const { origin, browser, close } = await startPage(pageFolder);
const page = await browser.newPage();
await page.goto(`${origin}/`);
// playwright-core starts chromium as a child of this process: the chromium processes are all of
// its descendants.
const browserPid = process.pid;
const web = { cpu: Infinity, wall: Infinity };
for (let run = 0; run < runs + 1; run++) {
  const done = await page.evaluate(() => document.querySelectorAll("#results li[data-state]").length);
  await new Promise((resolve) => setTimeout(resolve, 300)); // let the last run's work settle
  const cpuBefore = treeCpu(browserPid);
  // Waits on the page's own changes, not by asking it again and again, which would add the
  // asking's CPU time to the page's.
  const finished = page.evaluate(
    (count) =>
      new Promise((resolve) => {
        const list = document.getElementById("results");
        const observer = new MutationObserver(() => {
          if (list.querySelectorAll("li[data-state]").length <= count) return;
          observer.disconnect();
          resolve();
        });
        observer.observe(list, { subtree: true, childList: true, attributes: true });
      }),
    done,
  );
  const started = performance.now();
  await page.setInputFiles("#files", wave);
  await finished;
  const wall = performance.now() - started;
  const cpu = treeCpu(browserPid) - cpuBefore;
  const state = await page.evaluate(() => [...document.querySelectorAll("#results li[data-state]")].pop().dataset.state);
  if (state !== "converted") throw new Error("the page did not convert the file");
  if (run === 0) continue; // the first run also compiles the module's code
  web.cpu = Math.min(web.cpu, cpu);
  web.wall = Math.min(web.wall, wall);
}
await close();
fs.rmSync(work, { recursive: true, force: true });

const header = `| Operation | File | Runs | page CPU | native CPU | page / native CPU | page wall | native wall |
|---|---|---|---|---|---|---|---|`;
const row = `| wrap | ${mib} MiB | ${runs} | ${format(web.cpu)} | ${format(native.cpu)} | ${(web.cpu / native.cpu).toFixed(2)} | ${format(web.wall)} | ${format(native.wall)} |`;
const when = new Date().toISOString().slice(0, 16).replace("T", " ");
const chromiumVersion = spawnSync("/usr/bin/chromium", ["--version"]).stdout.toString().trim().split(" (")[0];
const block = `${BEGIN_MARK}
${when} UTC, ${os.cpus()[0].model.trim()} (${os.cpus().length} cores), ${chromiumVersion}, node ${process.version}:

${header}
${row}
${END_MARK}`;
if (json) console.log(JSON.stringify({ mib, runs, page: web, native }));
else console.log(block);
if (doc) {
  const text = fs.readFileSync(doc, "utf8");
  const begin = text.indexOf(BEGIN_MARK);
  const end = text.indexOf(END_MARK);
  if (begin < 0 || end < 0) throw new Error(`${doc} has no bench-web markers`);
  fs.writeFileSync(doc, text.slice(0, begin) + block + text.slice(end + END_MARK.length));
}
