// The page in a real browser: serves the built page (web/) on 127.0.0.1, drives Debian's chromium
// headless through playwright-core, and checks every file of the table against the native console
// tool run on the same file: the same output bytes under the same output name, or exactly the
// tool's message (a file too large for the module's memory included: the tool's out-of-memory
// refusal, not a failure of the page). Then several outputs as one zip, the table of what the
// page does around the conversions (SCENARIOS: zips, names, folders, stopping, clearing,
// dragging, leaving, players, its policy, accessibility), the requests the page made, and a
// 256 MiB file whose progress figure must move.
//
//   node run_web.mjs PAGE_FOLDER NATIVE_TOOL [--large-mib N]
//
// A ._xsnd file holds the time it was written, so a .wav case is compared with the native tool
// run (under faketime) at each second that the page's conversions took, and must match one of
// them byte for byte.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { startPage } from "./page_server.mjs";
import { chunk, pcmFormat, riff } from "./wave.mjs";

const [pageFolder, nativeTool] = process.argv.slice(2, 4).map((arg) => arg && path.resolve(arg));
const largeIndex = process.argv.indexOf("--large-mib");
const largeMiB = largeIndex > 0 ? Number(process.argv[largeIndex + 1]) : 256;
if (!pageFolder || !nativeTool) {
  console.error("usage: run_web.mjs PAGE_FOLDER NATIVE_TOOL [--large-mib N]");
  process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), "xsndconv-web-"));

// --- the files of the table ------------------------------------------------------------------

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
// 4 GiB: beyond what the tool takes, refused by its size alone.
const FOUR_GIB = 4 * 1024 ** 3;
const LONG_NAME = `${"x".repeat(251)}.wav`; // its output's name has 257 bytes
const RTL_NAME = "\u05e6\u05dc\u05d9\u05dc \u202egnp\u2067.wav"; // Hebrew, a right-to-left override and isolate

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
  [LONG_NAME, plain],
  [RTL_NAME, plain],
  ["four.wav", hugeHeader, { size: FOUR_GIB }],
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

// A zone away from UTC, with half hours: a zip's local dates must be the browser's local time.
const TIME_ZONE = "America/St_Johns";
const { origin, served, browser, close } = await startPage(pageFolder, { timeZone: TIME_ZONE });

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
// Every progress figure that each list item shows, in order (window.figures[input]).
await context.addInitScript(() => {
  window.figures = {};
  new MutationObserver((records) => {
    for (const record of records) {
      const item = record.target;
      if (record.attributeName !== "data-percent" || !item.dataset) continue;
      (window.figures[item.dataset.input] ??= []).push(Number(item.dataset.percent));
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-percent"] });
});
const page = await context.newPage();
const pageErrors = [];
page.on("pageerror", (error) => pageErrors.push(String(error)));
await page.goto(`${origin}/`);

// axe-core's rules, best practices included, on the page as it stands: the violations.
const axeSource = fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), "node_modules/axe-core/axe.min.js"), "utf8");
async function axeViolations(target) {
  return target.evaluate(async (source) => {
    if (!window.axe) (0, eval)(source);
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  }, axeSource);
}
{
  const violations = await axeViolations(page);
  check(violations.length === 0, "axe: the empty page", violations.join("\n  "));
}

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
      found[item.dataset.input] = {
        output: link ? link.dataset.name ?? link.download : null,
        download: link ? link.download : null,
        hash,
        base64,
        message: message ? message.textContent : null,
      };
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
  } else if (large?.nativeMemoryKiB) {
    // Beyond what the browser can hold, the page says so in words that name the way out; the
    // console tool refuses it only under a limit on its memory.
    const words = `The file "${name}" is too large for the browser, which converts files of less than 2 GiB: convert it with the console tool, xsndconv, which takes files of up to 4 GiB.`;
    check(mine.output === null && mine.message === words, `${name}: the browser's limit and the console tool`, mine.message);
    check(/^There is not enough memory /.test(native.message), `${name}: the tool, under a memory limit, refuses for want of memory`, native.message);
  } else {
    check(mine.output === null, `${name}: the page made an output where the tool refused`, `${mine.output}`);
    check(mine.message === native.message, `${name}: message`, `page: ${mine.message}\n  tool: ${native.message}`);
    check(native.message !== "", `${name}: the tool refused with a message`);
  }
  check(Buffer.compare(before, fingerprint(file)) === 0, `${name}: the input is unchanged`);
  console.log(`  ${name.length > 60 ? `${name.slice(0, 20)}…(${name.length})` : name}: ${native.output ? `→ ${native.output.name}` : native.message}`);
}

// --- the list after the table ------------------------------------------------------------------

