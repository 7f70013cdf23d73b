// Runs the console tool, compiled to WebAssembly (xsndconv.js, xsndconv.wasm), once per file, off
// the page's thread. The dropped file is named, under its own name, by a link in a folder of its
// own in the module's in-memory file system, and the tool's main is called with that name inside
// the folder, as a drop onto the console tool would call it: the tool chooses the conversion,
// names the output and words any refusal itself. Behind the link lies the file read ahead into
// memory, or the file itself mounted read-only (WORKERFS), read only when the tool reads it (see
// readAhead). What the tool writes to its console is its error line; the output is whatever new
// file stands in the folder afterwards.
//
// Messages: in {id, file}; out {id, type: "progress", percent}, then {id, type: "done", output:
// {name, blob, size}} and {id, type: "crc", crc}, or {id, type: "done", message}.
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
  }).then((Module) => {
    const MEMFS = Module.FS.filesystems.MEMFS;
    keepRoomWhenGrowing(MEMFS);
    checkOutputsAgainstInput(MEMFS, Module.FS);
    reportFullMemory(MEMFS, Module.FS.ErrnoError);
    reportUnreadableFile(Module.FS.filesystems.WORKERFS, Module.FS.ErrnoError);
    refuseLongNames(Module.FS);
    return Module;
  });
}
let ready = startModule();

// The in-memory file system gives a file that grows (the platform layer lengthens the output to
// the payload's end before writing it) a new block of exactly its new size and copies it over:
// the few bytes that the tool writes last past the payload would copy hundreds of MiB once more.
// Here a file grows within its block where there is room, and a new block keeps an eighth more.
//
// The last output's block is kept for the next one once its Blob is made: the browser hands out
// fresh memory a page at a time on first touch, which for hundreds of MiB costs more than the
// tool's whole write into memory touched before.
let spareBlock = null;
function keepRoomWhenGrowing(MEMFS) {
  const resize = MEMFS.resizeFileStorage;
  MEMFS.resizeFileStorage = (node, size) => {
    const used = node.usedBytes;
    if (size <= used || !node.contents) return resize.call(MEMFS, node, size);
    if (size > node.contents.length) {
      let block = spareBlock;
      spareBlock = null;
      if (block && block.length >= size) block.fill(0, used, size);
      else block = new Uint8Array(size + Math.floor(size / 8));
      block.set(node.contents.subarray(0, used));
      node.contents = block;
    } else {
      node.contents.fill(0, used, size);
    }
    node.usedBytes = size;
  };
}

// The output as a check against the dropped file, not a copy of it. A sound resource file is the
// WAVE file behind a header of XSND_HEADER bytes, so the tool's output, byte for byte, is either
// that header and the whole input (a wrap) or a stretch of the input from XSND_HEADER on (an
// unwrap). Holding it again would cost another block of the file's size, fresh memory that the
// browser hands out a page at a time, and then the same bytes copied once more into the download's
// Blob. So a file that the tool creates while the input is held (read ahead) keeps only the bytes
// before the payload; every write past them is compared with the input where that layout puts
// it, and the stretches written are counted. The tool still decides every byte: a write that
// differs, or any read or mapping of the file, turns it at once into an ordinary file holding
// exactly what was written, and the page then offers those bytes (see outputBlob).
let heldInput = null; // {bytes, header, skip}: the input read ahead, and where its bytes land
function checkOutputsAgainstInput(MEMFS, FS) {
  const ops = MEMFS.ops_table.file.stream;
  const dirOps = MEMFS.ops_table.dir.node;
  const mknod = dirOps.mknod;
  dirOps.mknod = (parent, name, mode, dev) => {
    const node = mknod.call(dirOps, parent, name, mode, dev);
    if (heldInput && FS.isFile(mode)) node.checked = { ...heldInput, head: new Uint8Array(heldInput.header), written: [] };
    return node;
  };
  const write = ops.write;
  ops.write = (stream, buffer, offset, length, position, canOwn) => {
    const node = stream.node;
    if (node.checked && length > 0 && !writeChecked(node, buffer, offset, length, position)) makeOrdinary(node);
    if (!node.checked) return write.call(ops, stream, buffer, offset, length, position, canOwn);
    node.timestamp = Date.now();
    node.usedBytes = Math.max(node.usedBytes, position + length);
    return length;
  };
  for (const name of ["read", "mmap", "msync", "allocate"]) {
    const op = ops[name];
    ops[name] = (stream, ...rest) => {
      if (stream.node.checked) makeOrdinary(stream.node);
      return op.call(ops, stream, ...rest);
    };
  }
  const resize = MEMFS.resizeFileStorage;
  MEMFS.resizeFileStorage = (node, size) => {
    if (!node.checked) return resize.call(MEMFS, node, size);
    const checked = node.checked;
    if (size < node.usedBytes) {
      // What is cut off reads as zeros if the file grows again.
      checked.head.fill(0, Math.min(size, checked.header));
      checked.written = checked.written.filter(([from]) => from < size).map(([from, to]) => [from, Math.min(to, size)]);
    }
    node.usedBytes = size;
  };
}

