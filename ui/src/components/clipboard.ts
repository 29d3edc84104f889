// Puts a text on the system clipboard. Call it from the click itself, with no await before it: the web view
// lets a page write the clipboard only within the user's gesture. A text that is still being put together
// (a promise) is handed over as a clipboard item whose data arrives later, which keeps the gesture.
export async function copyText(text: string | Promise<string>): Promise<void> {
  if (typeof ClipboardItem !== "undefined" && typeof navigator.clipboard?.write === "function") {
    const blob = Promise.resolve(text).then((t) => new Blob([t], { type: "text/plain" }));
    try {
      await navigator.clipboard.write([new ClipboardItem({ "text/plain": blob })]);
      return;
    } catch {
      // fall back to the plain text call below
    }
  }
  await navigator.clipboard.writeText(await text);
}
