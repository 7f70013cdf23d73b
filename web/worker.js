// Runs the console tool, compiled to WebAssembly (xsndconv.js, xsndconv.wasm), once per file, off
// the page's thread. The dropped file is named, under its own name, by a link in a folder of its
// own in the module's in-memory file system, and the tool's main is called with that name inside
// the folder, as a drop onto the console tool would call it: the tool chooses the conversion,
// names the output and words any refusal itself. Behind the link lies an empty file, whose bytes
// the module's own store (xsndconv_io.js, Module.xsndFiles) gives the tool: the file read ahead
// into memory, or the file itself, read only when the tool reads it (see readAhead). What the
// tool writes to its console is its error line; the output is whatever new file stands in the
// folder afterwards, its bytes in that store.
//
// Messages: in {id, file}; out {id, type: "progress", percent}, then {id, type: "done", output:
// {name, blob, size}, formats} and {id, type: "crc", crc}, or {id, type: "done", message, formats}.
// `formats` holds the sound format of the dropped file (`input`) and of the output (`output`),
// each as soundFormat gives it, read here from the bytes the worker holds (a few bytes of the file
// itself where it was not read ahead): the page then reads nothing of a file to show it.
//
// The page makes this worker from a blob: URL (so that the page's Content-Security-Policy binds
// it) and sets `pageBase` to its own address, against which the module's files are found.
"use strict";
const pageBase = self.pageBase ?? self.location.href;
importScripts(new URL("zip.js", pageBase).href, new URL("xsndconv.js", pageBase).href);

let consoleBytes = [];
// A sound resource file carries the whole WAVE file behind a header of this many bytes.
const XSND_HEADER = 139;
let onTransfer = null;

// A fresh module; also after a run that ended in an error of the page, which may have left the
// old one's memory half-changed.
function startModule() {
  return createXsndconv({
    // The tool waits for ENTER after an error; nobody can press it here, so its input has ended.
    stdin: () => null,
    print: () => {},
    printErr: () => {},
    onConsole: (bytes) => consoleBytes.push(bytes),
    onTransfer: (count) => onTransfer && onTransfer(count),
    locateFile: (name) => new URL(name, pageBase).href,
  });
}
let ready = startModule();

let runs = 0;

// The tool's line is "Error: " and the message, then its ENTER prompt after the last line feed.
function messageOf(bytes) {
  const text = new TextDecoder().decode(bytes);
  const end = text.lastIndexOf("\n");
  if (!text.startsWith("Error: ") || end < 0) return text;
  return text.slice("Error: ".length, end);
}

function joined(chunks) {
  const size = chunks.reduce((sum, c) => sum + c.length, 0);
  const all = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    all.set(c, at);
    at += c.length;
  }
  return all;
}

function removeFolder(FS, folder) {
  for (const name of FS.readdir(folder)) if (name !== "." && name !== "..") FS.unlink(`${folder}/${name}`);
  FS.chdir("/");
  FS.rmdir(folder);
}

// Three passes over the file's size: read ahead (or not), the tool's read and its write. An
// empty file has nothing to pass: no figure climbs before the tool has written.
function progress(id, done, size) {
  const percent = size === 0 ? 0 : Math.min(99, Math.floor((100 * done) / (3 * size)));
  postMessage({ id, type: "progress", percent });
}

// The dropped file, read ahead into a block kept from file to file: the browser's own reads of a
// file (FileReaderSync, as the store makes them otherwise) land in fresh memory, a page fault per
// 4 KiB, where a stream's reads fill memory of ours in place. Null where there is no room for
// the block or the stream does not give the file's size: the tool then reads the file itself,
// a piece at a time, which holds nothing. So are files from 2 GiB on: read ahead, such a file
// would be held whole once more only to meet, mostly, the tool's refusal for want of memory in
// the module's 32-bit address space, which it gives after reading the file's header.
const READ_PIECE = 8 << 20;
const GONE = "gone";

