// The page in a real browser: serves the built page (web/) on 127.0.0.1, drives Debian's chromium
// headless through playwright-core, and checks every file of the table against the native console
// tool run on the same file: the same output bytes under the same output name, or exactly the
// tool's message (a file too large for the module's memory included: the tool's out-of-memory
// refusal, not a failure of the page). Then several outputs as one zip, the requests the page
// made, and a 256 MiB file whose progress figure must move.
//
//   node run_web.mjs PAGE_FOLDER NATIVE_TOOL [--large-mib N]
//
// A ._xsnd file holds the time it was written, so a .wav case is compared with the native tool
// run (under faketime) at each second that the page's conversions took, and must match one of
// them byte for byte.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startPage } from "./page_server.mjs";

const [pageFolder, nativeTool] = process.argv.slice(2, 4).map((arg) => arg && path.resolve(arg));
const largeIndex = process.argv.indexOf("--large-mib");
const largeMiB = largeIndex > 0 ? Number(process.argv[largeIndex + 1]) : 256;
if (!pageFolder || !nativeTool) {
  console.error("usage: run_web.mjs PAGE_FOLDER NATIVE_TOOL [--large-mib N]");
  process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), "xsndconv-web-"));

// --- the files of the table ------------------------------------------------------------------

function chunk(id, body) {
  const head = Buffer.alloc(8);
  head.write(id, 0, "latin1");
  head.writeUInt32LE(body.length, 4);
  return Buffer.concat([head, body, body.length % 2 ? Buffer.alloc(1) : Buffer.alloc(0)]);
}

function riff(chunks, claimedSize) {
  const body = Buffer.concat([Buffer.from("WAVE"), ...chunks]);
  const head = Buffer.alloc(8);
  head.write("RIFF", 0, "latin1");
  head.writeUInt32LE(claimedSize ?? body.length, 4);
  return Buffer.concat([head, body]);
}

function pcmFormat(rate, channels, bits) {
  const fmt = Buffer.alloc(16);
  fmt.writeUInt16LE(1, 0);
  fmt.writeUInt16LE(channels, 2);
  fmt.writeUInt32LE(rate, 4);
  fmt.writeUInt32LE((rate * channels * bits) / 8, 8);
  fmt.writeUInt16LE((channels * bits) / 8, 12);
  fmt.writeUInt16LE(bits, 14);
  return fmt;
}

function extensibleFormat(rate, channels, bits) {
  const fmt = Buffer.alloc(40);
  pcmFormat(rate, channels, bits).copy(fmt);
  fmt.writeUInt16LE(0xfffe, 0);
  fmt.writeUInt16LE(22, 16); // the extension's size
  fmt.writeUInt16LE(bits, 18); // valid bits per sample
  fmt.writeUInt32LE(3, 20); // front left and right
  Buffer.from("0100000000001000800000aa00389b71", "hex").copy(fmt, 24); // PCM
  return fmt;
}

function samples(count) {
  const data = Buffer.alloc(count * 2);
  for (let i = 0; i < count; i++) data.writeInt16LE(Math.round(8000 * Math.sin(i / 7)), i * 2);
  return data;
}

const plain = riff([chunk("fmt ", pcmFormat(22050, 1, 16)), chunk("data", samples(22050))]);
const extensible = riff([
  chunk("fmt ", extensibleFormat(44100, 2, 16)),
  chunk("LIST", Buffer.from("INFOISFT\x04\x00\x00\x00web\x00", "latin1")),
  chunk("data", samples(8820)),
]);
// The data chunk claims a second more than the file holds.
const untruthful = (() => {
  const file = riff([chunk("fmt ", pcmFormat(8000, 1, 8)), chunk("data", Buffer.alloc(4000, 0x80))]);
  file.writeUInt32LE(12000, file.length - 4000 - 4);
  return file;
})();
const noData = riff([chunk("fmt ", pcmFormat(8000, 1, 8)), chunk("LIST", Buffer.alloc(24))]);
// A WAVE file of nearly 4 GiB, more than the module's memory (32-bit addresses) can hold beside
// anything: its header, then a hole up to its length, so it costs neither disk nor time. The
// native tool gets the same out-of-memory refusal under a limit on its address space.
const HUGE_SIZE = 4 * 1024 ** 3 - 1024 ** 2;
const hugeHeader = (() => {
  const header = riff([chunk("fmt ", pcmFormat(44100, 2, 16)), Buffer.from("data\0\0\0\0", "latin1")], HUGE_SIZE - 8);
  header.writeUInt32LE(HUGE_SIZE - 44, 40);
  return header;
})();
const NATIVE_MEMORY_KIB = 1024 * 1024;