{
  const shown = await page.evaluate(() => ({
    names: [...document.querySelectorAll("#results .name, #results a.output > *")].map((e) => [e.tagName, getComputedStyle(e).unicodeBidi]),
    downloads: [...document.querySelectorAll("#results a.output")].map((a) => a.download),
    wide: document.documentElement.scrollWidth - window.innerWidth,
    figures: window.figures,
    states: Object.fromEntries([...document.querySelectorAll("#results li")].map((li) => [li.dataset.input, li.dataset.state])),
    summary: document.getElementById("summary")?.textContent,
    bar: [document.getElementById("overall-bar").value, document.getElementById("overall-bar").max],
    overall: document.getElementById("overall").textContent,
    live: [...document.querySelectorAll("[aria-live], [role=status], [role=alert], [role=log]")].length,
  }));
  const isolated = shown.names.filter(([tag, bidi]) => tag === "BDI" || bidi === "isolate");
  check(shown.names.length > 0 && isolated.length === shown.names.length, "names: each isolated (bdi)", JSON.stringify(shown.names));
  check(shown.wide <= 0, "names: a long name wraps within the window", `${shown.wide} px wider`);
  const controls = /[\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c]/;
  check(!shown.downloads.some((name) => controls.test(name)), "names: no direction control in a download name", JSON.stringify(shown.downloads));
  // The figure last shown before the result: at least 90 % for an output; a file that the tool
  // refused before writing never showed one that high (the long name is refused only once its
  // output is written).
  for (const [input, state] of Object.entries(shown.states)) {
    const figures = shown.figures[input] ?? [];
    if (input === LONG_NAME) continue;
    if (state === "converted") check(figures.length > 0 && figures.at(-1) >= 90, `${input.slice(0, 40)}: last figure at least 90 %`, `${figures}`);
    else check(figures.every((f) => f < 90), `${input.slice(0, 40)}: no figure of 90 % for a refusal`, `${figures}`);
  }
  const converted = Object.values(shown.states).filter((state) => state === "converted").length;
  const refused = Object.values(shown.states).filter((state) => state === "refused").length;
  check(shown.summary === `${converted} converted, ${refused} refused.`, "summary at the end", shown.summary);
  const total = converted + refused;
  check(shown.bar[0] === total && shown.bar[1] === total && shown.overall === `${total} of ${total}`,
    "the overall progress full at the end", `${shown.bar} ${shown.overall}`);
  check(shown.live === 1, "one live region", `${shown.live}`);
}

// --- players: each WAVE file, dropped or made, and the one inside each ._xsnd -------------------

async function players(input) {
  const item = page.locator(`#results li[data-input="${input}"]`);
  // The format lines and their buttons come with the result, in the same step as the item's state.
  const found = [];
  const count = await item.locator(".player").count();
  for (let i = 0; i < count; i++) {
    const player = item.locator(".player").nth(i);
    // No <audio> until the button is pressed: then a player with controls, playing.
    const before = await player.evaluate((element) => ({
      format: element.querySelector(".format")?.textContent,
      audios: element.querySelectorAll("audio").length,
      button: element.querySelector("button")?.getAttribute("aria-label") ?? null,
    }));
    let after = { duration: null, controls: false, focused: false, buttonLeft: true };
    if (before.button !== null) {
      await player.getByRole("button").click();
      after = await player.evaluate(async (element) => {
        const audio = element.querySelector("audio");
        if (!audio) return { duration: null, controls: false, focused: false, buttonLeft: !!element.querySelector("button") };
        audio.muted = true;
        let duration;
        try {
          if (audio.paused) await audio.play();
          if (!Number.isFinite(audio.duration)) await new Promise((resolve) => audio.addEventListener("loadedmetadata", resolve, { once: true }));
          duration = audio.duration;
          audio.pause();
        } catch (error) {
          duration = String(error);
        }
        return { duration, controls: audio.controls, focused: document.activeElement === audio, buttonLeft: !!element.querySelector("button") };
      });
    }
    found.push({ ...before, ...after });
  }
  return found;
}
// A player of one second: its line says on screen which sound it is; no <audio> before its button
// (named for that sound and its file) is pressed, then a player with controls in the button's
// place, with the focus, that plays the whole second.
function pressed(p, which, name) {
  const oneSecond = `${which}: 1 channel, 22,050 Hz, 16 bits, 1.00 s`;
  const button = `Play the ${which.toLowerCase()} sound, ${name}`;
  return p.format === oneSecond && p.audios === 0 && p.button === button && !p.buttonLeft && p.controls && p.focused && Math.abs(p.duration - 1) < 0.01;
}
{
  const plainPlayers = await players("plain.wav");
  check(
    plainPlayers.length === 2 && pressed(plainPlayers[0], "Original", "plain.wav") && pressed(plainPlayers[1], "Converted", "plain._xsnd"),
    "players: plain.wav and the WAVE inside its ._xsnd, labelled, each made by its Play button",
    JSON.stringify(plainPlayers),
  );
  const soundPlayers = await players("sound._xsnd");
  check(
    soundPlayers.length === 2 && pressed(soundPlayers[0], "Original", "sound._xsnd") && pressed(soundPlayers[1], "Converted", "sound.wav"),
    "players: the WAVE inside sound._xsnd and sound.wav, labelled, each made by its Play button",
    JSON.stringify(soundPlayers),
  );
  const extensiblePlayers = await players("extensible.wav");
  check(extensiblePlayers[0]?.format === "Original: 2 channels, 44,100 Hz, 16 bits, 0.10 s", "players: extensible.wav's format", JSON.stringify(extensiblePlayers));
  // A refused file offers no player, even where its sound could be read.
  const refused = await page.evaluate(() => [...document.querySelectorAll('#results li[data-state="refused"]')].filter((li) => li.querySelector(".player")).map((li) => li.dataset.input));
  check(refused.length === 0, "players: none for a refused file", JSON.stringify(refused));
  // Each link's text is the name it saves under.
  const links = await page.evaluate(() => [...document.querySelectorAll("#results a.output")].filter((a) => a.textContent !== a.download).map((a) => `${a.textContent} / ${a.download}`));
  check(links.length === 0, "links: each one's text is the name it saves under", JSON.stringify(links));
}