// Whether the write equals what the input holds at its place; the bytes before the payload are
// kept as written.
function writeChecked(node, buffer, offset, length, position) {
  const { bytes, header, skip, head, written } = node.checked;
  const end = position + length;
  const from = Math.max(position, header);
  if (from < end) {
    const at = from - header + skip;
    if (at + (end - from) > bytes.length || !sameBytes(buffer, offset + (from - position), bytes, at, end - from)) return false;
    addStretch(written, from, end);
  }
  if (position < header) head.set(buffer.subarray(offset, offset + Math.min(end, header) - position), position);
  return true;
}

function sameBytes(a, aAt, b, bAt, length) {
  // Compared as unsigned bytes: the module's writes come from its memory as signed ones.
  const x = new Uint8Array(a.buffer, a.byteOffset + aAt, length);
  const y = new Uint8Array(b.buffer, b.byteOffset + bAt, length);
  let i = 0;
  // Four bytes a step where both sides are aligned alike, as they are for a wrap.
  if (x.byteOffset % 4 === y.byteOffset % 4) {
    for (; i < length && (x.byteOffset + i) % 4 !== 0; i++) if (x[i] !== y[i]) return false;
    const words = (length - i) >>> 2;
    const wx = new Int32Array(x.buffer, x.byteOffset + i, words);
    const wy = new Int32Array(y.buffer, y.byteOffset + i, words);
    for (let w = 0; w < words; w++) if (wx[w] !== wy[w]) return false;
    i += words * 4;
  }
  for (; i < length; i++) if (x[i] !== y[i]) return false;
  return true;
}

// Adds [from, to) to the sorted, separate stretches written so far.
function addStretch(written, from, to) {
  const kept = [];
  for (const [a, b] of written) {
    if (b < from || a > to) kept.push([a, b]);
    else {
      from = Math.min(from, a);
      to = Math.max(to, b);
    }
  }
  kept.push([from, to]);
  kept.sort((x, y) => x[0] - y[0]);
  written.splice(0, written.length, ...kept);
}

// The checked file as an ordinary one: the bytes kept, the input's bytes where writes matched
// them, zeros where nothing was written, as the in-memory file system would hold them.
function makeOrdinary(node) {
  const { bytes, header, skip, head, written } = node.checked;
  const contents = new Uint8Array(node.usedBytes);
  contents.set(head.subarray(0, Math.min(header, node.usedBytes)));
  for (const [from, to] of written) contents.set(bytes.subarray(from - header + skip, to - header + skip), from);
  node.checked = null;
  node.contents = node.usedBytes > 0 ? contents : null;
}

// The output's Blob and CRC-32: where every byte was checked, the kept bytes before the payload
// and the dropped file itself (or a slice of it), so the payload is never copied again; the
// browser serves such a Blob from the file, and refuses it, rather than give other bytes, if the
// file changes afterwards. Otherwise the tool's own bytes.
function outputBlob(node, file) {
  const type = { type: "application/octet-stream" };
  const checked = node.checked;
  if (checked) {
    const size = node.usedBytes;
    const payload = size - Math.min(size, checked.header);
    const { written, header, skip, bytes } = checked;
    const whole = payload === 0 ? written.length === 0 : written.length === 1 && written[0][0] === header && written[0][1] === size;
    if (whole) {
      const head = checked.head.slice(0, size - payload);
      const body = bytes.subarray(skip, skip + payload);
      const crc = () => XsndZip.crc32(body, XsndZip.crc32(head));
      const part = skip === 0 && payload === file.size ? file : file.slice(skip, skip + payload);
      return { blob: new Blob(payload > 0 ? [head, part] : [head], type), size, crc };
    }
    makeOrdinary(node);
  }
  const bytes = node.contents ? node.contents.subarray(0, node.usedBytes) : new Uint8Array(0);
  const crc = () => XsndZip.crc32(bytes);
  const blob = new Blob([bytes], type);
  if (node.contents) spareBlock = node.contents;
  return { blob, size: bytes.length, crc };
}

