// The bytes of the files that the tool reads and writes on the page, held here rather than in the
// module's in-memory file system, which only names them: Emscripten's file systems would have to
// be reached inside, where their internals change from one version to the next, to read the
// dropped file where it lies or to grow an output without copying it over and over. Linked into
// xsndconv.js with --js-library (web/CMakeLists.txt); ve_platform_web.cpp calls the functions
// below for a file whose inode number is held here, and falls back to the file system's own
// calls for any other.
//
// worker.js reaches the same store as Module.xsndFiles: it holds the dropped file under the inode
// of the empty file that names it (holdInput), takes an output's bytes once the tool has named it
// (bytesOf) and lets everything go after each run (letGoAll).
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

    holdInput: function (inode, file, block) {
      XsndFiles.held[inode] = { file: file, block: block || null };
    },

    // The output's bytes as the tool left them, without a copy; null for a file not held here.
    bytesOf: function (inode) {
      const held = XsndFiles.held[inode];
      if (!held || held.file) return null;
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
    XsndFiles.held[inode] = { block: null, used: 0 };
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
    if (!XsndFiles.makeRoom(held, end)) return -1;
    // A block kept from an earlier output holds its bytes: a gap before `offset` reads as zeros,
    // as in a file.
    if (offset > held.used) held.block.fill(0, held.used, offset);
    held.block.set(HEAPU8.subarray(source, source + n), offset);
    held.used = Math.max(held.used, end);
    return n;
  },
});
