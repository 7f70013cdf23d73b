// The page's zip writer (web/zip.js) in node, for what the browser table cannot bring about: a
// clock past the last date that a zip can hold.
//
//   node zip_test.mjs
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const XsndZip = (0, eval)(`${fs.readFileSync(path.join(here, "../../web/zip.js"), "utf8")}\nXsndZip`);

let passed = 0;
let failed = 0;
function check(ok, what, detail = "") {
  if (ok) passed++;
  else {
    failed++;
    console.log(`FAILED: ${what}${detail ? `\n  ${detail}` : ""}`);
  }
}

// A DOS [time, date] as "year-month-day hour:minute:second".
const shown = (time, date) => `${1980 + (date >> 9)}-${(date >> 5) & 15}-${date & 31} ${time >> 11}:${(time >> 5) & 63}:${(time & 31) * 2}`;

// A clock in 2200 gives the last moment a zip can hold, in the local header and the central record.
const bytes = new Uint8Array([1, 2, 3]);
const late = [{ name: "late._xsnd", blob: new Blob([bytes]), size: 3, crc: XsndZip.crc32(bytes), date: new Date(2200, 5, 15, 12) }];
const zip = Buffer.from(await XsndZip.build(late).arrayBuffer());
const central = zip.indexOf(Buffer.from([0x50, 0x4b, 0x01, 0x02]));
const stamps = [shown(zip.readUInt16LE(10), zip.readUInt16LE(12)), shown(zip.readUInt16LE(central + 12), zip.readUInt16LE(central + 14))];
check(stamps.every((stamp) => stamp === "2107-12-31 23:59:58"), "a date past 2107: the last one a zip holds", stamps.join(", "));

console.log(`zip: ${passed} checks passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
