import { QRCodeSVG } from "qrcode.react";

// The QR code of a text as a 160 px SVG square: the smallest version that holds the text at level L, the
// level then raised as far as that version allows, the mask chosen by the standard's penalty rule; black
// modules on white with crisp edges and no quiet zone (the white box around it gives the margin).
export function QrCode({ text }: { text: string }) {
  return (
    <QRCodeSVG
      value={text}
      size={160}
      level="L"
      boostLevel
      marginSize={0}
      bgColor="#FFFFFF"
      fgColor="#000000"
      className="block"
      data-qr=""
    />
  );
}