{
  const violations = await axeViolations(page);
  check(violations.length === 0, "axe: after a mixed run", violations.join("\n  "));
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
      // The wall-clock time stored, as if it were UTC (see wallClock).
      when: Date.UTC(1980 + (date >> 9), ((date >> 5) & 15) - 1, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2),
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

// The wall-clock time in the browser's zone at `ms`, as if it were UTC.
function wallClock(ms) {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("en-US", { timeZone: TIME_ZONE, hourCycle: "h23", year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" })
      .formatToParts(new Date(ms))
      .map((part) => [part.type, Number(part.value)]),
  );
  return Date.UTC(parts.year, parts.month - 1, parts.day, parts.hour, parts.minute, parts.second);
}

// What python's zipfile finds wrong with a zip (testzip: every entry's CRC), and every local
// header that differs from its central record (flags, method, time, CRC, sizes, name), and the
// end record's counts: a list of problems.
const ZIP_CHECK = `
import struct, sys, zipfile
problems = []
data = open(sys.argv[1], "rb").read()
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None: problems.append("testzip: " + bad)
    infos = z.infolist()
    for info in infos:
        o = info.header_offset
        sig, _, flags, method, time, date, crc, csize, usize, nlen, xlen = struct.unpack("<IHHHHHIIIHH", data[o:o + 30])
        name = data[o + 30:o + 30 + nlen]
        dos = ((info.date_time[3] << 11) | (info.date_time[4] << 5) | (info.date_time[5] // 2), ((info.date_time[0] - 1980) << 9) | (info.date_time[1] << 5) | info.date_time[2])
        local = (sig, flags, method, (time, date), crc, csize, usize, name)
        central = (0x04034b50, info.flag_bits, info.compress_type, dos, info.CRC, info.compress_size, info.file_size, info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437"))
        if local != central: problems.append("local header of %r: %r, central %r" % (info.filename, local[:7], central[:7]))
    end = data.rindex(b"PK\\x05\\x06")
    disk_count, total = struct.unpack("<HH", data[end + 8:end + 12])
    if disk_count != len(infos) or total != len(infos): problems.append("end record counts %d %d for %d entries" % (disk_count, total, len(infos)))
print("\\n".join(problems))
`;
function zipProblems(file) {
  const run = spawnSync("python3", ["-c", ZIP_CHECK, file], { encoding: "utf8" });
  return (run.stdout + run.stderr).trim();
}

// Clicks the zip button (within `page` as it stands at that moment) and returns the zip's
// entries, the time of the click, and what the button said just before.
async function zipNow(target = page) {
  const [download, clicked] = await Promise.all([
    target.waitForEvent("download"),
    target.evaluate(() => {
      const button = document.getElementById("zip");
      const said = button.textContent;
      const converted = document.querySelectorAll("#results li[data-state=converted]").length;
      const at = Date.now();
      button.click();
      return { said, converted, at };
    }),
  ]);
  const file = await download.path();
  const problems = zipProblems(file);
  const entries = readZip(fs.readFileSync(file));
  for (const entry of entries) check(entry.crc === crc32(entry.bytes), `zip ${entry.name}: CRC-32`);
  check(problems === "", "zip: whole and consistent (zipfile.testzip, local headers)", problems);
  for (const entry of entries) {
    const wall = wallClock(clicked.at);
    check(entry.when <= wall + 2000 && entry.when >= wall - 15 * 60 * 1000, `zip ${entry.name}: dated in local time before the click`, `${new Date(entry.when).toISOString()} vs ${new Date(wall).toISOString()}`);
  }
  return { entries, ...clicked };
}

const DIRECTION_CONTROLS = /[\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c]/g;
{
  const { entries, said, converted } = await zipNow();
  const names = entries.map((e) => e.name).sort();
  const expected = Object.keys(nativeOutputs).map((name) => name.replace(DIRECTION_CONTROLS, "")).sort();
  check(JSON.stringify(names) === JSON.stringify(expected), "zip: one entry per output", `${names} vs ${expected}`);
  check(said === `Download ${converted} outputs as one .zip`, "zip: the button says what it holds", said);
  for (const entry of entries) {
    const native = Object.entries(nativeOutputs).find(([name]) => name.replace(DIRECTION_CONTROLS, "") === entry.name)?.[1];
    check(entry.method === 0, `zip ${entry.name}: stored`);
    check(native !== undefined && Buffer.compare(entry.bytes, native) === 0, `zip ${entry.name}: the tool's bytes`);
  }
  console.log(`  zip: ${entries.length} entries`);
}

// --- what the page does around the conversions ----------------------------------------------

// A WAVE file of `mib` MiB (a tone of patterned bytes), written in pieces.
function writeWave(file, mib) {
  const dataSize = mib * 1024 * 1024 - 44;
  const header = riff([chunk("fmt ", pcmFormat(44100, 2, 16)), Buffer.from("data\0\0\0\0", "latin1")], dataSize + 36);
  header.writeUInt32LE(dataSize, 40);
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < block.length; i++) block[i] = (i * 31) & 0xff;
  const handle = fs.openSync(file, "w");
  fs.writeSync(handle, header);
  for (let left = dataSize; left > 0; left -= block.length) fs.writeSync(handle, block, 0, Math.min(left, block.length));
  fs.closeSync(handle);
  return file;
}

// A file in a folder of its own under the work folder.
let madeFolders = 0;
function made(name, bytes) {
  const folder = path.join(work, "made", String(madeFolders++));
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, name);
  if (typeof bytes === "number") writeWave(file, bytes);
  else fs.writeFileSync(file, bytes);
  return file;
}

// A page of its own, for one scenario.
async function freshPage(within = context) {
  const fresh = await within.newPage();
  fresh.on("pageerror", (error) => pageErrors.push(String(error)));
  await fresh.goto(`${origin}/`);
  return fresh;
}

// The state of each listed input: {input: {state, percent, text}}.
function listed(target) {
  return target.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll("#results li")].map((li) => [
        li.dataset.input,
        { state: li.dataset.state, percent: li.dataset.percent, text: li.textContent, message: li.querySelector(".message")?.textContent },
      ]),
    ),
  );
}

async function waitFor(target, test, arg, timeout = 120000) {
  await target.waitForFunction(test, arg, { timeout, polling: 50 });
}

