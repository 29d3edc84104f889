// The load of a site page in the in-app frame: in progress until the frame reports its load, failed when the
// page did not come (the frame then still holds its own empty document, which a page of the site never is:
// the site's pages are of another origin and their document is not readable from here) or did not come
// within the time limit (the build setting ORLA_SITE_FRAME_TIMEOUT_MS: 20 s in the product). A retry loads the
// page again.

export type SiteFrameLoad = "loading" | "loaded" | "failed";

// What a frame that reported its load shows: its document is readable only while it is not the site's page.
export function loadedFrameOutcome(frame: { readonly contentDocument: Document | null }): SiteFrameLoad {
  let own: Document | null;
  try {
    own = frame.contentDocument;
  } catch {
    return "loaded";
  }
  return own === null ? "loaded" : "failed";
}
