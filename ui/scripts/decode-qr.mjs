// Reads the QR code in a PNG picture, as a phone's camera would: node scripts/decode-qr.mjs PICTURE
// prints {"data": the text, "version": the symbol's version}, or fails when no code is found.
import { readFileSync } from "node:fs";
import jsQR from "jsqr";
import { PNG } from "pngjs";

const picture = PNG.sync.read(readFileSync(process.argv[2]));
const code = jsQR(new Uint8ClampedArray(picture.data), picture.width, picture.height);
if (!code) {
  console.error("no QR code found");
  process.exit(1);
}
console.log(JSON.stringify({ data: code.data, version: code.version }));
