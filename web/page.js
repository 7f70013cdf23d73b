// The page: hands the dropped or chosen files to the worker one at a time, which runs the tool on
// each, and lists each with its output (name, size, download link, the sound's format and a Play
// button that makes its player) or the tool's message.
"use strict";

const results = document.getElementById("results");
const zipButton = document.getElementById("zip");
const stopButton = document.getElementById("stop");
const clearButton = document.getElementById("clear");
const overall = document.getElementById("overall");
const overallBar = document.getElementById("overall-bar");
const summary = document.getElementById("summary");
const drop = document.getElementById("drop");

// The tool refuses a file of 4 GiB or more, in these words, after looking only at its size: the
// page says the same at once, without handing the file to the worker.
const LARGEST_FILE = 2 ** 32 - 1;
const tooLargeMessage = (name) => `The file "${name}" is too large: files of 4 GiB or more cannot be converted.`;
// What the tool says of a file that it cannot open; the browser may fail to give a dropped one.
const cannotOpenMessage = (name) => `Cannot open the file "${name}".`;
// The module cannot give the tool one block of 2 GiB or more: such a file is refused at once, in
// words that say what to do, as is a smaller one that the browser has no memory for.
const LARGEST_IN_THE_BROWSER = 2 ** 31 - 1;
const tooLargeForTheBrowserMessage = (name) =>
  `The file "${name}" is too large for the browser, which converts files of less than 2 GiB: convert it with the console tool, xsndconv, which takes files of up to 4 GiB.`;
const OUT_OF_MEMORY = "There is not enough memory to convert the file";
const outOfMemoryMessage = (name) =>
  `The browser has not enough memory to convert the file "${name}": close other tabs and try again, or convert it with the console tool, xsndconv.`;
// A name that the browser could not read (not valid UTF-8, from Linux) comes as "".
const UNREADABLE = "(a name that cannot be read)";
const unreadableMessage = (where) =>
  `The name of a file ${where ? `in the folder "${where}"` : "dropped here"} cannot be read by the browser (it is not valid UTF-8): rename the file, or convert it with the console tool, xsndconv.`;

let nextId = 0;
const queue = []; // jobs waiting for the worker, in order
let running = null; // the job the worker has
const outputs = []; // {id, entryName, downloadName, blob, size, crc, crcReady, date, saved}, in the order made
const blobUrls = [];
// The files of the list (since it was last cleared): how many, and how each ended. The summary,
// the progress and the zip button all count this one list.
let run = { total: 0, converted: 0, refused: 0, stopped: 0 };

// 176583 as "176,583". Not toLocaleString: its first call sets up the browser's locale data,
// which costs a first file about 10 ms.
function grouped(number) {
  return String(number).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

function sizeText(bytes) {
  return `${grouped(bytes)} bytes`;
}

function blobUrl(blob) {
  const url = URL.createObjectURL(blob);
  blobUrls.push(url);
  return url;
}

// A name as it is, isolated from the text around it: a right-to-left name or one holding
// direction controls cannot reorder what follows it.
function bdi(text, className) {
  const element = document.createElement("bdi");
  if (className) element.className = className;
  element.textContent = text;
  return element;
}

// --- names for downloads and zip entries ---------------------------------------------------

// Direction controls could make a name read as another (a "wav.exe" shown as "exe.wav").
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/g;
// What Windows does not take in a name, and control characters.
const FORBIDDEN = /[\\/:<>"|?*\u0000-\u001F\u007F-\u009F]/g;
// Device names that Windows opens in place of a file, with any extension.
const DEVICE = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³]|conin\$|conout\$) *(\.|$)/i;
// The longest name, in UTF-8 bytes, that the common file systems take (NAME_MAX on Linux and
// macOS; NTFS's 255 UTF-16 units hold at least as much).
const LONGEST_NAME = 255;
const encoder = new TextEncoder();

