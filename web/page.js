// The page: hands every dropped or chosen file to the worker, which runs the tool on it, and
// lists each with its output (name, size, download link) or the tool's message.
"use strict";

const worker = new Worker("worker.js");
const results = document.getElementById("results");
const zipButton = document.getElementById("zip");
const drop = document.getElementById("drop");
const pending = new Map(); // id -> the file's list item
const outputs = []; // {name, blob, size, crc, date}, in the order they were made; crc once asked
const crcWaiting = new Map(); // id of a CRC request -> its promise's resolve
let nextId = 0;

function sizeText(bytes) {
  return `${bytes.toLocaleString("en")} bytes`;
}

// `folder` is where the file lay inside a dropped folder ("" for a file), kept in the zip.
function add(file, folder) {
  const id = nextId++;
  const item = document.createElement("li");
  item.dataset.input = folder + file.name;
  const name = document.createElement("span");
  name.className = "name";
  name.textContent = folder + file.name;
  const state = document.createElement("span");
  state.className = "progress";
  state.textContent = "waiting";
  item.append(name, " ", state);
  results.append(item);
  pending.set(id, { item, state, folder });
  worker.postMessage({ id, file });
}

worker.onmessage = (event) => {
  const data = event.data;
  if (data.type === "crc") {
    crcWaiting.get(data.id)(data.crc);
    crcWaiting.delete(data.id);
    return;
  }
  const entry = pending.get(data.id);
  if (data.type === "progress") {
    entry.state.textContent = `${data.percent} %`;
    entry.item.dataset.percent = data.percent;
    return;
  }
  pending.delete(data.id);
  entry.item.dataset.state = data.output ? "converted" : "refused";
  if (data.output) {
    const { name, blob, size } = data.output;
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = name;
    link.textContent = name;
    link.className = "output";
    entry.state.className = "";
    entry.state.replaceChildren("→ ", link, ` (${sizeText(size)})`);
    outputs.push({ name: entry.folder + name, blob, size, crc: null, date: new Date() });
    zipButton.disabled = outputs.length < 2;
  } else {
    entry.state.className = "refused message";
    entry.state.textContent = data.message;
  }
};

// The CRC-32 of an output, summed by the worker (after the files that it is converting).
function crcOf(output) {
  if (output.crc !== null) return Promise.resolve(output.crc);
  const id = nextId++;
  worker.postMessage({ id, type: "crc", blob: output.blob });
  return new Promise((resolve) => crcWaiting.set(id, resolve)).then((crc) => (output.crc = crc));
}

zipButton.onclick = async () => {
  zipButton.disabled = true;
  const crcs = await Promise.all(outputs.map(crcOf));
  zipButton.disabled = false;
  if (crcs.includes(null)) {
    alert("An output could no longer be read back for the zip: download them one by one.");
    return;
  }
  // Two outputs of one name (from files of one name in different places) would overwrite each
  // other when unpacked: later ones get a number before the extension.
  const taken = new Set();
  const entries = outputs.map((output) => {
    let name = output.name;
    for (let n = 2; taken.has(name); n++) name = output.name.replace(/(\.[^./]*)?$/, ` (${n})$1`);
    taken.add(name);
    return { ...output, name };
  });
  const archive = XsndZip.build(entries);
  if (archive === null) {
    alert("These outputs together are 4 GiB or more, too large for one .zip: download them one by one.");
    return;
  }
  const link = document.createElement("a");
  link.href = URL.createObjectURL(archive);
  link.download = "xsndconv-outputs.zip";
  link.id = "zip-link";
  document.body.append(link);
  link.click();
};

document.getElementById("files").onchange = (event) => {
  for (const file of event.target.files) add(file, "");
  event.target.value = "";
};

// A dropped folder is walked for all the files it holds, at any depth.
function walk(entry, folder) {
  if (entry.isFile) {
    entry.file((file) => add(file, folder));
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    const more = () =>
      reader.readEntries((children) => {
        for (const child of children) walk(child, `${folder}${entry.name}/`);
        if (children.length > 0) more();
      });
    more();
  }
}

drop.ondragover = (event) => {
  event.preventDefault();
  drop.classList.add("over");
};
drop.ondragleave = () => drop.classList.remove("over");
drop.ondrop = (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  const items = [...event.dataTransfer.items].map((item) => item.webkitGetAsEntry && item.webkitGetAsEntry());
  if (items.every(Boolean)) for (const entry of items) walk(entry, "");
  else for (const file of event.dataTransfer.files) add(file, "");
};
