// WAVE files made chunk by chunk, for the page's tests and scripts/web-screenshot.mjs.

// A chunk: its id, its size and its body, padded to an even length.
export function chunk(id, body) {
  const head = Buffer.alloc(8);
  head.write(id, 0, "latin1");
  head.writeUInt32LE(body.length, 4);
  return Buffer.concat([head, body, body.length % 2 ? Buffer.alloc(1) : Buffer.alloc(0)]);
}

// A RIFF/WAVE file of these chunks; `claimedSize`, when given, is the size its header states.
export function riff(chunks, claimedSize) {
  const body = Buffer.concat([Buffer.from("WAVE"), ...chunks]);
  const head = Buffer.alloc(8);
  head.write("RIFF", 0, "latin1");
  head.writeUInt32LE(claimedSize ?? body.length, 4);
  return Buffer.concat([head, body]);
}

// The body of a PCM "fmt " chunk.
export function pcmFormat(rate, channels, bits) {
  const fmt = Buffer.alloc(16);
  fmt.writeUInt16LE(1, 0);
  fmt.writeUInt16LE(channels, 2);
  fmt.writeUInt32LE(rate, 4);
  fmt.writeUInt32LE((rate * channels * bits) / 8, 8);
  fmt.writeUInt16LE((channels * bits) / 8, 12);
  fmt.writeUInt16LE(bits, 14);
  return fmt;
}