// `stem` cut at a character so that stem + tail takes at most LONGEST_NAME bytes in UTF-8; a cut
// never leaves the stem ending in a dot or a space (which Windows drops), or empty.
function fit(stem, tail) {
  const room = LONGEST_NAME - encoder.encode(tail).length;
  if (encoder.encode(stem).length <= room) return stem + tail;
  let cut = "";
  let bytes = 0;
  for (const character of stem) {
    bytes += encoder.encode(character).length;
    if (bytes > room) break;
    cut += character;
  }
  return (cut.replace(/[. ]+$/, "") || "_") + tail;
}

// A name split before its extension: "song.wav" is "song" and ".wav"; ".wav" and "song" have none.
function splitName(name) {
  const [, stem, extension = ""] = /^(.+?)(\.[^.]*)?$/s.exec(name);
  return [stem, extension];
}

// One part of a path, made a name that any system can create as a plain file or folder in the
// folder it is unpacked into: never "." or "..", a device, a name ending in a dot or space
// (which Windows drops), or one longer than LONGEST_NAME bytes (the stem is cut, the extension
// kept).
function cleanName(part) {
  let name = part.replace(DIRECTION_CONTROLS, "").replace(FORBIDDEN, "_").replace(/[. ]+$/, "");
  if (name === "") name = "_";
  if (DEVICE.test(name)) name = `_${name}`;
  const [stem, extension] = splitName(name);
  return fit(stem, extension);
}

// A name as the file systems that ignore case judge it: after Unicode's composition, case folded
// as NTFS and macOS fold it (upper case first: "ς" and "σ" are both "Σ", "ı" and "i" both "I").
function folded(name) {
  return name.normalize("NFC").toUpperCase().toLowerCase().normalize("NFC");
}

// `name` in `folder` (which ends in "/", or is "") if nothing in `taken` stands for the same file
// or folder there, else the first free of "stem (2).ext", "stem (3).ext", ..., each within
// LONGEST_NAME bytes; the name given is added to `taken`.
function freeName(folder, name, taken) {
  const [stem, extension] = splitName(name);
  let given = name;
  for (let n = 2; taken.has(folded(folder + given)); n++) given = fit(stem, ` (${n})${extension}`);
  taken.add(folded(folder + given));
  return given;
}

// The names given in the zip, files and folders alike: a file and a folder of one name cannot
// both be unpacked, nor two names that differ only in case. A dropped folder keeps the name it
// was given for every file in it.
const zipTaken = new Set();
const zipFolders = new Map(); // folded path of a folder as dropped -> its path in the zip

function entryPath(path) {
  const parts = path.split("/").filter((part) => part !== "").map(cleanName);
  const file = parts.pop();
  let folder = "";
  let dropped = "";
  for (const part of parts) {
    dropped += `${part}/`;
    let given = zipFolders.get(folded(dropped));
    if (given === undefined) {
      given = `${folder}${freeName(folder, part, zipTaken)}/`;
      zipFolders.set(folded(dropped), given);
    }
    folder = given;
  }
  return folder + freeName(folder, file, zipTaken);
}

const takenDownloads = new Set();

function downloadName(name) {
  return freeName("", cleanName(name), takenDownloads);
}

// --- players ---------------------------------------------------------------------------------

function formatText(format) {
  const channels = format.channels === 1 ? "1 channel" : `${format.channels} channels`;
  const samples = format.float ? `${format.bits}-bit float` : `${format.bits} bits`;
  return `${channels}, ${grouped(format.rate)} Hz, ${samples}, ${format.seconds.toFixed(2)} s`;
}

