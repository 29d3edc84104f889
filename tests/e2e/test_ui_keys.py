"""The page's own manners in the real window: form checks in the page's words with the caret on the field
they are about, the update banner beside (never over) the sign-in card and staying dismissed, and the
keyboard: Escape closes every dialog, sheet and popover and the focus ring shows in the accent colour."""

import json

from orla_e2e import HttpsSite, WebDriverError, wait_for, x11_press_key
from test_account import AccountTestCase
from test_road import RoadTestCase
from test_ui import InterfaceTestCase
from test_ui_pages import LoopbackSite, add_program_settings

ESCAPE = "\ue00c"

# The focused element: its name or data-action, and how its focus ring is drawn.
FOCUS = ("const e = document.activeElement; if (!e || e === document.body) return null;"
         "const s = getComputedStyle(e);"
         "return {name: e.name || e.dataset.action || e.dataset.nav || e.getAttribute('aria-label') || e.tagName,"
         "        outline: s.outlineStyle, color: s.outlineColor, visible: e.matches(':focus-visible')};")


def press(driver, key, *held):
    """Presses and releases `key` as the keyboard would, wherever the focus is, with the keys `held` down."""
    steps = ([{"type": "keyDown", "value": k} for k in held] + [{"type": "keyDown", "value": key},
             {"type": "keyUp", "value": key}] + [{"type": "keyUp", "value": k} for k in reversed(held)])
    driver.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})


def no_native_dialog(driver):
    """True when the web view shows no dialog of its own (alert, confirm)."""
    try:
        driver.alert_text()
    except WebDriverError as e:
        if e.error == "no such alert":
            return True
        raise
    return False


class FormCheckTests(RoadTestCase):
    """The signed-out forms against the demo control plane: checks before anything is sent."""

    def alert(self):
        return self.text("form [role=alert]")

    def submit(self):
        self.driver.click("form button[type=submit]")

    def test_the_checks_read_in_the_pages_language_and_put_the_caret_on_their_field(self):
        self.assertTrue(self.driver.execute("return document.querySelector('form').noValidate"))
        for email, password, message, field in (("", "", "请输入邮箱", "email"),
                                                ("someone", "", "邮箱格式不对", "email"),
                                                ("someone@orlanet.test", "", "请输入密码", "password")):
            with self.subTest(email=email, password=password):
                self.driver.clear(self.driver.find_xpath("//input[@name='email']"))
                if email:
                    self.driver.type("input[name=email]", email)
                self.driver.execute("document.activeElement && document.activeElement.blur()")
                self.submit()
                wait_for(lambda: self.alert() == message, message=f"the check {message!r} (reads {self.alert()!r})")
                self.assertEqual(self.driver.execute(FOCUS)["name"], field)
                self.assertTrue(no_native_dialog(self.driver))
        self.save_picture("form-check-zh.png")
        self.driver.type("input[name=password]", "x")
        self.driver.type("input[name=totp]", "12345")
        self.submit()
        wait_for(lambda: self.alert() == "两步验证码是 6 位数字", message="the code check")
        self.assertEqual(self.driver.execute(FOCUS)["name"], "totp")
        self.assertIsNone(self.demo._find(r"POST /api/v1/auth/login "))

        # Registration: seven characters are too few, said by the page; nothing is sent.
        self.open("/register")
        self.driver.type("input[name=email]", "new@orlanet.test")
        self.driver.type("input[name=password]", "1234567")
        self.submit()
        wait_for(lambda: self.alert() == "密码至少 8 位", message="the length check")
        self.assertEqual(self.driver.execute(FOCUS)["name"], "password")
        self.assertIsNone(self.demo._find(r"POST /api/v1/auth/register"))

        # The same in English.
        self.driver.execute("localStorage.setItem('orlanet.lang', 'en')")
        self.open("/login")
        self.submit()
        wait_for(lambda: self.alert() == "Enter your email", message="the English check")
        self.assertEqual(self.driver.execute(FOCUS)["name"], "email")
        self.save_picture("form-check-en.png")

    def test_a_wrong_code_puts_the_caret_back_into_the_code_field(self):
        email = "code-step@orlanet.test"
        self.driver.invoke("cmd_register", {"apiBase": self.demo.base, "email": email, "password": "a-password-1"})
        self.driver.type("input[name=email]", email)
        self.driver.type("input[name=password]", "a-password-1")
        self.submit()
        wait_for(lambda: self.text("[data-step=code] h1") == "还差一步", message="the code step")
        self.driver.type("input[name=code]", "000000")
        self.driver.execute("document.activeElement.blur()")
        self.driver.click("[data-step=code] button[type=submit]")
        wait_for(lambda: self.text("[data-error=code]"), message="the code's error")
        # The code step's error has the same look as the form's: the boxed error note.
        self.assertEqual(self.driver.execute(
            "return document.querySelector('[data-error=code]').getAttribute('role')"), "alert")
        self.assertEqual(self.driver.execute(FOCUS)["name"], "code")


