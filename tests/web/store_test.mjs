// The page's store of file bytes (web/xsndconv_io.js) on its own, in node, for what the browser
// table cannot bring about: an output that the browser has no memory to grow (-1, which the tool
// takes as ENOMEM), a dropped file that can no longer be read (-1, EIO), gaps and a kept block;
// and outputs checked against the input rather than held, with a write that differs.
// The library file is evaluated as Emscripten's linker would take it in, with the module's memory
// and the worker's FileReaderSync stood in for.
//
//   node store_test.mjs
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
let lib = null;
globalThis.LibraryManager = { library: {} };
globalThis.mergeInto = (_, items) => {
  lib = items;
};
(0, eval)(fs.readFileSync(path.join(here, "../../web/xsndconv_io.js"), "utf8"));
const XsndFiles = (globalThis.XsndFiles = lib.$XsndFiles);
const HEAPU8 = (globalThis.HEAPU8 = new Uint8Array(1 << 16));
globalThis.FileReaderSync = class {
  readAsArrayBuffer(blob) {
    if (blob.gone) throw new Error("NotReadableError");
    return blob.bytes.slice().buffer;
  }
};
const fileOf = (bytes, gone = false) => ({ size: bytes.length, slice: (from, to) => ({ bytes: bytes.subarray(from, to), gone }) });

let passed = 0;
let failed = 0;
function check(ok, what) {
  if (ok) passed++;
  else {
    failed++;
    console.log(`FAILED: ${what}`);
  }
}

const data = Uint8Array.from({ length: 1000 }, (_, i) => i & 255);
XsndFiles.holdInput(7, fileOf(data), null);
check(lib.vWebHeldLength(7) === 1000, "the dropped file's length");
check(lib.vWebHeldRead(7, 100, 990, 50) === 10 && HEAPU8[100] === (990 & 255), "a read short at the end");
check(lib.vWebHeldRead(7, 100, 1000, 5) === 0, "a read at the end");
check(lib.vWebHeldRead(8, 100, 0, 5) === -2 && lib.vWebHeldLength(8) === -1, "a file not held");
XsndFiles.holdInput(9, fileOf(data, true), null);
check(lib.vWebHeldRead(9, 100, 0, 5) === -1, "a dropped file that cannot be read any more");
XsndFiles.holdInput(10, fileOf(data, true), data);
check(lib.vWebHeldRead(10, 200, 3, 5) === 5 && HEAPU8[200] === 3, "a read from the block read ahead");
check(lib.vWebHeldWrite(7, 0, 0, 5) === -2 && lib.vWebHeldReserve(7, 5) === -2, "the dropped file is not written");

lib.vWebHoldOutput(11);
check(lib.vWebHeldLength(11) === 0, "a new output is empty");
HEAPU8.set([1, 2, 3, 4], 500);
check(lib.vWebHeldReserve(11, 100) === 0 && lib.vWebHeldLength(11) === 0, "room made, the length unchanged");
check(lib.vWebHeldWrite(11, 500, 10, 4) === 4 && lib.vWebHeldLength(11) === 14, "a write past the end");
const out = XsndFiles.bytesOf(11);
check(out.length === 14 && out[9] === 0 && out[10] === 1 && out[13] === 4, "the gap before it reads as zeros");
check(lib.vWebHeldWrite(11, 500, 2 ** 40, 4) === -1, "no memory to grow into: -1");
check(lib.vWebHeldReserve(11, 2 ** 40) === -1, "no memory to make room in: -1");
check(lib.vWebHeldRead(11, 600, 8, 10) === 6 && HEAPU8[602] === 1, "an output read back");
lib.vWebHoldOutput(13);
check(lib.vWebHeldWrite(13, 500, 0, 4) === 4, "another output");
lib.vWebLetGo(13);
check(XsndFiles.bytesOf(13) === null, "a removed output is let go");

XsndFiles.letGoAll();
check(XsndFiles.spare !== null && XsndFiles.spare.length >= 14 && XsndFiles.bytesOf(11) === null, "the block kept");
XsndFiles.spare.fill(0xee);
lib.vWebHoldOutput(12);
check(lib.vWebHeldWrite(12, 500, 5, 2) === 2, "a write into the kept block");
const again = XsndFiles.bytesOf(12);
check(again.length === 7 && again[0] === 0 && again[4] === 0 && again[5] === 1, "the kept block's old bytes do not show");