// Whether a file whose stream failed is no longer there at all (removed since it was chosen),
// as the browser tells when asked for its bytes at once; a file that changed is still there.
async function isGone(file) {
  try {
    await file.arrayBuffer();
    return false;
  } catch (error) {
    return error.name === "NotFoundError";
  }
}
const READ_AHEAD_LIMIT = 2 ** 31;
// A small file is read in one call, into memory of its own: the stream's reads cost more than
// fresh memory for a few MiB, and the block kept for large files stays as it is.
const SMALL_FILE = 16 << 20;
let inputBlock = null;
async function readAhead(file, report) {
  if (file.size > 0 && file.size <= SMALL_FILE) {
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      report(bytes.length);
      return bytes.length === file.size ? bytes : null;
    } catch (error) {
      if (error instanceof DOMException) return error.name === "NotFoundError" ? GONE : null;
      throw error;
    }
  }
  let buffer = inputBlock;
  inputBlock = null;
  if (file.size === 0 || file.size >= READ_AHEAD_LIMIT) return null;
  if (!buffer || buffer.byteLength < file.size) {
    buffer = null;
    try {
      buffer = new ArrayBuffer(file.size);
    } catch (error) {
      if (error instanceof RangeError) return null;
      throw error;
    }
  }
  try {
    const reader = file.stream().getReader({ mode: "byob" });
    let at = 0;
    while (at < file.size) {
      const { done, value } = await reader.read(new Uint8Array(buffer, at, Math.min(file.size - at, READ_PIECE)));
      if (value) buffer = value.buffer; // the stream hands the block back with every read
      if (done) break;
      at += value.byteLength;
      report(value.byteLength);
    }
    // Let go of the browser's side of the stream now, not when the reader is collected.
    await reader.cancel();
    inputBlock = buffer;
    return at === file.size ? new Uint8Array(buffer, 0, file.size) : null;
  } catch (error) {
    if (error instanceof TypeError || error.name === "NotReadableError") return (await isGone(file)) ? GONE : null;
    throw error;
  }
}

// --- the sound's format, for the page's players ------------------------------------------------

// A reader of `length` bytes at `start` (a DataView, short at the end) over bytes in memory, in
// parts one after another (a checked output's head and the input behind it).
function memoryReader(parts) {
  return (start, length) => {
    const out = new Uint8Array(length);
    let filled = 0;
    let at = 0;
    for (const part of parts) {
      const from = Math.max(start + filled - at, 0);
      if (from < part.length && filled < length) {
        const piece = part.subarray(from, Math.min(part.length, from + length - filled));
        out.set(piece, filled);
        filled += piece.length;
      }
      at += part.length;
    }
    return new DataView(out.buffer, 0, filled);
  };
}

// The same over a file that is not held: the browser reads it, a few bytes a call.
function fileReader(blob) {
  return (start, length) => new DataView(new FileReaderSync().readAsArrayBuffer(blob.slice(start, start + length)));
}

function tag(view, at) {
  return String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
}

// The WAVE file that starts at `offset` of a file of `size` bytes: {channels, rate, bits, seconds,
// start, end}, from its "fmt " and "data" chunks, `start` and `end` being where it lies in the
// file; null when these cannot be read.
function waveAt(read, size, offset) {
  const head = read(offset, 12);
  if (head.byteLength < 12 || tag(head, 0) !== "RIFF" || tag(head, 8) !== "WAVE") return null;
  const end = Math.min(size, offset + 8 + head.getUint32(4, true));
  let format = null;
  let dataSize = null;
  for (let at = offset + 12, chunks = 0; at + 8 <= end && chunks < 256 && (format === null || dataSize === null); chunks++) {
    const chunk = read(at, 8);
    if (chunk.byteLength < 8) break;
    const length = chunk.getUint32(4, true);
    if (tag(chunk, 0) === "fmt " && length >= 16) {
      const fmt = read(at + 8, Math.min(length, 26));
      if (fmt.byteLength < 16) return null;
      // IEEE float, or WAVE_FORMAT_EXTENSIBLE with a float sub-format (its GUID's first two bytes).
      const code = fmt.getUint16(0, true);
      const float = code === 3 || (code === 0xfffe && fmt.byteLength >= 26 && fmt.getUint16(24, true) === 3);
      format = { channels: fmt.getUint16(2, true), rate: fmt.getUint32(4, true), byteRate: fmt.getUint32(8, true), bits: fmt.getUint16(14, true), float };
    } else if (tag(chunk, 0) === "data") {
      dataSize = Math.min(length, end - at - 8);
    }
    at += 8 + length + (length & 1);
  }
  if (format === null || dataSize === null || !format.channels || !format.rate || !format.byteRate) return null;
  const { channels, rate, bits, float, byteRate } = format;
  return { channels, rate, bits, float, seconds: dataSize / byteRate, start: offset, end };
}

// The format of the sound in a WAVE file, or in the WAVE file inside a sound resource file.
function soundFormat(read, size) {
  try {
    const head = read(0, 4);
    if (head.byteLength < 4) return null;
    if (tag(head, 0) === "RIFF") return waveAt(read, size, 0);
    if (tag(head, 0) === "GAR3") return waveAt(read, size, XSND_HEADER);
  } catch {
    // a file the browser cannot read any more: no format
  }
  return null;
}

// --- the output ------------------------------------------------------------------------------

