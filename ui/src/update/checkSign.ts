// The sign that the update checks the page's banners run when they mount have ended. A banner that comes in
// with what its check found takes its own place and pushes the content below it down, so whoever drives the
// page (the window tests) waits for this sign before pointing at anything. The page shows it on its root
// element as `data-update-check`: "pending" until the page has rendered once and while any mounted banner's
// check runs, "done" once every one of them has rendered its outcome.
export type CheckSignValue = "pending" | "done";

export class UpdateCheckSign {
  private running = 0;
  private rendered = false;

  constructor(private readonly show: (value: CheckSignValue) => void) {
    show("pending");
  }

  // A banner's check has begun (or the page is on its way to another route, whose banner is yet to mount).
  // The answer ends the hold: once the outcome has rendered, or when the banner goes before that; calls after
  // the first do nothing. A hold ended and another taken in one commit never show "done" in between.
  hold(): () => void {
    this.running += 1;
    this.show(this.value());
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      this.running -= 1;
      this.show(this.value());
    };
  }

  // The page has rendered for the first time: every banner of that render has begun its check by now, and a
  // page without a banner has nothing to wait for.
  pageRendered(): void {
    this.rendered = true;
    this.show(this.value());
  }

  value(): CheckSignValue {
    return this.rendered && this.running === 0 ? "done" : "pending";
  }
}

export const updateCheckSign = new UpdateCheckSign((value) => {
  if (typeof document !== "undefined") document.documentElement.dataset.updateCheck = value;
});