class BannerPlaceTests(InterfaceTestCase):
    """The signed-out banner while the update server fails: a loopback HTTPS mirror that answers 500."""

    def setUp(self):
        self.work_mirror = LoopbackSite(tls=True)
        self.addCleanup(self.work_mirror.close)
        self.work_mirror.on("/download/latest.json", status=500, body="down for maintenance")
        super().setUp()

    def extra_env(self):
        return add_program_settings({"GSETTINGS_BACKEND": "memory"}, self.home, {
            "ORLA_UPDATE_MIRRORS": self.work_mirror.base,
            "ORLA_TEST_UPDATE_ROOTS": HttpsSite.ROOT_CERTIFICATE,
        })

    def banner(self):
        return self.driver.execute(
            "const b = document.querySelector('[data-update-banner]'); return b && b.dataset.updateBanner;")

    def overlap(self):
        """How far the banner reaches into the card (px, 0 or less when it does not), and both boxes."""
        return self.driver.execute(
            "const b = document.querySelector('[data-update-banner]').getBoundingClientRect();"
            "const c = document.querySelector('[data-page] .orla-panel').getBoundingClientRect();"
            "return [b.bottom - c.top, [b.top, b.bottom], [c.top, c.bottom]];")

    def test_the_banner_pushes_the_card_and_a_dismissal_holds_until_something_new(self):
        self.assertEqual(self.page(), ["/login", "login"])
        self.assertEqual(self.banner(), "checkFailed")  # the start-up check has ended
        for lang, failed, error in (("zh", "连不上更新服务器", "请输入邮箱"),
                                    ("en", "Can't reach the update server", "Enter your email")):
            with self.subTest(lang=lang):
                if lang == "en":
                    self.driver.execute("localStorage.setItem('orlanet.lang', 'en')")
                    self.open("/login")
                    self.assertEqual(self.banner(), "checkFailed")  # the start-up check has ended
                for size in ((720, 540), (1200, 820)):
                    self.driver.set_window_rect(width=size[0], height=size[1])
                    # An error box makes the card taller; the banner still stands above it.
                    self.driver.click("form button[type=submit]")
                    wait_for(lambda: self.text("form [role=alert]") == error, message="the form's check")
                    reach, banner, card = self.overlap()
                    self.assertLessEqual(reach, 0, f"the banner {banner} covers the card {card} at {size}")
                    self.assertIn(failed, self.text("[data-update-banner]"))
                    self.driver.execute("document.getElementById('root').scrollTop = 0")
                    self.save_picture(f"banner-login-{size[0]}x{size[1]}-{lang}.png")

        # The backup route fails with a transfer error of the updater: the headline stays in the interface's
        # language, the raw text waits behind "Show details".
        self.driver.execute("localStorage.setItem('orlanet.lang', 'zh')")
        self.driver.execute("localStorage.setItem('orlanet.test.settings', arguments[0])",
                            json.dumps({"ORLA_UI_MIRROR_BASE": self.work_mirror.base}))
        self.open("/login")
        self.assertEqual(self.banner(), "checkFailed")  # the start-up check has ended
        self.driver.click("[data-update-banner] button")  # "用备用线路更新"
        wait_for(lambda: self.banner() == "error", timeout=60, message="the backup route to fail")
        self.assertEqual(self.text("[data-update-banner] p"), "更新失败")
        self.assertNotIn("500", self.text("[data-update-banner]"))
        self.assertIsNone(self.text("[data-update-detail]"))
        details = self.driver.find_xpath("//*[@data-update-banner]//button[normalize-space()='查看详情']")
        self.driver.click_element(details)
        raw = wait_for(lambda: self.text("[data-update-detail]"), message="the details")
        self.assertRegex(raw, r"500|127\.0\.0\.1")
        self.save_picture("banner-failure-zh.png")

        # "知道了" hides it; other signed-out pages keep it hidden, and so does a new mount after a sign-in and
        # a sign-out whose check fails the same way.
        self.driver.click_element(
            self.driver.find_xpath("//*[@data-update-banner]//button[normalize-space()='知道了']"))
        wait_for(lambda: self.banner() is None, message="the banner to go")
        self.driver.click("a[href='/register']")
        wait_for(lambda: self.driver.execute("return location.pathname") == "/register", message="the register page")
        self.assertIsNone(self.banner())

        self.driver.click("a[href='/login']")
        self.page()
        self.open("/login")  # a new page: the banner speaks again, and is dismissed with "稍后"
        self.assertEqual(self.banner(), "checkFailed")  # the start-up check has ended
        self.driver.click_element(
            self.driver.find_xpath("//*[@data-update-banner]//button[normalize-space()='稍后']"))
        wait_for(lambda: self.banner() is None, message="the banner to go")
        checks = self.work_mirror.hits("/download/latest.json")
        self.run_async("t.session.get().setSession('access', 'refresh', null);")
        # Signed in, to the home page as the sign-in would go (the router follows the history).
        self.driver.execute("history.pushState(null, '', '/'); dispatchEvent(new PopStateEvent('popstate'));")
        wait_for(lambda: self.work_mirror.hits("/download/latest.json") > checks, message="the home page's check")
        self.run_async("t.session.get().clear();")
        wait_for(lambda: self.driver.execute("return location.pathname") == "/login", message="the sign-in page")
        wait_for(lambda: self.work_mirror.hits("/download/latest.json") >= checks + 2,
                 message="the checks of the home page's and the new signed-out banner")
        self.wait_for_update_check()  # the failed check's outcome has rendered; nothing may show for it
        self.assertIsNone(self.banner())


