// The set-up QR code as a person's phone reads it: the SVG the page draws is turned into pixels and decoded,
// and its version and error-correction level are read from the symbol itself.
import jsQR from "jsqr";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { QrCode } from "./QrCode";

interface Symbol {
  size: number;
  dark: boolean[][];
  svg: string;
}

function draw(text: string): Symbol {
  const svg = renderToStaticMarkup(createElement(QrCode, { text }));
  const size = Number(/viewBox="0 0 (\d+) \1"/.exec(svg)![1]);
  const paths = [...svg.matchAll(/<path fill="([^"]+)" d="([^"]+)"/g)];
  const dark = Array.from({ length: size }, () => Array<boolean>(size).fill(false));
  const fg = paths.find(([, fill]) => fill === "#000000")![2];
  for (const [, x, y, w] of fg.matchAll(/M(\d+)[ ,](\d+) ?h(\d+)v1H\d+z/g)) {
    for (let i = 0; i < Number(w); i++) dark[Number(y)][Number(x) + i] = true;
  }
  return { size, dark, svg };
}

// The level and mask from the format information beside the top-left finder pattern.
function formatInfo(s: Symbol): { level: "L" | "M" | "Q" | "H"; mask: number } {
  const positions: Array<[number, number]> = [
    [8, 0],
    [8, 1],
    [8, 2],
    [8, 3],
    [8, 4],
    [8, 5],
    [8, 7],
    [8, 8],
    [7, 8],
  ];
  for (let i = 9; i < 15; i++) positions.push([14 - i, 8]);
  let bits = 0;
  positions.forEach(([x, y], i) => {
    if (s.dark[y][x]) bits |= 1 << i;
  });
  const data = (bits ^ 0x5412) >> 10;
  return { level: (["M", "L", "H", "Q"] as const)[data >> 3], mask: data & 7 };
}

// Pixels of the symbol, 4 per module, inside a white quiet zone of 4 modules.
function scan(s: Symbol) {
  const scale = 4;
  const width = (s.size + 8) * scale;
  const pixels = new Uint8ClampedArray(width * width * 4).fill(255);
  for (let y = 0; y < s.size; y++) {
    for (let x = 0; x < s.size; x++) {
      if (!s.dark[y][x]) continue;
      for (let dy = 0; dy < scale; dy++) {
        for (let dx = 0; dx < scale; dx++) {
          const at = (((y + 4) * scale + dy) * width + (x + 4) * scale + dx) * 4;
          pixels.fill(0, at, at + 3);
        }
      }
    }
  }
  return jsQR(pixels, width, width);
}

// Characters each version holds per level and mode (ISO/IEC 18004, table 7), versions 1 to 6.
const CAPACITY = {
  numeric: {
    L: [41, 77, 127, 187, 255, 322],
    M: [34, 63, 101, 149, 202, 255],
    Q: [27, 48, 77, 111, 144, 178],
    H: [17, 34, 58, 82, 106, 139],
  },
  alphanumeric: {
    L: [25, 47, 77, 114, 154, 195],
    M: [20, 38, 61, 90, 122, 154],
    Q: [16, 29, 47, 67, 87, 108],
    H: [10, 20, 35, 50, 64, 84],
  },
  byte: {
    L: [17, 32, 53, 78, 106, 134],
    M: [14, 26, 42, 62, 84, 106],
    Q: [11, 20, 32, 46, 60, 74],
    H: [7, 14, 24, 34, 44, 58],
  },
} as const;

// The smallest version that holds `length` at level L, then the highest level that still fits it.
function expected(mode: keyof typeof CAPACITY, length: number) {
  const table = CAPACITY[mode];
  const version = table.L.findIndex((n) => n >= length) + 1;
  const level = (["H", "Q", "M", "L"] as const).find((l) => table[l][version - 1] >= length)!;
  return { version, level };
}

describe("the QR code of the two-factor key", () => {
  const otpauth = "otpauth://totp/OrlaNet:someone%40example.com?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=OrlaNet";

  it.each([
    ["an otpauth address", otpauth, "byte"],
    ["a short otpauth address", "otpauth://totp/x?secret=ABCD", "byte"],
    ["digits only", "12345678901234567890", "numeric"],
    ["upper-case letters, digits and blanks", "HELLO WORLD 42", "alphanumeric"],
    ["text beyond ASCII", "账户 ✓ OrlaNet", "byte"],
  ] as const)(
    "encodes %s in one %s segment at the smallest version and the highest level it allows",
    (_, text, mode) => {
      const symbol = draw(text);
      const read = scan(symbol);
      expect(read?.data).toBe(text);
      expect(read!.chunks.filter((c) => c.type !== "eci").map((c) => c.type)).toEqual([mode]);

      const length = mode === "byte" ? new TextEncoder().encode(text).length : text.length;
      const want = expected(mode, length);
      expect(read!.version).toBe(want.version);
      expect(symbol.size).toBe(17 + 4 * want.version);
      expect(formatInfo(symbol).level).toBe(want.level);
    },
  );

  it("raises the level where the version has room: 83 bytes take version 5 at level M, 99 stay at L", () => {
    const short = "otpauth://totp/OrlaNet:someone%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=OrlaNet";
    const level = (text: string) => {
      const symbol = draw(text);
      return [text.length, (symbol.size - 17) / 4, formatInfo(symbol).level];
    };
    expect(level(short)).toEqual([83, 5, "M"]);
    expect(level(otpauth)).toEqual([99, 5, "L"]);
  });

  it("draws black on white, 160 px square, crisp and without a quiet zone", () => {
    const { svg, size, dark } = draw(otpauth);
    expect(svg).toMatch(/^<svg[^>]* height="160" width="160" viewBox="0 0 37 37"/);
    expect(svg).toContain('<path fill="#FFFFFF" d="M0,0 h37v37H0z" shape-rendering="crispEdges">');
    expect(svg).toMatch(/fill="#000000" d="[^"]+" shape-rendering="crispEdges"/);
    // The finder pattern starts at the very corner: no margin inside the square.
    expect(size).toBe(37);
    expect(dark[0].slice(0, 7)).toEqual(Array(7).fill(true));
  });
});