// The format of the sound in `blob` (a WAVE file, or a sound resource file with one inside), as
// the worker read it, after `which` ("Original" or "Converted"), and a "Play" button, added to
// `item`; nothing without a format. The sound is
// the file's own bytes, played by the browser: nothing is decoded by the tool. The <audio> player
// and its Blob URL are made only when the button is first pressed, as a player costs the page
// time and memory for each file even when it is never played.
function addPlayer(item, blob, format, which, label) {
  if (!format) return;
  const player = document.createElement("div");
  player.className = "player";
  const text = document.createElement("span");
  text.className = "format";
  text.textContent = `${which}: ${formatText(format)}`;
  const play = document.createElement("button");
  play.type = "button";
  play.textContent = "Play";
  play.setAttribute("aria-label", `Play the ${which.toLowerCase()} sound, ${label}`);
  play.onclick = () => {
    const audio = document.createElement("audio");
    audio.controls = true;
    audio.preload = "auto";
    audio.src = blobUrl(blob.slice(format.start, format.end));
    audio.setAttribute("aria-label", `The ${which.toLowerCase()} sound, ${label}`);
    audio.tabIndex = 0;
    play.replaceWith(audio);
    audio.focus();
    audio.play().catch(() => {
      // playing refused or the sound unplayable: the controls stay, for the user to try
    });
  };
  player.append(text, " ", play);
  item.append(player);
}

// --- the list --------------------------------------------------------------------------------

function newJob(path) {
  run.total++;
  const item = document.createElement("li");
  item.dataset.input = path;
  const state = document.createElement("span");
  state.className = "progress";
  state.textContent = "waiting";
  item.append(bdi(path, "name"), " ", state);
  results.append(item);
  const job = { id: nextId++, item, state, path, file: null, folder: "", percent: null, shown: null };
  drawButtons();
  drawOverall();
  return job;
}

// A file listed with a message and no output (the tool's words for it, or why the browser gave
// no file to hand over).
function refuse(job, message, name) {
  job.item.dataset.state = "refused";
  job.state.className = "refused";
  const text = document.createElement("span");
  text.className = "message";
  // The file's name inside the message is isolated, as everywhere else.
  const quoted = name === undefined ? -1 : message.indexOf(`"${name}"`);
  if (quoted >= 0) text.append(message.slice(0, quoted + 1), bdi(name), message.slice(quoted + 1 + name.length));
  else text.textContent = message;
  job.state.replaceChildren("Refused: ", text);
  run.refused++;
}

// A file in `folder` (which ends in "/", or is "") whose name the browser could not read.
function listUnreadable(folder) {
  const where = folder.replace(/\/$/, "");
  listFailure(folder + UNREADABLE, unreadableMessage(where), where);
}

function listFailure(path, message, name) {
  refuse(newJob(path), message, name);
  endOfRun();
}

function add(file, folder) {
  if (file.name === "") {
    listUnreadable(folder);
    return;
  }
  const job = newJob(folder + file.name);
  job.file = file;
  job.folder = folder;
  const refusal =
    file.size > LARGEST_FILE ? tooLargeMessage(file.name) : file.size > LARGEST_IN_THE_BROWSER ? tooLargeForTheBrowserMessage(file.name) : null;
  if (refusal !== null) {
    refuse(job, refusal, file.name);
    endOfRun();
    return;
  }
  queue.push(job);
  next();
}