const settled = (count) => document.querySelectorAll("#results li[data-state]").length >= count;
const BIG_MIB = 96;
const SAFE_PART = (part) =>
  part !== "" &&
  part !== "." &&
  part !== ".." &&
  !/[\\/:<>"|?*\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c]/.test(part) &&
  !/[. ]$/.test(part) &&
  !/^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³]|conin\$|conout\$) *(\.|$)/i.test(part) &&
  new TextEncoder().encode(part).length <= 255;

// name, and what it does with a page of its own
const SCENARIOS = [
  [
    "a zip asked for mid-run holds the outputs finished at the click, each with its CRC; one over 16 MiB",
    async (p) => {
      const inputs = ["s1.wav", "s2.wav", "s3.wav"].map((name, i) => made(name, plain.subarray(0, 4000 + 1000 * i)));
      inputs.push(made("mid.wav", BIG_MIB), made("s4.wav", plain), made("s5.wav", extensible));
      await p.setInputFiles("#files", inputs);
      await waitFor(p, () => document.querySelectorAll("#results li[data-state=converted]").length >= 3);
      const early = await zipNow(p);
      check(early.entries.length === early.converted && early.converted < 6, "mid-run zip: only the outputs finished at the click", `${early.entries.length} entries, ${early.converted} converted`);
      check(early.said === `Download ${early.converted} outputs as one .zip`, "mid-run zip: the button said what it holds", early.said);
      await waitFor(p, settled, 6);
      const all = await zipNow(p);
      const mid = all.entries.find((entry) => entry.name === "mid._xsnd");
      check(all.entries.length === 6 && mid !== undefined && mid.bytes.length > 16 << 20, "zip of six with an output over 16 MiB", all.entries.map((e) => `${e.name} ${e.bytes.length}`).join(", "));
    },
  ],
  [
    "a zip's list is the one at the click, while tiny files go on converting",
    async (p) => {
      const inputs = Array.from({ length: 40 }, (_, i) => made(`t${i}.wav`, plain.subarray(0, 2000)));
      await p.setInputFiles("#files", inputs);
      await waitFor(p, () => document.querySelectorAll("#results li[data-state=converted]").length >= 3);
      const early = await zipNow(p);
      check(early.entries.length === early.converted && early.converted < 40, "tiny files: the zip holds the outputs listed at the click", `${early.entries.length} entries, ${early.converted} converted`);
    },
  ],
  [
    "A.wav and a.wav give A._xsnd and a (2)._xsnd",
    async (p) => {
      await p.setInputFiles("#files", [made("A.wav", plain), made("a.wav", extensible)]);
      await waitFor(p, settled, 2);
      const downloads = await p.evaluate(() => [...document.querySelectorAll("#results a.output")].map((a) => a.download));
      check(JSON.stringify(downloads) === JSON.stringify(["A._xsnd", "a (2)._xsnd"]), "A.wav + a.wav: download names", JSON.stringify(downloads));
      const { entries } = await zipNow(p);
      check(JSON.stringify(entries.map((e) => e.name)) === JSON.stringify(["A._xsnd", "a (2)._xsnd"]), "A.wav + a.wav: zip entries", entries.map((e) => e.name).join(", "));
    },
  ],
  [
    "folders with hostile names, and an empty one, dropped beside the box",
    async (p) => {
      const root = path.join(work, "dropped");
      const files = ["CON/nul.wav", "aux.txt/ok.wav", "a:b/c?.wav", "back\\slash/x.wav", "dots.../x.wav", "space /x.wav", "\u0001ctl/x.wav", "\u202eevil/x.wav", "LPT1.x/y.wav", "same1/s.wav", "same2/s.wav"];
      for (const file of files) {
        fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
        fs.writeFileSync(path.join(root, file), plain);
      }
      fs.mkdirSync(path.join(root, "empty"));
      const cdp = await p.context().newCDPSession(p);
      const data = { items: [], files: [root], dragOperationsMask: 1 };
      for (const type of ["dragEnter", "dragOver", "drop"]) await cdp.send("Input.dispatchDragEvent", { type, x: 4, y: 4, data });
      await waitFor(p, settled, files.length + 1, 30000).catch(() => {});
      const shown = await listed(p);
      check(p.url() === `${origin}/`, "dropped folders: the page stays", p.url());
      check(files.every((file) => shown[`dropped/${file}`]?.state === "converted"), "dropped folders: every file converted, listed as it is", JSON.stringify(Object.keys(shown)));
      check(/holds no files/.test(shown["dropped/empty/"]?.message ?? ""), "dropped folders: the empty one listed", JSON.stringify(shown["dropped/empty/"]));
      const { entries } = await zipNow(p);
      const names = entries.map((e) => e.name);
      check(names.length === files.length && new Set(names.map((n) => n.toLowerCase())).size === names.length, "dropped folders: one distinct entry per output", names.join(" | "));
      check(names.every((name) => name.startsWith("dropped/") && name.split("/").every(SAFE_PART)), "dropped folders: entry names safe everywhere", JSON.stringify(names));
    },
  ],
  [
    "a file removed before its turn gets the tool's message for a file that is not there",
    async (p) => {
      const gone = made("gone.wav", plain);
      await p.setInputFiles("#files", [made("before.wav", BIG_MIB), gone]);
      const native = runNative(path.dirname(gone), "gone.wav");
      fs.rmSync(gone);
      const missing = runNative(path.dirname(gone), "gone.wav").message;
      await waitFor(p, settled, 2);
      const shown = (await listed(p))["gone.wav"];
      check(native.output !== null && shown.state === "refused" && shown.message === missing, "removed file: refused in the tool's words", `${JSON.stringify(shown)} vs ${missing}`);
    },
  ],
  [
    "a file beyond the limit is refused at once, before its turn",
    async (p) => {
      const four = files[CASES.findIndex(([name]) => name === "four.wav")];
      // Holes of 2 GiB less one byte (within the browser's limit: it waits its turn) and of 2 GiB
      // (beyond it: refused at once, with the way out).
      const sized = (name, size) => {
        const file = made(name, hugeHeader);
        fs.truncateSync(file, size);
        return file;
      };
      const below = sized("below.wav", 2 ** 31 - 1);
      const two = sized("two.wav", 2 ** 31);
      await p.setInputFiles("#files", [made("first.wav", BIG_MIB), below, two, four]);
      let atOnce = true;
      await waitFor(p, () => document.querySelector('#results li[data-input="four.wav"][data-state]'), undefined, 3000).catch(() => (atOnce = false));
      const shown = await listed(p);
      check(atOnce && shown["first.wav"]?.state === undefined, "4 GiB: refused while the file before it converts", JSON.stringify(shown));
      check(shown["four.wav"]?.message === runNative(path.dirname(four), "four.wav").message, "4 GiB: the tool's message", shown["four.wav"]?.message);
      const words = `The file "two.wav" is too large for the browser, which converts files of less than 2 GiB: convert it with the console tool, xsndconv, which takes files of up to 4 GiB.`;
      check(shown["below.wav"]?.state === undefined && shown["two.wav"]?.message === words, "2 GiB: refused at once from 2 GiB on, not below", JSON.stringify([shown["below.wav"], shown["two.wav"]]));
      const limit = await p.evaluate(() => document.getElementById("limit").textContent.replace(/\s+/g, " "));
      check(/less than 2 GiB/.test(limit) && /up to 4 GiB/.test(limit), "4 GiB: the limits are said on the page", limit);
      await p.evaluate(() => document.getElementById("stop")?.click());
    },
  ],
  [
    "stop",
    async (p) => {
      await p.setInputFiles("#files", [made("one.wav", BIG_MIB), made("two.wav", BIG_MIB), made("three.wav", plain)]);
      await waitFor(p, () => document.querySelector("#results li[data-percent]"));
      await p.click("#stop", { timeout: 5000 }).catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 1500));
      const shown = await listed(p);
      const states = ["one.wav", "two.wav", "three.wav"].map((name) => shown[name]?.state);
      check(JSON.stringify(states) === JSON.stringify(["stopped", "stopped", "stopped"]), "stop: nothing more converted", JSON.stringify(states));
      check(["one.wav", "two.wav", "three.wav"].every((name) => /Stopped/.test(shown[name]?.text)), "stop: said in text");
      const summary = await p.evaluate(() => document.getElementById("summary")?.textContent);
      check(summary === "0 converted, 0 refused, 3 stopped.", "stop: the summary", summary);
      await p.setInputFiles("#files", made("after.wav", plain));
      await waitFor(p, settled, 4, 30000).catch(() => {});
      check((await listed(p))["after.wav"]?.state === "converted", "stop: a file added afterwards converts");
    },
  ],
  [
    "Stop before the worker sent an output's CRC-32: the page sums it, and the zip still comes",
    async (p) => {
      // The worker's CRC-32 goes unheard, as from a worker stopped before it could send it.
      await p.evaluate(() => {
        const heard = onWorkerMessage;
        window.onWorkerMessage = (from, data) => {
          if (data.type !== "crc") heard(from, data);
        };
      });
      await p.setInputFiles("#files", [made("summed.wav", plain), made("long.wav", BIG_MIB)]);
      await waitFor(p, () => document.querySelector("#results li[data-state=converted]"));
      await p.click("#stop");
      const { entries } = await zipNow(p);
      check(entries.length === 1 && entries[0].name === "summed._xsnd", "Stop before a CRC-32: the zip holds the output", entries.map((e) => e.name).join(", "));
    },
  ],
  [
    "Stop while the worker is still being fetched: one worker afterwards",
    async (p) => {
      await p.route("**/worker.js", async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 2000));
        await route.fallback();
      });
      await p.reload();
      await p.setInputFiles("#files", made("early.wav", plain));
      await p.click("#stop");
      await waitFor(p, () => worker !== null);
      await p.setInputFiles("#files", made("later.wav", plain));
      await waitFor(p, settled, 2);
      // A worker ended goes from the list a moment later.
      for (let wait = 0; wait < 50 && p.workers().length > 1; wait++) await new Promise((resolve) => setTimeout(resolve, 100));
      const later = (await listed(p))["later.wav"]?.state;
      check(later === "converted" && p.workers().length === 1, "Stop while fetching the worker: a file converts, one worker", `${later}, ${p.workers().length} workers`);
    },
  ],
  [
    "Clear empties the list and its counts",
    async (p) => {
      await p.setInputFiles("#files", made("cleared.wav", plain));
      await waitFor(p, settled, 1);
      await p.click("#clear");
      const shown = await p.evaluate(() => [
        document.querySelectorAll("#results li").length,
        document.getElementById("overall").textContent,
        document.getElementById("overall-bar").value,
        document.getElementById("summary").textContent,
      ]);
      check(JSON.stringify(shown) === JSON.stringify([0, "nothing to convert yet", 0, ""]), "Clear: nothing listed, nothing counted", JSON.stringify(shown));
      // The names given before are forgotten too: the same file again saves under its plain name.
      await p.setInputFiles("#files", made("cleared.wav", plain));
      await waitFor(p, settled, 1);
      const again = await p.evaluate(() => document.querySelector("#results a.output")?.download);
      check(again === "cleared._xsnd", "Clear: the same file again gets its plain name", again);
    },
  ],
  [
    "a folder from the folder button is listed under its own name",
    async (p) => {
      const root = path.join(work, "chosen");
      fs.mkdirSync(path.join(root, "inner"), { recursive: true });
      fs.writeFileSync(path.join(root, "inner", "deep.wav"), plain);
      await p.setInputFiles("#folder", root);
      await waitFor(p, settled, 1);
      const shown = await listed(p);
      check(shown["chosen/inner/deep.wav"]?.state === "converted", "chosen folder: each file listed by its path in it", JSON.stringify(Object.keys(shown)));
    },
  ],
  [
    "a drag that leaves after a drop does not leave the box marked",
    async (p) => {
      const marked = await p.evaluate(() => {
        for (const type of ["dragenter", "drop", "dragenter", "dragleave"])
          document.body.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() }));
        return document.getElementById("drop").classList.contains("over");
      });
      check(!marked, "a drag after a drop: the box unmarked once it leaves");
    },
  ],
  [
    "leaving mid-run asks first",
    async (p) => {
      await p.setInputFiles("#files", made("leave.wav", BIG_MIB));
      await p.click("h1"); // a page that the user never touched may not ask
      const asked = new Promise((resolve) => {
        p.once("dialog", (dialog) => {
          resolve(dialog.type());
          dialog.dismiss();
        });
        setTimeout(() => resolve(null), 5000);
      });
      await p.close({ runBeforeUnload: true });
      check((await asked) === "beforeunload", "leaving mid-run: the page asks");
      if (!p.isClosed()) await p.evaluate(() => document.getElementById("stop")?.click());
    },
  ],
  [
    "an output's download is the dropped file behind the tool's header, not a copy: changed afterwards, it fails rather than give other bytes",
    async (p) => {
      const wave = made("refer.wav", 20);
      const inner = made("inner.wav", 20);
      const wrapped = runNative(path.dirname(inner), "inner.wav").output.bytes;
      const xsnd = made("refer._xsnd", wrapped);
      const small = made("small.wav", plain);
      await p.setInputFiles("#files", [wave, xsnd, small]);
      await waitFor(p, settled, 3);
      const read = () =>
        p.evaluate(() =>
          Promise.all(
            [...document.querySelectorAll("#results a.output")].map(async (a) => {
              try {
                const bytes = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
                const digest = async (part) => [...new Uint8Array(await crypto.subtle.digest("SHA-256", part))].map((b) => b.toString(16).padStart(2, "0")).join("");
                return { size: bytes.length, whole: await digest(bytes), tail: await digest(bytes.subarray(139)) };
              } catch (error) {
                return { failed: String(error) };
              }
            }),
          ),
        );
      const [wrap, unwrap, smallOutput] = await read();
      check(wrap.size === fs.statSync(wave).size + 139 && wrap.tail === sha256(fs.readFileSync(wave)), "refer: the wrap is the header and the dropped file", JSON.stringify(wrap));
      check(unwrap.whole === sha256(fs.readFileSync(inner)), "refer: the unwrap is the WAVE file inside", JSON.stringify(unwrap));
      const { entries } = await zipNow(p);
      check(entries.length === 3 && entries.every((e, i) => sha256(e.bytes) === [wrap, unwrap, smallOutput][i].whole), "refer: the zip holds the same bytes", entries.map((e) => e.name).join(", "));
      // The dropped files change where they lie, as an editor saving over them would.
      for (const file of [wave, xsnd, small]) {
        const handle = fs.openSync(file, "r+");
        fs.writeSync(handle, Buffer.from([0x55]), 0, 1, fs.statSync(file).size - 1);
        fs.closeSync(handle);
        const later = new Date(Date.now() + 5000);
        fs.utimesSync(file, later, later);
      }
      const [wrapAfter, unwrapAfter, smallAfter] = await read();
      check(
        [wrapAfter, unwrapAfter, smallAfter].every((after) => after.failed !== undefined),
        "refer: once the files change, their outputs (large and small) cannot be read",
        JSON.stringify([wrapAfter, unwrapAfter, smallAfter]),
      );
      const said = new Promise((resolve) => {
        p.once("dialog", (dialog) => {
          resolve(dialog.message());
          dialog.dismiss();
        });
        setTimeout(() => resolve(null), 5000);
      });
      await p.click("#zip");
      check(/has changed or gone since it was converted/.test((await said) ?? ""), "refer: the zip says which output's file changed", await said);
    },
  ],
  [
    "a file changed after its conversion, its size and time kept, is never saved as the tool's output",
    async (p) => {
      const wave = made("kept.wav", 20);
      const stamp = `${wave}.stamp`;
      await p.setInputFiles("#files", wave);
      await waitFor(p, settled, 1);
      const [download] = await Promise.all([p.waitForEvent("download"), p.click("#results a.output")]);
      const saved = fs.readFileSync(await download.path());
      check(saved.length === fs.statSync(wave).size + 139 && sha256(saved.subarray(139)) === sha256(fs.readFileSync(wave)), "kept time: while unchanged, the download is saved");
      // One byte changes in the middle; the size and the time of change stay (as cp -p or a
      // restored backup leave them), to the nanosecond.
      fs.writeFileSync(stamp, "");
      spawnSync("touch", ["-r", wave, stamp]);
      const handle = fs.openSync(wave, "r+");
      const middle = Math.floor(fs.statSync(wave).size / 2);
      const one = Buffer.alloc(1);
      fs.readSync(handle, one, 0, 1, middle);
      fs.writeSync(handle, Buffer.from([one[0] ^ 0xff]), 0, 1, middle);
      fs.closeSync(handle);
      spawnSync("touch", ["-r", stamp, wave]);
      let downloads = 0;
      p.on("download", () => downloads++);
      await p.click("#results a.output");
      await waitFor(p, () => document.querySelector("#results .changed"), undefined, 30000);
      const note = await p.evaluate(() => document.querySelector("#results .changed").textContent);
      const said = new Promise((resolve) => {
        p.once("dialog", (dialog) => {
          resolve(dialog.message());
          dialog.dismiss();
        });
        setTimeout(() => resolve(null), 30000);
      });
      await p.click("#zip");
      const zipSaid = await said;
      check(downloads === 0, "kept time: neither the download nor a zip is saved", `${downloads} downloads`);
      check(/"kept\._xsnd"/.test(note) && /"kept\._xsnd"/.test(zipSaid ?? ""), "kept time: the list and the zip button name the file", `${note} / ${zipSaid}`);
    },
  ],
  [
    "names stay within 255 bytes after \" (2)\" and a device name's prefix; 256 bytes are refused",
    async (p) => {
      const long = `${"a".repeat(249)}.wav`; // its output's name has 255 bytes
      const device = `CON.${"b".repeat(245)}.wav`;
      const over = `${"c".repeat(250)}.wav`; // 256 bytes
      await p.setInputFiles("#files", [made(long, plain), made(long, plain), made(device, plain), made(over, plain)]);
      await waitFor(p, settled, 4);
      const devices = ["COM0.wav", "lpt0.wav", "CONIN$.wav", "conout$.wav", "COM¹.wav"];
      await p.setInputFiles("#files", devices.map((name) => made(name, plain)));
      await waitFor(p, settled, 9);
      const deviceNames = await p.evaluate(() => [...document.querySelectorAll("#results a.output")].slice(3).map((a) => a.download));
      check(deviceNames.length === 5 && deviceNames.every((name) => name.startsWith("_") && SAFE_PART(name)), "device names: every one of them made a plain name", JSON.stringify(deviceNames));
      const names = await p.evaluate(() => [...document.querySelectorAll("#results a.output")].slice(0, 3).map((a) => a.download));
      const bytes = (name) => Buffer.byteLength(name);
      check(
        names.length === 3 && names.every((name) => bytes(name) <= 255 && SAFE_PART(name)) && new Set(names).size === 3,
        "long names: every download name within 255 bytes, safe, apart",
        JSON.stringify(names.map((name) => [bytes(name), name.slice(-16)])),
      );
      check(names[1]?.endsWith(" (2)._xsnd") && names[2]?.startsWith("_CON.") && names[2]?.endsWith("._xsnd"), "long names: the suffix and the prefix kept, the extension too", JSON.stringify(names.map((name) => name.slice(0, 6) + "…" + name.slice(-12))));
      const shown = await listed(p);
      const native = runNative(path.dirname(made(over, plain)), over).message;
      check(shown[over]?.state === "refused" && shown[over]?.message === native, "long names: 256 bytes refused in the tool's words", shown[over]?.message);
      const { entries } = await zipNow(p);
      check(entries.length === 8 && entries.every((entry) => SAFE_PART(entry.name)), "long names: the zip's entries within 255 bytes, safe", JSON.stringify(entries.map((entry) => bytes(entry.name))));
    },
  ],
  [
    "a file and a folder of one name, and names that a case-insensitive system folds to one, get names apart",
    async (p) => {
      const root = path.join(work, "clash");
      fs.mkdirSync(path.join(root, "k._xsnd"), { recursive: true });
      fs.mkdirSync(path.join(root, "K._XSND2"), { recursive: true });
      fs.writeFileSync(path.join(root, "k.wav"), plain);
      fs.writeFileSync(path.join(root, "k._xsnd", "inner.wav"), plain);
      fs.writeFileSync(path.join(root, "k2.wav"), plain);
      fs.writeFileSync(path.join(root, "K._XSND2", "inner.wav"), plain);
      await p.setInputFiles("#folder", root);
      await waitFor(p, settled, 4);
      const singles = ["σ.wav", "ς.wav", "ı.wav", "i.wav", "\u00e9.wav", "e\u0301.wav"].map((name) => made(name, plain));
      await p.setInputFiles("#files", singles);
      await waitFor(p, settled, 10);
      const fold = (name) => name.normalize("NFC").toUpperCase().toLowerCase().normalize("NFC");
      const { entries } = await zipNow(p);
      const paths = entries.map((entry) => fold(entry.name));
      const folders = new Set(paths.flatMap((name) => name.split("/").slice(0, -1).map((_, i, parts) => parts.slice(0, i + 1).join("/"))));
      const clashes = paths.filter((name, i) => folders.has(name) || paths.indexOf(name) !== i);
      check(entries.length === 10 && clashes.length === 0, "folding: no file beside a folder of its name, no two names one", JSON.stringify(entries.map((entry) => entry.name)));
      const downloads = await p.evaluate(() => [...document.querySelectorAll("#results a.output")].map((a) => a.download));
      check(new Set(downloads.map(fold)).size === downloads.length, "folding: σ/ς, ı/i, NFC/NFD downloads apart", JSON.stringify(downloads));
    },
  ],
  [
    "Stop and Clear pressed from the keyboard keep the focus on a control",
    async (p) => {
      await p.setInputFiles("#files", [made("focus.wav", BIG_MIB), made("waits.wav", plain)]);
      await waitFor(p, () => !document.getElementById("stop").disabled);
      await p.focus("#stop");
      await p.keyboard.press("Enter");
      const afterStop = await p.evaluate(() => document.activeElement?.id);
      await p.keyboard.press("Enter");
      const afterClear = await p.evaluate(() => document.activeElement?.id);
      check(afterStop === "clear" && afterClear === "files", "focus: on Clear after Stop, on the file picker after Clear", `${afterStop}, ${afterClear}`);
    },
  ],
  [
    "after Stop and one more file, the summary, the progress and the zip button count the same list",
    async (p) => {
      await p.setInputFiles("#files", [made("one.wav", plain), made("two.wav", BIG_MIB), made("three.wav", plain)]);
      await waitFor(p, () => document.querySelector('#results li[data-input="one.wav"][data-state]'));
      await p.click("#stop");
      await p.setInputFiles("#files", made("four.wav", plain));
      await waitFor(p, () => document.querySelector('#results li[data-input="four.wav"][data-state]'));
      const shown = await p.evaluate(() => [document.getElementById("summary").textContent, document.getElementById("overall").textContent, document.getElementById("zip").textContent]);
      check(
        JSON.stringify(shown) === JSON.stringify(["2 converted, 0 refused, 2 stopped.", "4 of 4", "Download 2 outputs as one .zip"]),
        "counts: one list for the summary, the progress and the zip",
        JSON.stringify(shown),
      );
      await p.check("#only-refused");
      await p.setInputFiles("#files", made("notes.txt", Buffer.from("no sound\n")));
      await waitFor(p, () => document.querySelector('#results li[data-input="notes.txt"][data-state]'));
      const visible = await p.evaluate(() => [...document.querySelectorAll("#results li")].filter((li) => li.offsetParent !== null).map((li) => li.dataset.input));
      check(JSON.stringify(visible) === JSON.stringify(["notes.txt"]), "only refused: the other files hidden", JSON.stringify(visible));
    },
  ],
  [
    "the page at 320 CSS px needs no sideways scrolling, and follows a dark system look",
    async (p) => {
      await p.setViewportSize({ width: 320, height: 640 });
      await p.setInputFiles("#files", [made(`${"x".repeat(200)}.wav`, plain), made("Café Ünïcode 音声 テスト.wav", plain)]);
      await waitFor(p, settled, 2);
      const widths = await p.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      check(widths[0] <= widths[1], "320 px: nothing wider than the window", JSON.stringify(widths));
      await p.emulateMedia({ colorScheme: "dark" });
      const colours = await p.evaluate(() => [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color]);
      const light = (colour) => colour.match(/\d+/g).slice(0, 3).reduce((sum, n) => sum + Number(n), 0) > 3 * 160;
      check(!light(colours[0]) && light(colours[1]), "dark: light text on a dark page", JSON.stringify(colours));
    },
  ],
  [
    "a float WAVE file's format says so; a file whose name cannot be read is listed with a message that says so",
    async (p) => {
      const fmt = pcmFormat(8000, 1, 32);
      fmt.writeUInt16LE(3, 0);
      // WAVE_FORMAT_EXTENSIBLE with the float sub-format: its GUID starts with 3.
      const extended = extensibleFormat(8000, 1, 32);
      extended.writeUInt16LE(3, 24);
      const floats = [made("float.wav", riff([chunk("fmt ", fmt), chunk("data", Buffer.alloc(32000))])), made("float-ext.wav", riff([chunk("fmt ", extended), chunk("data", Buffer.alloc(32000))]))];
      await p.setInputFiles("#files", floats);
      await waitFor(p, settled, 2);
      const formats = await p.evaluate(() => [...document.querySelectorAll("#results li")].map((li) => li.querySelector(".format")?.textContent));
      const float = "Original: 1 channel, 8,000 Hz, 32-bit float, 1.00 s";
      check(formats.length === 2 && formats.every((format) => format === float), "float: 32-bit float, plain and extensible", JSON.stringify(formats));
      await p.evaluate(() => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(4)], ""));
        document.body.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: transfer }));
      });
      await waitFor(p, settled, 3);
      const shown = await listed(p);
      const unreadable = Object.entries(shown).find(([input]) => !input.startsWith("float"));
      check(unreadable?.[1].state === "refused" && /cannot be read by the browser/.test(unreadable?.[1].message ?? ""), "unreadable name: listed with a message that says so", JSON.stringify(unreadable));
    },
  ],
  [
    "a fetch of the worker that failed once is tried again",
    async (p) => {
      let failed = 0;
      await p.route("**/worker.js", async (route) => {
        if (failed++ === 0) await route.fulfill({ status: 503, body: "" });
        else await route.fallback();
      });
      await p.reload();
      await p.setInputFiles("#files", made("again.wav", plain));
      await waitFor(p, settled, 1);
      const state = (await listed(p))["again.wav"]?.state;
      check(failed >= 2 && state === "converted", "worker fetch: tried again, the file converts", `${failed} fetches, ${state}`);
    },
  ],
  [
    "the worker cannot reach another origin",
    async () => {
      // A context without the test's own routing, which would abort the request itself.
      const open = await browser.newContext();
      let hits = 0;
      const listener = http.createServer((request, response) => {
        hits++;
        response.end("reached");
      });
      await new Promise((resolve) => listener.listen(0, "127.0.0.2", resolve));
      const target = `http://127.0.0.2:${listener.address().port}/`;
      const p = await freshPage(open);
      await p.setInputFiles("#files", made("first.wav", plain));
      await waitFor(p, settled, 1);
      const workers = p.workers();
      const outcomes = [];
      for (const worker of workers)
        outcomes.push(await worker.evaluate((url) => fetch(url, { mode: "no-cors" }).then(() => "fetched", (e) => `failed: ${e}`), target));
      check(workers.length > 0 && hits === 0 && outcomes.every((o) => o.startsWith("failed")), "worker: no request to another origin", `${hits} requests, ${outcomes}`);
      await open.close();
      listener.close();
    },
  ],
];

for (const [name, scenario] of SCENARIOS) {
  const p = await freshPage();
  const before = failures;
  try {
    await scenario(p);
  } catch (error) {
    check(false, `${name}: ${error.message.split("\n")[0]}`);
  }
  if (!p.isClosed()) await p.close();
  console.log(`  ${failures === before ? "ok" : "FAILED"}: ${name}`);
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