// The output's Blob, a function that sums its CRC-32 for a zip, and its sound's format. Where
// every byte was checked against the input, the Blob is the bytes before the payload and the
// dropped file itself (or a slice of it): the payload is never copied again, and the browser
// serves such a Blob from the file, or refuses it rather than give other bytes if the file changes
// afterwards. Otherwise (a file not read ahead, or an output not made of the input's bytes) the
// tool's own bytes, read from the output's block without a copy; the Blob (the browser's copy,
// which the page links to) is made here, so that the page's thread never waits for hundreds of
// MiB.
function outputBlob(store, inode, file) {
  const type = { type: "application/octet-stream" };
  const checked = store.checkedOutput(inode);
  if (checked) {
    const { head, body, skip, size } = checked;
    const part = skip === 0 && body.length === file.size ? file : file.slice(skip, skip + body.length);
    const crc = () => XsndZip.crc32(body, XsndZip.crc32(head));
    const format = soundFormat(memoryReader([head, body]), size);
    return { blob: new Blob(body.length > 0 ? [head, part] : [head], type), size, crc, format };
  }
  const bytes = store.bytesOf(inode);
  if (bytes === null) return null; // no memory to hold the output's bytes
  const format = soundFormat(memoryReader([bytes]), bytes.length);
  return { blob: new Blob([bytes], type), size: bytes.length, crc: () => XsndZip.crc32(bytes), format };
}

async function convert(id, file) {
  const Module = await ready;
  const FS = Module.FS;
  const run = ++runs;
  const source = `/input${run}`;
  const folder = `/run${run}`;
  let done = 0;
  const report = (count) => {
    done += count;
    progress(id, done, file.size);
  };
  let content = await readAhead(file, report);
  // A file removed before its turn is not there for the tool to open, which it says itself.
  const gone = content === GONE;
  if (gone) content = null;
  FS.mkdir(source);
  FS.mkdir(folder);
  if (!content && !gone) done = file.size;
  if (!gone) {
    // The file only names the bytes, which the store holds without a copy.
    FS.writeFile(`${source}/file`, new Uint8Array(0));
    Module.xsndFiles.holdInput(FS.stat(`${source}/file`).ino, file, content);
    FS.symlink(`${source}/file`, `${folder}/${file.name}`);
  }
  FS.chdir(folder);
  const formats = { input: gone ? null : soundFormat(content ? memoryReader([content]) : fileReader(file), file.size), output: null };
  // The output is checked against the input rather than held (see xsndconv_io.js): a sound
  // resource file (not "RIFF") holds its WAVE file from XSND_HEADER on, and a WAVE file becomes
  // the payload behind the header.
  const wave = content && content.length >= 4 && String.fromCharCode(...content.subarray(0, 4)) === "RIFF";
  if (content) Module.xsndFiles.checkOutputs(content, wave ? XSND_HEADER : 0, wave ? 0 : XSND_HEADER);
  try {
    consoleBytes = [];
    onTransfer = report;
    Module.callMain([file.name]);
    onTransfer = null;

    const message = consoleBytes.length > 0 ? messageOf(joined(consoleBytes)) : "";
    const outputs = FS.readdir(".").filter((name) => name !== "." && name !== ".." && name !== file.name);
    if (message !== "" || outputs.length !== 1) return { message: message || "The conversion gave no output file.", formats };
    const made = outputBlob(Module.xsndFiles, FS.stat(outputs[0]).ino, file);
    if (made === null) return { message: `There is not enough memory to convert the file "${file.name}".`, formats };
    const { format, ...output } = made;
    formats.output = format;
    return { output: { name: outputs[0], ...output }, formats };
  } finally {
    onTransfer = null;
    Module.xsndFiles.checkOutputs(null);
    removeFolder(FS, folder);
    if (!gone) FS.unlink(`${source}/file`);
    FS.rmdir(source);
    // The last output's block stays for the next one; the page has its copy in the Blob.
    Module.xsndFiles.letGoAll();
  }
}

// One file at a time, in the order the page sends them.
let queue = Promise.resolve();
onmessage = (event) => {
  const { id, file } = event.data;
  queue = queue.then(async () => {
    let result;
    let crc = null;
    try {
      result = await convert(id, file);
      if (result.output) ({ crc, ...result.output } = result.output);
    } catch (error) {
      result = { message: `The page failed on this file: ${error && error.message ? error.message : error}` };
      ready = startModule();
    }
    postMessage({ id, type: "done", ...result });
    // The CRC-32 for a zip, taken from the bytes at hand once the output is listed (hundreds of
    // MiB take a few tenths of a second) and before the next file reuses the blocks: an output
    // listed on the page can be packed as soon as this arrives, whatever is being converted.
    if (crc) postMessage({ id, type: "crc", crc: crc() });
  });
};