// name, bytes (a function of the folder for files made by the native tool), and for a file too
// large to write out: {size} (a hole from the bytes up to the size) and {nativeMemoryKiB}
const CASES = [
  ["plain.wav", plain],
  ["extensible.wav", extensible],
  ["sound._xsnd", (folder) => nativeXsnd(folder, "sound.wav", plain)],
  ["cut._xsnd", (folder) => nativeXsnd(folder, "cut.wav", extensible).subarray(0, 400)],
  ["damaged.wav", noData],
  ["untruthful.wav", untruthful],
  ["notes.txt", Buffer.from("neither a .wav nor a ._xsnd file\n")],
  ["three.wav", Buffer.from("RIF")],
  ["empty._xsnd", Buffer.alloc(0)],
  ["riff named.dat", plain],
  ["Café Ünïcode 音声 テスト.wav", extensible],
  ["huge.wav", hugeHeader, { size: HUGE_SIZE, nativeMemoryKiB: NATIVE_MEMORY_KIB }],
];

// --- the native tool -------------------------------------------------------------------------

// Runs the tool on `name` inside `folder`, as a drop would, with its clock at `epoch` (UTC)
// when given and its address space limited to `memoryKiB` when given; returns {message, output:
// {name, bytes}}.
function runNative(folder, name, epoch, memoryKiB) {
  const before = new Set(fs.readdirSync(folder));
  let command = epoch === undefined ? [nativeTool, name] : ["faketime", "-f", utc(epoch), nativeTool, name];
  if (memoryKiB !== undefined) command = ["sh", "-c", `ulimit -v ${memoryKiB} && exec "$@"`, "sh", ...command];
  const run = spawnSync(command[0], command.slice(1), {
    cwd: folder,
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, TZ: "UTC" },
  });
  if (run.status !== 0) throw new Error(`native tool failed on ${name}: ${run.stderr}`);
  const text = run.stdout.toString("utf8");
  const message = text === "" ? "" : text.slice("Error: ".length, text.lastIndexOf("\n"));
  const made = fs.readdirSync(folder).filter((entry) => !before.has(entry));
  const output = made.length === 1 ? { name: made[0], bytes: fs.readFileSync(path.join(folder, made[0])) } : null;
  for (const entry of made) fs.rmSync(path.join(folder, entry));
  return { message, output };
}

function utc(epoch) {
  return new Date(epoch * 1000).toISOString().replace("T", " ").slice(0, 19);
}

function nativeXsnd(folder, name, wav) {
  fs.writeFileSync(path.join(folder, name), wav);
  const { output } = runNative(folder, name, 1700000000);
  fs.rmSync(path.join(folder, name));
  return output.bytes;
}

// The native result for a file, at one of the seconds `epochs` when its output depends on the
// clock: the one whose output equals `pageBytes`, else the first.
function nativeResult(file, epochs, pageBytes, memoryKiB) {
  const folder = path.dirname(file);
  const name = path.basename(file);
  let first = null;
  for (const epoch of epochs) {
    const result = runNative(folder, name, epoch, memoryKiB);
    first ??= result;
    if (!result.output || result.output.name.endsWith(".wav")) return result; // no clock in it
    if (pageBytes && Buffer.compare(result.output.bytes, pageBytes) === 0) return result;
  }
  return first;
}

// --- the browser ----------------------------------------------------------------------------

const { origin, served, browser, close } = await startPage(pageFolder);

let failures = 0;
let passed = 0;
function check(ok, what, detail = "") {
  if (ok) passed++;
  else {
    failures++;
    console.log(`FAIL: ${what}${detail ? `\n  ${detail}` : ""}`);
  }
}

const context = await browser.newContext({ acceptDownloads: true });
const foreign = [];
// Every request of the page and its worker passes here: only the page's own origin is answered.
await context.route("**/*", (route) => {
  const url = route.request().url();
  if (url.startsWith(`${origin}/`) || url.startsWith("blob:") || url.startsWith("data:")) return route.continue();
  foreign.push(url);
  return route.abort();
});
context.on("request", (request) => {
  const url = request.url();
  if (!url.startsWith(`${origin}/`) && !url.startsWith("blob:") && !url.startsWith("data:")) foreign.push(url);
});
const page = await context.newPage();
const pageErrors = [];
page.on("pageerror", (error) => pageErrors.push(String(error)));
await page.goto(`${origin}/`);