function finish(job, data) {
  running = null;
  if (job.percent !== null) job.item.dataset.percent = job.percent;
  if (data.output) {
    const { name, blob, size } = data.output;
    const output = {
      id: job.id,
      entryName: entryPath(job.folder + name),
      downloadName: downloadName(name),
      blob,
      size,
      crc: null,
      date: new Date(),
      saved: false,
    };
    // The worker sends the CRC-32 for the zip just after the output.
    output.crcReady = new Promise((resolve, reject) => {
      output.setCrc = (value) =>
        Promise.resolve(value).then((crc) => {
          output.crc = crc;
          resolve(crc);
        }, reject);
    });
    output.crcReady.catch(() => {});
    outputs.push(output);
    job.item.dataset.state = "converted";
    const link = document.createElement("a");
    link.href = blobUrl(blob);
    link.download = output.downloadName;
    link.dataset.name = name;
    link.className = "output";
    link.append(bdi(output.downloadName));
    // The download is made from the dropped file when it is saved: it is offered only once its
    // bytes are found to be the tool's, else the list says why.
    link.addEventListener("click", (event) => {
      if (link.dataset.checked === "yes") {
        delete link.dataset.checked;
        return;
      }
      event.preventDefault();
      sameBytes(output).then(
        () => {
          output.saved = true;
          link.dataset.checked = "yes";
          link.click();
        },
        () => {
          if (job.item.querySelector(".changed")) return;
          const note = document.createElement("p");
          note.className = "refused changed";
          note.textContent = changedMessage(output);
          job.item.append(note);
        },
      );
    });
    job.state.className = "";
    job.state.replaceChildren("→ ", link, ` (${sizeText(size)})`);
    run.converted++;
  } else {
    const message = data.message.startsWith(OUT_OF_MEMORY) ? outOfMemoryMessage(job.file.name) : data.message;
    refuse(job, message, job.file.name);
  }
  if (data.output) {
    addPlayer(job.item, job.file, data.formats?.input, "Original", job.path);
    addPlayer(job.item, data.output.blob, data.formats?.output, "Converted", outputs.at(-1).downloadName);
  }
  drawButtons();
  endOfRun();
  next();
}

function endOfRun() {
  drawOverall();
  if (run.total !== run.converted + run.refused + run.stopped) return;
  const parts = [`${run.converted} converted`, `${run.refused} refused`];
  if (run.stopped > 0) parts.push(`${run.stopped} stopped`);
  summary.textContent = `${parts.join(", ")}.`;
}

function drawOverall() {
  const done = run.converted + run.refused + run.stopped;
  const part = running && running.shown !== null ? running.shown / 100 : 0;
  overall.textContent = run.total === 0 ? "nothing to convert yet" : `${done} of ${run.total}`;
  overallBar.max = Math.max(run.total, 1);
  overallBar.value = Math.min(done + part, overallBar.max);
}

function drawButtons() {
  const count = outputs.length;
  zipButton.disabled = count === 0;
  zipButton.textContent = `Download ${count === 1 ? "1 output" : `${count} outputs`} as one .zip`;
  stopButton.disabled = running === null && queue.length === 0;
  clearButton.disabled = results.childElementCount === 0;
}

// Progress is drawn at most ten times a second, however often the worker reports.
let drawTimer = null;
function drawProgress() {
  drawTimer = null;
  const job = running;
  if (job === null || job.percent === job.shown) return;
  job.shown = job.percent;
  job.state.textContent = `${job.percent} %`;
  job.item.dataset.percent = job.percent;
  drawOverall();
}

// --- the worker ------------------------------------------------------------------------------

// Made from a blob: URL, so that it runs under this document's Content-Security-Policy: it can
// fetch nothing that the page could not.
let workerSource = null;
let worker = null;
// The worker is started as the page loads (and again after Stop), not when the first file comes:
// fetching and compiling the module then happens while the user picks a file. A start that a
// Stop overtook (another generation) ends its worker unused.
let starting = null;
let generation = 0;
function ensureWorker() {
  if (starting === null) {
    const mine = ++generation;
    starting = startWorker().then((made) => {
      if (mine !== generation) {
        made.terminate();
        throw new Error("stopped");
      }
      worker = made;
      return made;
    });
    starting.catch(() => {
      if (mine === generation) starting = null;
    });
  }
  return starting;
}
function startWorker() {
  // A fetch that failed is tried again at the next start, not kept for good.
  workerSource ??= fetch("worker.js")
    .then((response) => {
      if (!response.ok) throw new Error(`worker.js: HTTP ${response.status}`);
      return response.text();
    })
    .then((text) => {
      const prologue = `self.pageBase = ${JSON.stringify(document.baseURI)};\n`;
      return URL.createObjectURL(new Blob([prologue, text], { type: "text/javascript" }));
    })
    .catch((error) => {
      workerSource = null;
      throw error;
    });
  return workerSource.then((url) => {
    const made = new Worker(url);
    made.onmessage = (event) => onWorkerMessage(made, event.data);
    made.onerror = (event) => {
      event.preventDefault();
      if (made !== worker) return;
      made.terminate();
      worker = null;
      starting = null;
      generation++;
      sumOrphans();
      if (running) finish(running, { message: `The page failed on this file: ${event.message}` });
    };
    return made;
  });
}

