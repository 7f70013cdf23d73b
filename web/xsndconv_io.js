// The bytes of the files that the tool reads and writes on the page, held here rather than in the
// module's in-memory file system, which only names them: Emscripten's file systems would have to
// be reached inside, where their internals change from one version to the next, to read the
// dropped file where it lies or to grow an output without copying it over and over. Linked into
// xsndconv.js with --js-library (web/CMakeLists.txt); ve_platform_web.cpp calls the functions
// below for a file whose inode number is held here, and falls back to the file system's own
// calls for any other.
//
// worker.js reaches the same store as Module.xsndFiles: it holds the dropped file under the inode
// of the empty file that names it (holdInput), may have outputs checked against it rather than
// held (checkOutputs, checkedOutput), takes an output's bytes once the tool has named it (bytesOf)
// and lets everything go after each run (letGoAll).
mergeInto(LibraryManager.library, {
  $XsndFiles__postset: 'Module["xsndFiles"] = XsndFiles;',
  $XsndFiles: {
    // inode number -> {file, block} for the dropped file (block: the bytes read ahead, or null to
    // read the file where it lies), {block, used} for an output
    held: {},
    // The last output's block, kept for the next one once the page has its copy: the browser
    // hands out fresh memory a page at a time on first touch, which for hundreds of MiB costs
    // more than the tool's whole write into memory touched before.
    spare: null,

    // The output as a check against the dropped file, not a copy of it. A sound resource file is
    // the WAVE file behind a header, so the tool's output, byte for byte, is either that header
    // and the whole input (a wrap) or a stretch of the input from the header's end on (an
    // unwrap). Holding it again would cost another block of the file's size, fresh memory that
    // the browser hands out a page at a time, and then the same bytes copied once more into the
    // download's Blob. While `expect` is set ({bytes: the input read ahead, header: the count of
    // output bytes before the payload, skip: where the payload starts in the input}), an output
    // keeps only the bytes before the payload; every write past them is compared with the input
    // where that layout puts it, and the stretches written are counted. The tool still decides
    // every byte: a write that differs, or a read of the output, turns it at once into an
    // ordinary one holding exactly what was written.
    expect: null,

    checkOutputs: function (bytes, header, skip) {
      XsndFiles.expect = bytes ? { bytes: bytes, header: header, skip: skip } : null;
    },

    // Where every byte of a checked output was written and matched: {head, body, skip, size}, the
    // bytes before the payload and the input's bytes that follow them, `skip` being where `body`
    // starts in the input. Null otherwise (the output then holds its bytes, for bytesOf).
    checkedOutput: function (inode) {
      const held = XsndFiles.held[inode];
      if (!held || !held.checked) return null;
      const checked = held.checked;
      const head = Math.min(held.used, checked.header);
      const payload = held.used - head;
      const whole = payload === 0 ? checked.written.length === 0 : checked.written.length === 1 && checked.written[0][0] === checked.header && checked.written[0][1] === held.used;
      if (!whole) {
        XsndFiles.makeOrdinary(held);
        return null;
      }
      return { head: checked.head.slice(0, head), body: checked.bytes.subarray(checked.skip, checked.skip + payload), skip: checked.skip, size: held.used };
    },

    // Whether n bytes of the module's memory at `source`, written at `offset`, are what the input
    // holds there; the bytes before the payload are kept as written.
    writeChecked: function (checked, source, offset, n) {
      const end = offset + n;
      const from = Math.max(offset, checked.header);
      if (from < end) {
        const at = from - checked.header + checked.skip;
        if (at + (end - from) > checked.bytes.length || !XsndFiles.sameBytes(HEAPU8, source + (from - offset), checked.bytes, at, end - from)) return false;
        XsndFiles.addStretch(checked.written, from, end);
      }
      if (offset < checked.header) checked.head.set(HEAPU8.subarray(source, source + Math.min(end, checked.header) - offset), offset);
      return true;
    },

    sameBytes: function (a, aAt, b, bAt, length) {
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
    },

    // Adds [from, to) to the sorted, separate stretches written so far. (Plain loops: the
    // linker's JavaScript parser takes no destructuring or spread here.)
    addStretch: function (written, from, to) {
      const kept = [];
      for (let i = 0; i < written.length; i++) {
        const stretch = written[i];
        if (stretch[1] < from || stretch[0] > to) kept.push(stretch);
        else {
          from = Math.min(from, stretch[0]);
          to = Math.max(to, stretch[1]);
        }
      }
      kept.push([from, to]);
      kept.sort(function (x, y) {
        return x[0] - y[0];
      });
      written.length = 0;
      for (let i = 0; i < kept.length; i++) written.push(kept[i]);
    },

    // A checked output as an ordinary one: the bytes kept, the input's bytes where writes matched
    // them, zeros where nothing was written. False where the browser has no memory for it: the
    // output's bytes are then lost, and said to be.
    makeOrdinary: function (held) {
      const checked = held.checked;
      held.checked = null;
      if (held.used === 0) return true;
      if (!XsndFiles.makeRoom(held, held.used)) {
        held.lost = true;
        return false;
      }
      held.block.fill(0, 0, held.used);
      held.block.set(checked.head.subarray(0, Math.min(checked.header, held.used)));
      for (let i = 0; i < checked.written.length; i++) {
        const from = checked.written[i][0];
        const to = checked.written[i][1];
        held.block.set(checked.bytes.subarray(from - checked.header + checked.skip, to - checked.header + checked.skip), from);
      }
      return true;
    },

    holdInput: function (inode, file, block) {
      XsndFiles.held[inode] = { file: file, block: block || null };
    },

    // The output's bytes as the tool left them, without a copy; null for a file not held here, or
    // one whose bytes there was no memory to hold.
    bytesOf: function (inode) {
      const held = XsndFiles.held[inode];
      if (!held || held.file) return null;
      if (held.checked) XsndFiles.makeOrdinary(held);
      if (held.lost) return null;
      return held.block ? held.block.subarray(0, held.used) : new Uint8Array(0);
    },

    letGoAll: function () {
      for (const inode of Object.keys(XsndFiles.held)) {
        const held = XsndFiles.held[inode];
        if (!held.file && held.block && (!XsndFiles.spare || XsndFiles.spare.length < held.block.length))
          XsndFiles.spare = held.block;
      }
      XsndFiles.held = {};
    },

    // Makes room for `end` bytes: a new block keeps an eighth more, so that the few bytes that the
    // tool writes past the payload do not copy hundreds of MiB once more. False where the browser
    // has no more memory to give.
    makeRoom: function (held, end) {
      if (held.block && end <= held.block.length) return true;
      let block = XsndFiles.spare;
      XsndFiles.spare = null;
      try {
        if (!block || block.length < end) {
          block = null;
          block = new Uint8Array(end + Math.floor(end / 8));
        }
      } catch (error) {
        if (error instanceof RangeError) return false;
        throw error;
      }
      if (held.block) block.set(held.block.subarray(0, held.used));
      held.block = block;
      return true;
    },
  },

  // The length of a held file, -1 for a file not held here.
  vWebHeldLength__deps: ["$XsndFiles"],
  vWebHeldLength: function (inode) {
    const held = XsndFiles.held[inode];
    if (!held) return -1;
    return held.file ? held.file.size : held.used;
  },

  // An empty output, from its creation on.
  vWebHoldOutput__deps: ["$XsndFiles"],
  vWebHoldOutput: function (inode) {
    const expect = XsndFiles.expect;
    const checked = expect ? { bytes: expect.bytes, header: expect.header, skip: expect.skip, head: new Uint8Array(expect.header), written: [] } : null;
    XsndFiles.held[inode] = { block: null, used: 0, checked: checked };
  },

  // An output removed: its bytes are nobody's any more.
  vWebLetGo__deps: ["$XsndFiles"],
  vWebLetGo: function (inode) {
    delete XsndFiles.held[inode];
  },

  // Up to n bytes at `offset` into the module's memory at `destination`: the count copied (short
  // at the end), -1 when the browser cannot read the dropped file any more (changed or removed
  // since it was chosen), -2 for a file not held here.
  vWebHeldRead__deps: ["$XsndFiles"],
  vWebHeldRead: function (inode, destination, offset, n) {
    const held = XsndFiles.held[inode];
    if (!held) return -2;
    // Addresses and counts from 2 GiB on arrive negative.
    destination >>>= 0;
    n >>>= 0;
    if (held.checked && !XsndFiles.makeOrdinary(held)) return -1;
    const size = held.file ? held.file.size : held.used;
    const end = Math.min(size, offset + n);
    if (offset >= end) return 0;
    if (held.block) {
      HEAPU8.set(held.block.subarray(offset, end), destination);
      return end - offset;
    }
    try {
      const bytes = new Uint8Array(new FileReaderSync().readAsArrayBuffer(held.file.slice(offset, end)));
      HEAPU8.set(bytes, destination);
      return bytes.length;
    } catch (error) {
      return -1;
    }
  },

  // Room for an output's bytes up to `end` before it is written in pieces: 0, -1 where the browser
  // has no more memory to give, -2 for a file not held here.
  vWebHeldReserve__deps: ["$XsndFiles"],
  vWebHeldReserve: function (inode, end) {
    const held = XsndFiles.held[inode];
    if (!held || held.file) return -2;
    // A checked output takes no room: it holds only the bytes before the payload.
    if (held.checked) return 0;
    return XsndFiles.makeRoom(held, end) ? 0 : -1;
  },

  // n bytes from the module's memory at `source` into an output at `offset`: n, -1 where the
  // browser has no more memory to give, -2 for a file not held here (or the dropped one, which is
  // only read).
  vWebHeldWrite__deps: ["$XsndFiles"],
  vWebHeldWrite: function (inode, source, offset, n) {
    const held = XsndFiles.held[inode];
    if (!held || held.file) return -2;
    source >>>= 0;
    n >>>= 0;
    const end = offset + n;
    if (held.checked && XsndFiles.writeChecked(held.checked, source, offset, n)) {
      held.used = Math.max(held.used, end);
      return n;
    }
    if (held.checked && !XsndFiles.makeOrdinary(held)) return -1;
    if (!XsndFiles.makeRoom(held, end)) return -1;
    // A block kept from an earlier output holds its bytes: a gap before `offset` reads as zeros,
    // as in a file.
    if (offset > held.used) held.block.fill(0, held.used, offset);
    held.block.set(HEAPU8.subarray(source, source + n), offset);
    held.used = Math.max(held.used, end);
    return n;
  },
});