// A block that the browser cannot give is a failed write for the tool (ENOMEM), which it reports
// in its own words, rather than an exception of the page thrown through the tool's code.
const ENOMEM = 48;
function reportFullMemory(MEMFS, ErrnoError) {
  for (const name of ["resizeFileStorage", "expandFileStorage"]) {
    const grow = MEMFS[name];
    MEMFS[name] = (...args) => {
      try {
        return grow.apply(MEMFS, args);
      } catch (error) {
        if (error instanceof RangeError) throw new ErrnoError(ENOMEM);
        throw error;
      }
    };
  }
}

// A dropped file that the browser can no longer read (changed or removed since it was chosen) is
// a failed read for the tool (EIO), which it reports in its own words.
const EIO = 29;
function reportUnreadableFile(WORKERFS, ErrnoError) {
  const read = WORKERFS.stream_ops.read;
  WORKERFS.stream_ops.read = (...args) => {
    try {
      return read.apply(WORKERFS.stream_ops, args);
    } catch (error) {
      if (error instanceof ErrnoError) throw error;
      throw new ErrnoError(EIO);
    }
  };
}

// The file systems that the console tool writes to take names of at most 255 bytes, and it
// refuses a longer output name in its own words when its file cannot be created; so does the
// in-memory one here (ENAMETOOLONG), which would otherwise take any name.
const ENAMETOOLONG = 37;
const LONGEST_NAME = 255;
function refuseLongNames(FS) {
  const encoder = new TextEncoder();
  const tooLong = (path) => encoder.encode(path.slice(path.lastIndexOf("/") + 1)).length > LONGEST_NAME;
  const mknod = FS.mknod;
  FS.mknod = (path, ...rest) => {
    if (tooLong(path)) throw new FS.ErrnoError(ENAMETOOLONG);
    return mknod.call(FS, path, ...rest);
  };
  const rename = FS.rename;
  FS.rename = (from, to) => {
    if (tooLong(to)) throw new FS.ErrnoError(ENAMETOOLONG);
    return rename.call(FS, from, to);
  };
}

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
// file (FileReaderSync, as the read-only mount makes them) land in fresh memory, a page fault per
// 4 KiB, where a stream's reads fill memory of ours in place. Null where there is no room for
// the block or the stream does not give the file's size: the tool then reads the file itself
// through the mount, which holds nothing. So are files from 2 GiB on: read ahead, such a file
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
  if (content) {
    // The file system takes the block as the file's content, without a copy.
    const stream = FS.open(`${source}/file`, "w");
    FS.write(stream, content, 0, content.length, 0, true);
    FS.close(stream);
  } else if (!gone) {
    done = file.size;
    FS.mount(FS.filesystems.WORKERFS, { blobs: [{ name: "file", data: file }] }, source);
  }
  if (!gone) FS.symlink(`${source}/file`, `${folder}/${file.name}`);
  FS.chdir(folder);
  try {
    // A sound resource file (not "RIFF") holds its WAVE file from XSND_HEADER on; a WAVE file
    // becomes the payload behind the header.
    // A small file's output is simply held: its copy costs little, and its download then does
    // not depend on the dropped file staying as it is (see outputBlob).
    const wave = content && content.length >= 4 && String.fromCharCode(...content.subarray(0, 4)) === "RIFF";
    heldInput = content && content.length > SMALL_FILE ? { bytes: content, header: wave ? XSND_HEADER : 0, skip: wave ? 0 : XSND_HEADER } : null;
    consoleBytes = [];
    onTransfer = report;
    Module.callMain([file.name]);
    onTransfer = null;

    const message = consoleBytes.length > 0 ? messageOf(joined(consoleBytes)) : "";
    const outputs = FS.readdir(".").filter((name) => name !== "." && name !== ".." && name !== file.name);
    if (message !== "" || outputs.length !== 1) return { message: message || "The conversion gave no output file." };
    const node = FS.lookupPath(outputs[0]).node;
    return { output: { name: outputs[0], ...outputBlob(node, file) } };
  } finally {
    onTransfer = null;
    heldInput = null;
    removeFolder(FS, folder);
    if (content) FS.unlink(`${source}/file`);
    else if (!gone) FS.unmount(source);
    FS.rmdir(source);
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
