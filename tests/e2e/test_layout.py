"""Every page and every dialog of the interface at the window's smallest size, its default size and larger ones,
in Chinese and in English: nothing scrolls sideways, no text is cut or broken inside a word, nothing covers a
text, and every entry of the home page's side bar shows without scrolling. A picture of each goes into the build
folder's screenshots."""

import time
import unittest

from orla_e2e import x11_close_window, wait_for
from test_account import ANNOUNCEMENTS, DAY, AccountTestCase
from test_road import CONNECT_TIMEOUT

SIZES = ((720, 540), (800, 600), (1200, 820), (1920, 1080))

# The faults of the layout in the top layer (the last open dialog, else the page), as readable texts.
LAYOUT_FAULTS = r"""
const faults = [];
const W = innerWidth, H = innerHeight;
const name = (e) => {
  if (!e || e.nodeType !== 1) return String(e);
  const data = [...e.attributes].filter((a) => a.name.startsWith('data-') || a.name === 'role' || a.name === 'aria-label')
    .map((a) => `[${a.name}=${a.value}]`).join('');
  return e.tagName.toLowerCase() + data + ' "' + (e.textContent || '').trim().slice(0, 40) + '"';
};
const scrolls = (v) => v === 'auto' || v === 'scroll';
const clips = (v) => v === 'hidden' || v === 'clip';

// The client box of an element in the window's coordinates.
const box = (a) => {
  const r = a.getBoundingClientRect();
  return {left: r.left + a.clientLeft, top: r.top + a.clientTop, right: r.left + a.clientLeft + a.clientWidth,
          bottom: r.top + a.clientTop + a.clientHeight};
};

// Sideways scrolling: the document, and every element that scrolls.
const doc = document.scrollingElement;
if (doc.scrollWidth > doc.clientWidth + 1) faults.push(`the page scrolls sideways (${doc.scrollWidth} px in ${doc.clientWidth})`);
for (const e of document.querySelectorAll('*')) {
  if (!scrolls(getComputedStyle(e).overflowX) || e.scrollWidth <= e.clientWidth + 1) continue;
  // What sticks out: the outermost elements past its right edge.
  const edge = box(e).right + 1;
  const out = [...e.querySelectorAll('*')].filter((c) => c.getBoundingClientRect().right > edge &&
    c.parentElement.getBoundingClientRect().right <= edge).slice(0, 3).map(name);
  faults.push(`scrolls sideways (${e.scrollWidth} px in ${e.clientWidth}): ${name(e)}, past its edge: ${out.join('; ')}`);
}

const dialogs = [...document.querySelectorAll('[role=dialog]')].filter((d) => d.getClientRects().length);
const layer = dialogs.length ? dialogs[dialogs.length - 1] : (document.querySelector('[data-page]') || document.body);

// The line boxes of a range: its rectangles grouped by their vertical middle.
const lines = (range) => {
  const mids = [];
  for (const r of range.getClientRects()) {
    if (r.width < 1 || r.height < 1) continue;
    const mid = (r.top + r.bottom) / 2;
    if (!mids.some((m) => Math.abs(m - mid) < r.height / 2)) mids.push(mid);
  }
  return mids.length;
};
const IDEOGRAPH = /[\u3400-\u9fff\uf900-\ufaff]/;
const WORD = /[A-Za-z0-9]+(?:['’.:][A-Za-z0-9]+)*/g;

const walker = document.createTreeWalker(layer, NodeFilter.SHOW_TEXT);
const seen = new Set();
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const text = node.data.trim();
  const p = node.parentElement;
  if (!text || !p || p.closest('svg, script, style, option, [aria-hidden=true]')) continue;
  const style = getComputedStyle(p);
  if (style.visibility !== 'visible' || style.opacity === '0') continue;
  const range = document.createRange();
  range.selectNodeContents(node);
  const rects = [...range.getClientRects()].filter((r) => r.width >= 1 && r.height >= 1);
  if (!rects.length) continue;
  const what = `"${text.slice(0, 40)}" in ${name(p).split(' "')[0]}`;

  // Cut: an element that hides what does not fit, or an ancestor that clips it.
  if (!seen.has(p) && (style.textOverflow === 'ellipsis' || clips(style.overflowX)) && p.scrollWidth > p.clientWidth + 1) {
    seen.add(p);
    faults.push(`cut (${p.scrollWidth} px in ${p.clientWidth}): ${what}`);
  }
  const visible = {left: 0, top: 0, right: W, bottom: H};
  let clipped = false, scrolledX = false, scrolledY = false;
  for (let a = p.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const b = box(a);
    // Past a scrolling ancestor, what lies outside it in that direction is scrolled away, not clipped.
    for (const r of rects) {
      if (!scrolledX && clips(s.overflowX) && (r.right > b.right + 1 || r.left < b.left - 1)) clipped = true;
      if (!scrolledY && clips(s.overflowY) && (r.bottom > b.bottom + 1 || r.top < b.top - 1)) clipped = true;
    }
    scrolledX ||= scrolls(s.overflowX);
    scrolledY ||= scrolls(s.overflowY);
    if (clipped) { faults.push(`clipped by ${name(a).split(' "')[0]}: ${what}`); break; }
    visible.left = Math.max(visible.left, b.left); visible.top = Math.max(visible.top, b.top);
    visible.right = Math.min(visible.right, b.right); visible.bottom = Math.min(visible.bottom, b.bottom);
  }
  for (const r of rects) {
    if (r.right > W + 1 || r.left < -1) { faults.push(`beyond the window's side: ${what}`); break; }
  }

  // Wrapped inside a word: a Latin word on two lines, a short Chinese label or a short value on two.
  if (style.whiteSpace !== 'pre' && style.whiteSpace !== 'nowrap') {
    for (const m of node.data.matchAll(WORD)) {
      if (m[0].length > 24) continue;  // keys and addresses may break where they must
      const w = document.createRange();
      w.setStart(node, m.index); w.setEnd(node, m.index + m[0].length);
      if (lines(w) > 1) faults.push(`the word "${m[0]}" is broken across lines: ${what}`);
    }
    if (text.includes('\n')) continue;  // lines of their own
    if (text.length <= 8 && IDEOGRAPH.test(text) && lines(range) > 1) faults.push(`a short label on ${lines(range)} lines: ${what}`);
    else if (text.length <= 12 && /\d/.test(text) && lines(range) > 1) faults.push(`a short value on ${lines(range)} lines: ${what}`);
  }

  // Covered: the element at the middle of each line of the text is the text's own (or holds it).
  for (const r of rects) {
    const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    if (r.width < 4 || x < visible.left || x > visible.right || y < visible.top || y > visible.bottom) continue;
    const hit = document.elementFromPoint(x, y);
    if (hit && hit !== p && !p.contains(hit) && !hit.contains(p)) {
      faults.push(`covered by ${name(hit)}: ${what}`);
      break;
    }
  }
}
return faults;
"""