// The list item of each input, once the worker is done with it.
async function resultsFor(names) {
  await page.waitForFunction(
    (count) => document.querySelectorAll("#results li[data-state]").length >= count,
    names.length,
    { timeout: 600000, polling: 200 },
  );
  return page.evaluate(async (wanted) => {
    const found = {};
    for (const item of document.querySelectorAll("#results li[data-state]")) {
      if (!wanted.includes(item.dataset.input)) continue;
      const link = item.querySelector("a.output");
      const message = item.querySelector(".message");
      let hash = null;
      let base64 = null;
      if (link) {
        const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
        hash = [...new Uint8Array(await crypto.subtle.digest("SHA-256", bytes))].map((b) => b.toString(16).padStart(2, "0")).join("");
        if (bytes.length <= 1 << 20) {
          let text = "";
          for (const b of bytes) text += String.fromCharCode(b);
          base64 = btoa(text);
        }
      }
      found[item.dataset.input] = { output: link ? link.download : null, hash, base64, message: message ? message.textContent : null };
    }
    return found;
  }, names);
}

function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

// --- the table -------------------------------------------------------------------------------

const caseFolder = path.join(work, "cases");
fs.mkdirSync(caseFolder);
const files = CASES.map(([name, bytes, large]) => {
  const folder = path.join(caseFolder, String(CASES.findIndex((c) => c[0] === name)));
  fs.mkdirSync(folder);
  const file = path.join(folder, name);
  fs.writeFileSync(file, typeof bytes === "function" ? bytes(folder) : bytes);
  if (large) fs.truncateSync(file, large.size);
  return file;
});

// What tells that a file is unchanged: its bytes, or for a file of more than 64 MiB its size,
// time of change and first MiB.
function fingerprint(file) {
  const status = fs.statSync(file);
  if (status.size <= 64 << 20) return fs.readFileSync(file);
  const head = Buffer.alloc(1 << 20);
  const handle = fs.openSync(file, "r");
  fs.readSync(handle, head, 0, head.length, 0);
  fs.closeSync(handle);
  return Buffer.concat([Buffer.from(`${status.size} ${status.mtimeMs}`), head]);
}

const started = Math.floor(Date.now() / 1000);
await page.setInputFiles("#files", files);
const found = await resultsFor(CASES.map(([name]) => name));
const ended = Math.floor(Date.now() / 1000);
const seconds = [];
for (let s = started; s <= ended; s++) seconds.push(s);

const nativeOutputs = {};
for (const [index, file] of files.entries()) {
  const name = path.basename(file);
  const large = CASES[index][2];
  const mine = found[name];
  if (!mine) {
    check(false, `${name}: the page lists no result`);
    continue;
  }
  const pageBytes = mine.base64 ? Buffer.from(mine.base64, "base64") : null;
  const native = nativeResult(file, seconds, pageBytes, large?.nativeMemoryKiB);
  const before = fingerprint(file);
  if (native.output) {
    nativeOutputs[native.output.name] = native.output.bytes;
    check(mine.output === native.output.name, `${name}: output name`, `page ${mine.output}, tool ${native.output.name}`);
    check(
      pageBytes !== null && Buffer.compare(pageBytes, native.output.bytes) === 0,
      `${name}: output bytes`,
      `page ${pageBytes?.length} bytes, tool ${native.output.bytes.length} bytes`,
    );
  } else {
    check(mine.output === null, `${name}: the page made an output where the tool refused`, `${mine.output}`);
    check(mine.message === native.message, `${name}: message`, `page: ${mine.message}\n  tool: ${native.message}`);
    check(native.message !== "", `${name}: the tool refused with a message`);
    if (large) check(/^There is not enough memory /.test(mine.message ?? ""), `${name}: refused for want of memory`, mine.message);
  }
  check(Buffer.compare(before, fingerprint(file)) === 0, `${name}: the input is unchanged`);
  console.log(`  ${name}: ${native.output ? `→ ${native.output.name}` : native.message}`);
}

// --- several outputs as one zip --------------------------------------------------------------

// Reads the stored entries of a zip: name, CRC-32, date and bytes, from its central directory.
function readZip(zip) {
  const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  const count = zip.readUInt16LE(end + 10);
  let at = zip.readUInt32LE(end + 16);
  const entries = [];
  for (let i = 0; i < count; i++) {
    const method = zip.readUInt16LE(at + 10);
    const crc = zip.readUInt32LE(at + 16);
    const size = zip.readUInt32LE(at + 24);
    const nameLength = zip.readUInt16LE(at + 28);
    const flags = zip.readUInt16LE(at + 8);
    const local = zip.readUInt32LE(at + 42);
    const name = zip.subarray(at + 46, at + 46 + nameLength).toString((flags & 0x800) !== 0 ? "utf8" : "latin1");
    const date = zip.readUInt16LE(at + 14);
    const time = zip.readUInt16LE(at + 12);
    const dataStart = local + 30 + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28);
    entries.push({
      name,
      method,
      crc,
      bytes: zip.subarray(dataStart, dataStart + size),
      when: new Date(1980 + (date >> 9), ((date >> 5) & 15) - 1, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2),
    });
    at += 46 + nameLength + zip.readUInt16LE(at + 30) + zip.readUInt16LE(at + 32);
  }
  return entries;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => (bytes.reduce((c, b) => crcTable[(c ^ b) & 0xff] ^ (c >>> 8), 0xffffffff) ^ 0xffffffff) >>> 0;

