// Takes docs/web-page.png: the built page in headless chromium after a run of three sounds that
// convert and two files it refuses. Run after scripts/test-web.sh (which builds the page and the
// native tool and installs playwright-core):
//
//   node scripts/web-screenshot.mjs build/web/web/page build/web-native/converter/xsndconv docs/web-page.png
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startPage } from "../tests/web/page_server.mjs";
import { chunk, pcmFormat, riff } from "../tests/web/wave.mjs";

const [pageFolder, nativeTool, out] = process.argv.slice(2, 5);
if (!pageFolder || !nativeTool || !out) {
  console.error("usage: web-screenshot.mjs PAGE_FOLDER NATIVE_TOOL OUT.png");
  process.exit(2);
}

// A 16-bit mono WAVE file of `seconds` of a falling tone; `cut` leaves out its "data" chunk.
function wave(seconds, rate, { cut = false } = {}) {
  const count = Math.round(seconds * rate);
  const data = Buffer.alloc(count * 2);
  for (let i = 0; i < count; i++) data.writeInt16LE(Math.round(6000 * Math.sin((i * (900 - i / 100)) / rate)), i * 2);
  const fmt = chunk("fmt ", pcmFormat(rate, 1, 16));
  return riff(cut ? [fmt] : [fmt, chunk("data", data)]);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "xsndconv-shot-"));
const file = (name, bytes) => {
  fs.writeFileSync(path.join(work, name), bytes);
  return path.join(work, name);
};
const door = file("door.wav", wave(0.9, 22050));
const tool = spawnSync(path.resolve(nativeTool), [door], { stdio: ["ignore", "pipe", "pipe"] });
if (tool.status !== 0 || !fs.existsSync(path.join(work, "door._xsnd"))) throw new Error("the native tool made no door._xsnd");
fs.unlinkSync(door);
const files = [
  file("footsteps.wav", wave(2, 44100)),
  file("épée_clash.wav", wave(1.4, 44100)),
  path.join(work, "door._xsnd"),
  file("truncated.wav", wave(1, 22050, { cut: true })),
  file("readme.txt", Buffer.from("Sounds for the mod.\n")),
];

const page = await startPage(pageFolder);
try {
  const context = await page.browser.newContext({ viewport: { width: 900, height: 700 } });
  const p = await context.newPage();
  await p.goto(`${page.origin}/`);
  await p.setInputFiles("#files", files);
  await p.waitForFunction(() => /converted/.test(document.getElementById("summary")?.textContent ?? ""));
  await p.screenshot({ path: out, fullPage: true });
} finally {
  await page.close();
  fs.rmSync(work, { recursive: true, force: true });
}