// Outputs checked against the input rather than held: a wrap (139 bytes, then the input), an
// unwrap (the input from byte 139 on), a write that differs, a gap, a read back, and a write that
// differs in an output too large to hold.
XsndFiles.letGoAll();
XsndFiles.spare = null;
const input = Uint8Array.from({ length: 3000 }, (_, i) => (i * 7) & 255);
const header = Uint8Array.from({ length: 139 }, (_, i) => 200 - i);
const at = 4096;
function written(inode, offset, bytes) {
  HEAPU8.set(bytes, at);
  return lib.vWebHeldWrite(inode, at, offset, bytes.length);
}
XsndFiles.checkOutputs(input, 139, 0);
lib.vWebHoldOutput(20);
check(lib.vWebHeldReserve(20, 3139) === 0, "a checked output: room asked for");
const first = new Uint8Array(1139);
first.set(header);
first.set(input.subarray(0, 1000), 139);
check(written(20, 0, first) === 1139 && written(20, 1139, input.subarray(1000)) === 2000, "a wrap written in two pieces");
const wrap = XsndFiles.checkedOutput(20);
check(wrap !== null && wrap.size === 3139 && wrap.skip === 0 && wrap.body.length === 3000 && wrap.head.join() === header.join(), "a wrap: the header kept, the input as its payload");
check(XsndFiles.held[20].block === null, "a wrap: no block held for it");
check(wrap.body.buffer === input.buffer, "a wrap: the payload is the input's own bytes");

lib.vWebHoldOutput(21);
const changed = input.slice(500, 900);
changed[123] ^= 1;
check(written(21, 0, header) === 139 && written(21, 139, input.subarray(0, 500)) === 500 && written(21, 639, changed) === 400, "a write that differs is taken");
check(XsndFiles.checkedOutput(21) === null, "a write that differs: not the input");
const mixed = XsndFiles.bytesOf(21);
const expected = new Uint8Array(1039);
expected.set(header);
expected.set(input.subarray(0, 500), 139);
expected.set(changed, 639);
check(mixed.length === 1039 && mixed.join() === expected.join(), "a write that differs: exactly the bytes written");

lib.vWebHoldOutput(22);
check(written(22, 0, header) === 139 && written(22, 339, input.subarray(200, 300)) === 100, "a checked output with a gap");
check(XsndFiles.checkedOutput(22) === null, "a gap: not the input");
const gapped = XsndFiles.bytesOf(22);
check(gapped.length === 439 && gapped[139] === 0 && gapped[338] === 0 && gapped[339] === input[200], "a gap reads as zeros");

lib.vWebHoldOutput(23);
check(written(23, 0, header) === 139 && written(23, 139, input.subarray(0, 50)) === 50, "a checked output read back");
check(lib.vWebHeldRead(23, 8000, 130, 20) === 20 && HEAPU8[8000] === header[130] && HEAPU8[8009] === input[0], "a checked output read back: its bytes");
check(XsndFiles.checkedOutput(23) === null && XsndFiles.bytesOf(23).length === 189, "a checked output read back: held from then on");

XsndFiles.checkOutputs(input, 0, 139);
lib.vWebHoldOutput(24);
check(written(24, 0, input.subarray(139, 2139)) === 2000, "an unwrap written");
const unwrap = XsndFiles.checkedOutput(24);
check(unwrap !== null && unwrap.skip === 139 && unwrap.size === 2000 && unwrap.head.length === 0 && unwrap.body[0] === input[139], "an unwrap: a stretch of the input");
// Written up to 1 TiB (a seek, nothing written there), then a write that differs: held whole, it
// would need more memory than there is.
lib.vWebHoldOutput(26);
check(lib.vWebHeldWrite(26, at, 2 ** 40, 0) === 0 && written(26, 0, changed) === -1, "a write that differs, no memory to hold the output: -1");
// The same, asked for its bytes: none, rather than a short or empty output taken for the tool's.
lib.vWebHoldOutput(27);
check(lib.vWebHeldWrite(27, at, 2 ** 40, 0) === 0 && XsndFiles.checkedOutput(27) === null && XsndFiles.bytesOf(27) === null, "no memory to hold a checked output: no bytes");
XsndFiles.checkOutputs(null);
lib.vWebHoldOutput(25);
check(written(25, 0, header) === 139 && XsndFiles.checkedOutput(25) === null && XsndFiles.bytesOf(25).length === 139, "no input to check against: held");

console.log(`store: ${passed} checks passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