{
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#zip")]);
  const zip = fs.readFileSync(await download.path());
  const entries = readZip(zip);
  const names = entries.map((e) => e.name).sort();
  const expected = Object.keys(nativeOutputs).sort();
  check(JSON.stringify(names) === JSON.stringify(expected), "zip: one entry per output", `${names} vs ${expected}`);
  for (const entry of entries) {
    const native = nativeOutputs[entry.name];
    check(entry.method === 0, `zip ${entry.name}: stored`);
    check(native !== undefined && Buffer.compare(entry.bytes, native) === 0, `zip ${entry.name}: the tool's bytes`);
    check(entry.crc === crc32(entry.bytes), `zip ${entry.name}: CRC-32`);
    const off = Math.abs(entry.when.getTime() - Date.now());
    check(off < 10 * 60 * 1000, `zip ${entry.name}: dated now`, `${entry.when}`);
  }
  console.log(`  zip: ${entries.length} entries`);
}

// --- a large file: converts, and the progress figure moves while the page stays responsive ---
// The figure is the page's own thread showing the worker's reports as they come: it can only move
// while that thread is free. How long the page took to answer is shown, not judged.

{
  const folder = path.join(work, "large");
  fs.mkdirSync(folder);
  const name = "large.wav";
  const file = path.join(folder, name);
  const dataSize = largeMiB * 1024 * 1024 - 44;
  const header = riff([chunk("fmt ", pcmFormat(44100, 2, 16)), Buffer.from("data\0\0\0\0", "latin1")], dataSize + 36);
  header.writeUInt32LE(dataSize, 40);
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < block.length; i++) block[i] = (i * 31) & 0xff;
  const handle = fs.openSync(file, "w");
  fs.writeSync(handle, header);
  for (let left = dataSize; left > 0; left -= block.length) fs.writeSync(handle, block, 0, Math.min(left, block.length));
  fs.closeSync(handle);

  const first = Math.floor(Date.now() / 1000);
  await page.setInputFiles("#files", file);
  const figures = new Set();
  let slowest = 0;
  for (;;) {
    const asked = Date.now();
    const state = await page.evaluate((input) => {
      const item = document.querySelector(`#results li[data-input="${input}"]`);
      return item ? { percent: item.dataset.percent, done: item.dataset.state } : {};
    }, name);
    slowest = Math.max(slowest, Date.now() - asked);
    if (state.percent !== undefined) figures.add(state.percent);
    if (state.done) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const last = Math.floor(Date.now() / 1000);
  const mine = (await resultsFor([name]))[name];
  const epochs = [];
  for (let s = first; s <= last; s++) epochs.push(s);
  let matched = null;
  for (const epoch of epochs) {
    const native = runNative(folder, name, epoch);
    if (native.output && sha256(native.output.bytes) === mine.hash) matched = native;
  }
  check(mine.output === "large._xsnd" && matched !== null, `${largeMiB} MiB: the tool's output`, JSON.stringify(mine));
  check(figures.size >= 3, `${largeMiB} MiB: the progress figure moves`, `seen: ${[...figures]}`);
  console.log(`  ${largeMiB} MiB: ${last - first} s, progress figures ${[...figures].join(" ")}, slowest answer ${slowest} ms`);
}

// --- what the page asked for -----------------------------------------------------------------

check(foreign.length === 0, "no request beyond the page's own files", foreign.join(" "));
const ownFiles = new Set(["/", "/index.html", "/page.js", "/zip.js", "/worker.js", "/xsndconv.js", "/xsndconv.wasm"]);
const strange = served.filter((url) => !ownFiles.has(url));
check(strange.length === 0, "the server was asked only for the page's files", strange.join(" "));
check(pageErrors.length === 0, "no script error on the page", pageErrors.join("\n  "));

await close();
fs.rmSync(work, { recursive: true, force: true });
console.log(`test-web: ${passed} checks passed, ${failures} failed (${CASES.length} files in the table)`);
process.exit(failures === 0 ? 0 : 1);