# The side bar's entries not fully in view, or not pressable, with nothing scrolled: each one must show inside
# the window, the side bar and every box around it that scrolls or clips.
SIDE_ENTRIES_OUT_OF_VIEW = r"""
const out = [];
const side = document.querySelector('[data-panel=side]');
if (!side) return out;
const scrollers = [side, ...side.querySelectorAll('*')].filter((e) => e.scrollTop || e.scrollLeft);
const kept = scrollers.map((e) => [e.scrollTop, e.scrollLeft]);
scrollers.forEach((e) => { e.scrollTop = 0; e.scrollLeft = 0; });
for (const b of side.querySelectorAll('button')) {
  const r = b.getBoundingClientRect();
  const view = {left: 0, top: 0, right: innerWidth, bottom: innerHeight};
  for (let a = b.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (a === side || s.overflowX !== 'visible' || s.overflowY !== 'visible') {
      const c = a.getBoundingClientRect();
      view.left = Math.max(view.left, c.left); view.top = Math.max(view.top, c.top);
      view.right = Math.min(view.right, c.right); view.bottom = Math.min(view.bottom, c.bottom);
    }
    if (a === side) break;
  }
  const inside = r.left >= view.left - 0.5 && r.right <= view.right + 0.5 && r.top >= view.top - 0.5 &&
    r.bottom <= view.bottom + 0.5;
  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  if (!inside || r.height < 16 || !hit || !(hit === b || b.contains(hit)))
    out.push((b.dataset.nav || b.dataset.action || b.textContent.trim()) +
      ` (${Math.round(r.top)}–${Math.round(r.bottom)} px, ${Math.round(r.height)} px high, in view ` +
      `${Math.round(view.top)}–${Math.round(view.bottom)} px)`);
}
scrollers.forEach((e, i) => { [e.scrollTop, e.scrollLeft] = kept[i]; });
return out;
"""

