// Runs the console tool, compiled to WebAssembly (xsndconv.js, xsndconv.wasm), once per file, off
// the page's thread. Each file is written into a folder of its own in the module's in-memory file
// system and the tool's main is called with the file's name, as a drop onto the console tool
// would call it, inside that folder: the tool chooses the conversion, names the output and words
// any refusal itself. What it writes to its console is its error line; the output is whatever new
// file stands in the folder afterwards.
//
// Messages: in {id, file}; out {id, type: "progress", percent}, then {id, type: "done", output:
// {name, blob, size, crc}} or {id, type: "done", message}.
"use strict";
importScripts("zip.js", "xsndconv.js");

let consoleBytes = [];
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
  }).then((Module) => {
    const MEMFS = Module.FS.filesystems.MEMFS;
    keepRoomWhenGrowing(MEMFS);
    reportFullMemory(MEMFS, Module.FS.ErrnoError);
    return Module;
  });
}
let ready = startModule();

// The in-memory file system gives a file that grows (the platform layer lengthens the output to
// the payload's end before writing it) a new block of exactly its new size and copies it over:
// the few bytes that the tool writes last past the payload would copy hundreds of MiB once more.
// Here a file grows within its block where there is room, and a new block keeps an eighth more.
function keepRoomWhenGrowing(MEMFS) {
  const resize = MEMFS.resizeFileStorage;
  MEMFS.resizeFileStorage = (node, size) => {
    const used = node.usedBytes;
    if (size <= used || !node.contents) return resize.call(MEMFS, node, size);
    if (size > node.contents.length) {
      const block = new Uint8Array(size + Math.floor(size / 8));
      block.set(node.contents.subarray(0, used));
      node.contents = block;
    } else {
      node.contents.fill(0, used, size);
    }
    node.usedBytes = size;
  };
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

const PIECE = 32 << 20;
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

// Three passes over the file's size: into the module's file system, the tool's read, its write.
function progress(id, done, size) {
  const percent = size === 0 ? 100 : Math.min(99, Math.floor((100 * done) / (3 * size)));
  postMessage({ id, type: "progress", percent });
}

async function convert(id, file) {
  const Module = await ready;
  const FS = Module.FS;
  const folder = `/run${++runs}`;
  FS.mkdir(folder);
  FS.chdir(folder);
  let done = 0;
  try {
    // Loaded piece by piece into one block of the file's size, which the file system then keeps
    // as the file's content without copying it.
    let content;
    try {
      content = new Uint8Array(file.size);
      for (let at = 0; at < file.size; at += PIECE) {
        const piece = await file.slice(at, Math.min(file.size, at + PIECE)).arrayBuffer();
        content.set(new Uint8Array(piece), at);
        done += piece.byteLength;
        progress(id, done, file.size);
      }
    } catch (error) {
      if (!(error instanceof RangeError) && error.name !== "NotReadableError") throw error;
      // The browser could not hold the file for the tool to look at, which the tool would have
      // told in these words had it got that far.
      return { message: `There is not enough memory to convert the file "${file.name}".` };
    }
    const stream = FS.open(file.name, "w");
    FS.write(stream, content, 0, content.length, 0, true);
    FS.close(stream);
    content = null;

    consoleBytes = [];
    onTransfer = (count) => {
      done += count;
      progress(id, done, file.size);
    };
    Module.callMain([file.name]);
    onTransfer = null;

    const message = consoleBytes.length > 0 ? messageOf(joined(consoleBytes)) : "";
    const outputs = FS.readdir(".").filter((name) => name !== "." && name !== ".." && name !== file.name);
    if (message !== "" || outputs.length !== 1) return { message: message || "The conversion gave no output file." };
    // Read from the file's own block, without a copy; the Blob (the browser's copy, which the
    // page links to) is made here, so that the page's thread never waits for hundreds of MiB.
    const node = FS.lookupPath(outputs[0]).node;
    const bytes = node.contents ? node.contents.subarray(0, node.usedBytes) : new Uint8Array(0);
    const blob = new Blob([bytes], { type: "application/octet-stream" });
    return { output: { name: outputs[0], blob, size: bytes.length, crc: XsndZip.crc32(bytes) } };
  } finally {
    onTransfer = null;
    removeFolder(FS, folder);
  }
}

// One file at a time, in the order the page sends them.
let queue = Promise.resolve();
onmessage = (event) => {
  const { id, file } = event.data;
  queue = queue.then(async () => {
    let result;
    try {
      result = await convert(id, file);
    } catch (error) {
      result = { message: `The page failed on this file: ${error && error.message ? error.message : error}` };
      ready = startModule();
    }
    postMessage({ id, type: "done", ...result });
  });
};