// Outputs whose CRC-32 an ended worker had not sent yet: the page sums their bytes itself.
function sumOrphans() {
  for (const output of outputs)
    if (output.crc === null && !output.orphan) {
      output.orphan = true;
      output.setCrc(output.blob.arrayBuffer().then((bytes) => XsndZip.crc32(new Uint8Array(bytes))));
    }
}

function onWorkerMessage(from, data) {
  if (from !== worker) return;
  if (data.type === "crc") {
    outputs.find((output) => output.id === data.id)?.setCrc(data.crc);
    return;
  }
  if (running === null || data.id !== running.id) return;
  if (data.type === "progress") {
    running.percent = data.percent;
    drawTimer ??= setTimeout(drawProgress, 100);
    return;
  }
  finish(running, data);
}

// Hands the next waiting file to the worker, when it has none.
async function next() {
  if (running !== null || queue.length === 0) {
    drawButtons();
    return;
  }
  const job = queue.shift();
  running = job;
  job.state.textContent = "0 %";
  drawButtons();
  try {
    await ensureWorker();
  } catch (error) {
    if (running === job) finish(job, { message: `The page failed on this file: ${error.message}` });
    return;
  }
  if (running === job) worker.postMessage({ id: job.id, file: job.file });
}

// Stops the queue: the file being converted is dropped with the worker that converts it, the
// waiting ones are not converted.
function stop() {
  if (running === null && queue.length === 0) return;
  if (worker) worker.terminate();
  worker = null;
  starting = null;
  generation++;
  sumOrphans();
  ensureWorker().catch(() => {});
  for (const job of running ? [running, ...queue] : queue) {
    job.item.dataset.state = "stopped";
    job.state.className = "stopped";
    job.state.textContent = "Stopped: not converted";
    run.stopped++;
  }
  running = null;
  queue.length = 0;
  drawButtons();
  endOfRun();
}

// A pressed button that goes disabled would drop the keyboard's focus to the top of the page: it
// moves to the next control that still works.
stopButton.onclick = () => {
  stop();
  if (document.activeElement === stopButton || document.activeElement === document.body) clearButton.focus();
};

clearButton.onclick = () => {
  stop();
  for (const url of blobUrls) URL.revokeObjectURL(url);
  blobUrls.length = 0;
  outputs.length = 0;
  zipTaken.clear();
  zipFolders.clear();
  takenDownloads.clear();
  results.replaceChildren();
  run = { total: 0, converted: 0, refused: 0, stopped: 0 };
  summary.textContent = "";
  drawButtons();
  drawOverall();
  document.getElementById("files").focus();
};

// Only the refused files, where a long list hides them among the converted ones.
document.getElementById("only-refused").onchange = (event) => results.classList.toggle("only-refused", event.target.checked);

// The outputs finished at the click, each with the CRC-32 the worker took of it.
zipButton.onclick = async () => {
  const chosen = outputs.slice();
  let crcs;
  try {
    crcs = await Promise.all(chosen.map((output) => output.crcReady));
    // An output whose payload is the dropped file itself can be packed only while that file
    // holds the bytes the tool read: every entry is read back and checked first.
    for (const output of chosen) await sameBytes(output);
  } catch (error) {
    alert(error && error.output ? changedMessage(error.output) : `The outputs could not be read: ${error}`);
    return;
  }
  const archive = XsndZip.build(
    chosen.map((output, i) => ({ name: output.entryName, blob: output.blob, size: output.size, crc: crcs[i], date: output.date })),
  );
  if (archive === null) {
    alert("These outputs together are 4 GiB or more, too large for one .zip: download them one by one.");
    return;
  }
  for (const output of chosen) output.saved = true;
  const link = document.createElement("a");
  link.href = URL.createObjectURL(archive);
  link.download = "xsndconv-outputs.zip";
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
};