class EscapeTests(AccountTestCase):
    """Every layer of the home page closes on Escape and gives the focus back to what opened it."""

    capabilities = {"acceptInsecureCerts": True}  # the loopback site's certificate is the test build's own

    LAYERS = (
        ("privacy report", "[data-nav=privacy]", "[data-privacy]"),
        ("site page", "[data-nav=redeem]", "[data-site-frame]"),
        ("check-up", "//button[normalize-space()='开了还是打不开? 跑一次网络体检 →']", "[data-dialog=checkup]"),
        ("common questions", "//button[normalize-space()='常见问题']", "[role=dialog][aria-label=常见问题]"),
        ("announcements", "[data-action=announcements]", "[role=dialog][aria-label=公告列表]"),
    )

    def open_layer(self, opener):
        if opener.startswith("//"):
            self.driver.click_element(wait_for(lambda: self.driver.find_xpath(opener), message=opener))
        else:
            self.driver.click(opener)

    def test_escape_closes_each_dialog_sheet_and_popover(self):
        site = HttpsSite()
        self.addCleanup(site.close)
        self.set_test_settings(ORLA_SITE_BASE=site.base)
        self.sign_in_by_commands("keys@orlanet.test")
        for name, opener, layer in self.LAYERS:
            with self.subTest(layer=name):
                self.open_layer(opener)
                wait_for(lambda: self.text(layer) is not None, message=f"the {name}")
                press(self.driver, ESCAPE)
                wait_for(lambda: self.text(layer) is None, message=f"Escape to close the {name}")
                if name == "site page":
                    self.save_picture("escape-after-site-page-zh.png")

    def frame_gone(self):
        """True once the frame the driver is in has left the page."""
        try:
            return self.driver.execute("return !document.getElementById('field')")
        except WebDriverError as e:
            if e.error in ("no such frame", "no such window"):
                return True
            raise

    def test_escape_inside_a_site_pages_frame_closes_its_sheet(self):
        site = HttpsSite()
        self.addCleanup(site.close)
        self.set_test_settings(ORLA_SITE_BASE=site.base)
        self.sign_in_by_commands("frame-keys@orlanet.test")
        for attempt in range(2):  # a second time: the page asks for the key again with the next sheet
            with self.subTest(attempt=attempt):
                self.driver.click("[data-nav=redeem]")
                wait_for(lambda: self.driver.execute(
                    "return document.querySelector('[data-site-frame]')?.dataset.siteFrame") == "loaded",
                    timeout=40, message="the site page in its frame")
                # The keyboard in a field of the other site's page, which the page's own key handler never sees. The
                # driver stays in the frame until the key is pressed: going back to the page moves the keyboard too.
                # Escape is pressed on the X keyboard: the driver's keys skip the toolkit, where the window sees it.
                self.driver.switch_to_frame(0)
                self.driver.execute("document.body.insertAdjacentHTML('beforeend', '<input id=field>');"
                                    "window.keys = []; addEventListener('keydown', (e) => keys.push(e.key), true);")
                self.driver.click("#field")
                self.assertEqual(self.driver.execute("return document.activeElement.id"), "field")
                press(self.driver, "x")
                wait_for(lambda: self.driver.execute("return window.keys") == ["x"], message="a key in the frame")
                x11_press_key("Escape")
                wait_for(self.frame_gone, message="Escape to close the sheet and its frame")
                self.driver.switch_to_parent()
                self.assertIsNone(self.text("[data-site-frame]"))
                self.assertEqual(self.driver.execute(FOCUS)["name"], "redeem")

    def test_the_focus_ring_is_the_accent_along_each_controls_corners_and_focus_returns_to_the_opener(self):
        self.sign_in_by_commands("ring@orlanet.test")
        # Xvfb has no window manager to give the window the keyboard, so the page never draws a ring here: the
        # rules that draw it are read from the page's own style sheet instead.
        rules = self.driver.execute(
            "return [...document.styleSheets].flatMap((s) => [...s.cssRules]).flatMap(function walk(r) {"
            "  return r.cssRules && r.cssRules.length ? [...r.cssRules].flatMap(walk) : [r]; })"
            ".filter((r) => r.selectorText && r.selectorText.includes('focus'))"
            ".map((r) => [r.selectorText, r.style.outline]);")
        ring = "2px solid var(--color-brand-400)"
        # Every control, and a field's well around its input (the build may wrap a selector list in :is()).
        self.assertIn([":focus-visible", ring], rules)
        self.assertTrue(any(".orla-input:focus-visible" in selector and ".orla-well:has(> input):focus-within" in
                            selector and outline == ring for selector, outline in rules), rules)
        self.assertEqual(self.driver.execute(
            "return getComputedStyle(document.documentElement).getPropertyValue('--color-brand-400').trim()"),
            "#3eb6ff")
        # The outline follows the corners: the power button is round.
        radius = self.driver.execute(
            "return parseFloat(getComputedStyle(document.querySelector('button[data-power]')).borderRadius)")
        self.assertGreaterEqual(radius, 168 / 2)

        # The two notes side by side: run together in Chinese, a blank between them in English.
        self.assertIn("得靠它。需管理员权限", self.text("[data-panel=method] p"))
        self.assertIn("可以关掉。连接中随时可切", self.text("[data-panel=global-mode] p").replace("\n", ""))
        self.driver.execute("localStorage.setItem('orlanet.lang', 'en')")
        self.open("/")
        self.assertIn("need it. Needs administrator", self.text("[data-panel=method] p"))

        # A dialog closed with Escape gives the focus back to the control that opened it.
        self.driver.click("[data-nav=privacy]")
        wait_for(lambda: self.text("[data-privacy]") is not None, message="the privacy report")
        self.assertEqual(self.driver.execute("return document.activeElement.getAttribute('role')"), "dialog")
        self.save_picture("privacy-open-en.png")
        press(self.driver, ESCAPE)
        wait_for(lambda: self.text("[data-privacy]") is None, message="Escape to close it")
        self.assertEqual(self.driver.execute(FOCUS)["name"], "privacy")
