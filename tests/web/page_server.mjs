// The page served on 127.0.0.1 and Debian's chromium started headless on it, for the test runner
// (run_web.mjs) and the benchmark (bench/bench-web.mjs).
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".wasm": "application/wasm" };

// Flags that keep chromium to the page: without the background-networking ones it calls home,
// and root needs --no-sandbox. playwright-core starts it with a new empty profile folder.
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Serves `pageFolder`; `served` lists every path asked for. Returns {origin, served, browser, close}.
// `timeZone` is the browser's (TZ), for dates that the page writes in local time.
export async function startPage(pageFolder, { timeZone } = {}) {
  const root = path.resolve(pageFolder);
  const served = [];
  const server = http.createServer((request, response) => {
    served.push(request.url);
    const name = decodeURIComponent(new URL(request.url, "http://x").pathname).replace(/^\/$/, "/index.html");
    const file = path.join(root, path.normalize(name));
    if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const env = timeZone ? { ...process.env, TZ: timeZone } : process.env;
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS, env });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    served,
    browser,
    close: async () => {
      await browser.close();
      server.close();
    },
  };
}
