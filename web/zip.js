// A zip archive of stored (uncompressed) entries, written by the page itself: the outputs are
// sound data that compression would hardly shrink, and storing keeps each entry's bytes as they
// are. Used by page.js (the archive) and worker.js (each output's CRC-32, taken off the page's
// thread as the output is made).
"use strict";

const XsndZip = (() => {
  // Eight tables, so that the CRC takes eight bytes a step: an output of hundreds of MiB is
  // summed in the worker before it is listed.
  const crcTables = new Uint32Array(8 * 256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crcTables[n] = c >>> 0;
  }
  for (let n = 0; n < 256; n++)
    for (let t = 1; t < 8; t++) {
      const previous = crcTables[(t - 1) * 256 + n];
      crcTables[t * 256 + n] = (previous >>> 8) ^ crcTables[previous & 0xff];
    }

  // `crc` is that of the bytes before these, for a CRC taken piece by piece.
  function crc32(bytes, crc = 0) {
    const T = crcTables;
    let c = (crc ^ 0xffffffff) >>> 0;
    let i = 0;
    for (const end = bytes.length - 7; i < end; i += 8) {
      const low = c ^ (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24));
      const high = bytes[i + 4] | (bytes[i + 5] << 8) | (bytes[i + 6] << 16) | (bytes[i + 7] << 24);
      c =
        T[1792 + (low & 0xff)] ^ T[1536 + ((low >>> 8) & 0xff)] ^ T[1280 + ((low >>> 16) & 0xff)] ^ T[1024 + (low >>> 24)] ^
        T[768 + (high & 0xff)] ^ T[512 + ((high >>> 8) & 0xff)] ^ T[256 + ((high >>> 16) & 0xff)] ^ T[high >>> 24];
    }
    for (; i < bytes.length; i++) c = T[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  // MS-DOS date and time, in local time as zip tools show them; seconds count in twos. The
  // format holds the years 1980 to 2107: a clock outside them gives the nearest end.
  function dosDateTime(date) {
    const year = date.getFullYear();
    if (year < 1980) return { time: 0, date: (1 << 5) | 1 };
    if (year > 2107) return { time: (23 << 11) | (59 << 5) | 29, date: (127 << 9) | (12 << 5) | 31 };
    return {
      time: (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1),
      date: ((year - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate(),
    };
  }

  const LOCAL_HEADER = 30;
  const CENTRAL_HEADER = 46;
  const END_RECORD = 22;
  const VERSION = 20; // 2.0: stored entries with the UTF-8 flag
  const UTF8_NAMES = 1 << 11;
  const LARGEST = 0xffffffff; // beyond this a zip needs the Zip64 records, which this writer has not

  // entries: [{name, blob, size, crc, date}]. Returns a Blob, or null when the archive would
  // pass 4 GiB.
  function build(entries) {
    const encoder = new TextEncoder();
    const parts = [];
    const central = [];
    let offset = 0;
    for (const entry of entries) {
      const name = encoder.encode(entry.name);
      const stamp = dosDateTime(entry.date);
      const local = new DataView(new ArrayBuffer(LOCAL_HEADER));
      local.setUint32(0, 0x04034b50, true);
      local.setUint16(4, VERSION, true);
      local.setUint16(6, UTF8_NAMES, true);
      local.setUint16(8, 0, true); // stored
      local.setUint16(10, stamp.time, true);
      local.setUint16(12, stamp.date, true);
      local.setUint32(14, entry.crc, true);
      local.setUint32(18, entry.size, true);
      local.setUint32(22, entry.size, true);
      local.setUint16(26, name.length, true);
      local.setUint16(28, 0, true);
      const head = new DataView(new ArrayBuffer(CENTRAL_HEADER));
      head.setUint32(0, 0x02014b50, true);
      head.setUint16(4, VERSION, true);
      head.setUint16(6, VERSION, true);
      head.setUint16(8, UTF8_NAMES, true);
      head.setUint16(10, 0, true);
      head.setUint16(12, stamp.time, true);
      head.setUint16(14, stamp.date, true);
      head.setUint32(16, entry.crc, true);
      head.setUint32(20, entry.size, true);
      head.setUint32(24, entry.size, true);
      head.setUint16(28, name.length, true);
      // extra length, comment length, disk, internal attributes: 0
      head.setUint32(38, 0, true); // external attributes
      head.setUint32(42, offset, true);
      parts.push(local, name, entry.blob);
      central.push(head, name);
      offset += LOCAL_HEADER + name.length + entry.size;
      if (offset > LARGEST) return null;
    }
    const centralSize = central.reduce((sum, part) => sum + part.byteLength, 0);
    if (offset + centralSize > LARGEST || entries.length > 0xffff) return null;
    const end = new DataView(new ArrayBuffer(END_RECORD));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, entries.length, true);
    end.setUint16(10, entries.length, true);
    end.setUint32(12, centralSize, true);
    end.setUint32(16, offset, true);
    return new Blob([...parts, ...central, end], { type: "application/zip" });
  }

  return { crc32, build };
})();