# How far apart (px) the last panels of the home page's two columns end; 0 in one column.
COLUMNS_APART = r"""
const grid = document.querySelector('[data-grid=home]');
if (!grid || getComputedStyle(grid).gridTemplateColumns.split(' ').length < 2) return 0;
const last = (c) => (c.matches('[data-panel]') ? c : [...c.querySelectorAll('[data-panel]')].pop());
const [left, right] = [...grid.children].map((c) => last(c).getBoundingClientRect().bottom);
return Math.abs(left - right);
"""


class LayoutTestCase(AccountTestCase):
    """Walks every page and dialog in one window, in the language `lang`, resizing it between the sizes."""

    lang = "zh"
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.faults = []
        if self.lang != "zh":
            self.driver.execute("localStorage.setItem('orlanet.lang', arguments[0])", self.lang)
            self.assertEqual(self.open("/login"), ["/login", "login"])

    def resize(self, width, height):
        self.driver.set_window_rect(width=width, height=height)
        wait_for(lambda: self.driver.execute("return [innerWidth, innerHeight]") == [width, height],
                 message=f"a window of {width}×{height}")
        # Two frames: the layout and the pictures follow the new size.
        self.run_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")

    def check_all_sizes(self, scene, side_bar=False, sizes=SIZES):
        """Checks the page as it stands at each size and saves a picture of each."""
        for width, height in sizes:
            self.resize(width, height)
            self.run_async("await document.fonts.ready;")
            where = f"{scene} at {width}×{height} ({self.lang})"
            found = self.driver.execute(LAYOUT_FAULTS)
            if side_bar:
                found += [f"side-bar entry not in view without scrolling: {e}" for e in self.driver.execute(SIDE_ENTRIES_OUT_OF_VIEW)]
                apart = self.driver.execute(COLUMNS_APART)
                if apart > 2:
                    found.append(f"the two columns end {apart:.0f} px apart")
            self.faults += [f"{where}: {f}" for f in found]
            self.save_picture(f"layout-{self.lang}-{scene}-{width}x{height}.png")

    def open_dialog(self, click_css=None, action=None):
        if click_css:
            self.driver.execute("document.querySelector(arguments[0]).click()", click_css)
        if action:
            action()
        wait_for(lambda: self.driver.execute(
            "return [...document.querySelectorAll('[role=dialog]')].some((d) => d.getClientRects().length)"),
            message="the dialog")

    def go_home(self):
        self.assertEqual(self.open("/"), ["/", "home"])
        wait_for(lambda: self.driver.execute("return document.querySelectorAll('[data-scene]').length") == 4,
                 message="the line list")

    def assert_the_checks_see_each_fault(self):
        """The checks, shown a page made of the faults they look for, name each one."""
        self.assertEqual(self.open("/login"), ["/login", "login"])
        self.resize(800, 600)
        found = self.driver.execute(
            "const page = document.querySelector('[data-page]');"
            "page.insertAdjacentHTML('beforeend', arguments[0]);"
            "const faults = (() => {" + LAYOUT_FAULTS + "})();"
            "document.getElementById('faults').remove();"
            "return faults;",
            '<div id="faults" style="position:fixed;left:0;top:0;z-index:100">'
            '<span style="display:block;width:14px">下载</span>'
            '<span style="display:block;width:30px;word-break:break-all">Download</span>'
            '<span style="display:block;width:40px;overflow:hidden;white-space:nowrap">0.0 MB/s here</span>'
            '<div style="width:60px;overflow:auto"><div style="width:90px">wide</div></div>'
            '<span style="display:block">covered</span>'
            '<div style="position:relative;top:-20px;height:20px;width:120px;background:red"></div></div>')
        for expected in ('a short label on 2 lines: "下载"', 'the word "Download" is broken', 'cut (', "scrolls sideways (",
                         'covered by div "": "covered"'):
            self.assertTrue(any(expected in f for f in found), f"{expected!r} not in {found}")

    def test_every_page_and_dialog_fits_at_every_size(self):
        self.assert_the_checks_see_each_fault()
        for path, scene in (("/login", "sign-in"), ("/register", "sign-up"), ("/forgot", "forgot")):
            self.assertEqual(self.open(path)[0], path)
            self.check_all_sizes(scene)

        # Announcements enough to fill the bell's list, and an account with a plan.
        self.demo_control("/demo/announcements", {"items": ANNOUNCEMENTS})
        email = f"layout-{self.lang}@orlanet.test"
        self.sign_in_by_commands(email)
        self.go_home()
        self.check_all_sizes("home", side_bar=True)

        dialogs = (
            ("announcements", "[data-action=announcements]", None),
            ("checkup", "[data-nav=checkup]", None),
            ("privacy", "[data-nav=privacy]", None),
            ("site-page", "[data-nav=redeem]", None),
            ("questions", None, lambda: self.driver.execute(
                "[...document.querySelectorAll('[data-panel=global-mode] button')].pop().click()")),
            ("close", None, x11_close_window),
        )
        for scene, css, action in dialogs:
            with self.subTest(scene=scene):
                self.open_dialog(css, action)
                self.check_all_sizes(scene)
                self.go_home()

        # Connected: the power panel grows by the connectivity test and the local port.
        self.driver.click("button[data-power]")
        wait_for(self.connected, timeout=CONNECT_TIMEOUT, message="the connection")
        wait_for(lambda: self.driver.execute("return !!document.querySelector('[data-test-line=ok], [data-test-line=fail]')"),
                 timeout=CONNECT_TIMEOUT, message="the connectivity test")
        self.check_all_sizes("connected", side_bar=True, sizes=SIZES + ((1440, 900),))
        self.driver.click("button[data-power]")
        wait_for(lambda: not self.connected(), timeout=CONNECT_TIMEOUT, message="the disconnection")

        self.assertEqual(self.open("/settings"), ["/settings", "settings"])
        wait_for(lambda: self.driver.execute("return document.querySelectorAll('[data-device]').length") > 0,
                 message="the device list")
        self.check_all_sizes("settings")

        # An expired account: its banners on the home page, and the paywall over it.
        self.demo_control("/demo/account", {"email": email, "expire_at": int(time.time()) - 3 * DAY})
        self.relaunch()
        wait_for(lambda: self.driver.execute("return !!document.querySelector('[data-paywall]')"),
                 message="the paywall")
        self.check_all_sizes("paywall")
        self.driver.click("[data-action=paywall-later]")
        wait_for(lambda: not self.driver.execute("return !!document.querySelector('[data-paywall]')"),
                 message="the paywall to close")
        self.check_all_sizes("home-expired", side_bar=True)

        self.assertEqual(self.faults, [], "\n" + "\n".join(self.faults))


class ChineseLayoutTests(LayoutTestCase):
    lang = "zh"


class EnglishLayoutTests(LayoutTestCase):
    lang = "en"


if __name__ == "__main__":
    unittest.main()