// Whether the output's Blob holds the bytes the tool wrote: its CRC-32, read from the Blob now,
// against the one the worker took of the tool's bytes. A dropped file changed after its
// conversion fails this even where the browser cannot tell (the same size and time of change), or
// cannot be read at all (another time of change). Rejects with {output} otherwise.
async function sameBytes(output) {
  const expected = await output.crcReady;
  let crc = 0;
  try {
    const reader = output.blob.stream().getReader();
    for (let part = await reader.read(); !part.done; part = await reader.read()) crc = XsndZip.crc32(part.value, crc);
  } catch {
    throw { output };
  }
  if (crc !== expected) throw { output };
}

function changedMessage(output) {
  return `The file that "${output.downloadName}" was made from has changed or gone since it was converted, and its download would not hold the converted sound: convert the file again.`;
}

// Leaving would drop the work under way and the outputs not yet saved.
addEventListener("beforeunload", (event) => {
  if (running === null && queue.length === 0 && outputs.every((output) => output.saved)) return;
  event.preventDefault();
  event.returnValue = "";
});

// --- files and folders -----------------------------------------------------------------------

// Files and folders in name order, as a file manager shows them (numbers by their value).
const byName = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

document.getElementById("files").onchange = (event) => {
  for (const file of event.target.files) add(file, "");
  event.target.value = "";
};

document.getElementById("folder").onchange = (event) => {
  const files = [...event.target.files].map((file) => [file.webkitRelativePath || file.name, file]);
  if (files.length === 0) listFailure("(folder)", "The chosen folder holds no files.");
  files.sort(([one], [other]) => byName.compare(one, other));
  for (const [path, file] of files) add(file, path.slice(0, path.length - file.name.length));
  event.target.value = "";
};

// A dropped folder is walked for all the files it holds, at any depth; a file or folder that the
// browser cannot give is listed with the reason, and so is a folder holding nothing.
// A folder's entries are read whole and walked in name order, folders and files alike, so that the
// list reads as the folder does in a file manager.
function walk(entry, folder) {
  if (entry.name === "") {
    listUnreadable(folder);
  } else if (entry.isFile) {
    entry.file(
      (file) => add(file, folder),
      () => listFailure(folder + entry.name, cannotOpenMessage(entry.name), entry.name),
    );
  } else if (entry.isDirectory) {
    const path = `${folder}${entry.name}/`;
    const reader = entry.createReader();
    const all = [];
    const more = () =>
      reader.readEntries(
        (children) => {
          all.push(...children);
          if (children.length > 0) more();
          else if (all.length === 0) listFailure(path, `The folder "${entry.name}" holds no files.`, entry.name);
          else for (const child of all.sort((a, b) => byName.compare(a.name, b.name))) walk(child, path);
        },
        () => listFailure(path, `Cannot read the folder "${entry.name}".`, entry.name),
      );
    more();
  }
}

// The whole document takes drops: a file dropped beside the box is converted, not opened by the
// browser in place of the page.
let dragDepth = 0;
document.addEventListener("dragenter", () => {
  dragDepth++;
  drop.classList.add("over");
});
document.addEventListener("dragleave", () => {
  if (--dragDepth <= 0) {
    dragDepth = 0;
    drop.classList.remove("over");
  }
});
document.addEventListener("dragover", (event) => {
  event.preventDefault();
  if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
});
document.addEventListener("drop", (event) => {
  event.preventDefault();
  dragDepth = 0;
  drop.classList.remove("over");
  const items = [...event.dataTransfer.items].filter((item) => item.kind === "file");
  const entries = items.map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null));
  if (entries.length > 0 && entries.every(Boolean)) for (const entry of entries) walk(entry, "");
  else for (const file of event.dataTransfer.files) add(file, "");
});

drawButtons();
ensureWorker().catch(() => {});
