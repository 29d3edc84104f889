"""The Debian package as a machine gets it: what it holds and where, its control data and maintainer scripts,
and what lintian says of it. The package is this build's (a test build, so a development package)."""

import gzip
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
from xml.etree import ElementTree

PACKAGE = os.environ.get("ORLA_PACKAGE", "")
VERSION = os.environ.get("ORLA_PACKAGE_VERSION", "")
IDENTIFIER = os.environ.get("ORLA_IDENTIFIER", "com.orlawarden.desktop")
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DATA_DIR = "/var/lib/orlaWarden"


def run(*args, check=True):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, check=check)


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", header[16:24])


class PackageTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(PACKAGE):
            raise AssertionError(f"no package at {PACKAGE!r} (set ORLA_PACKAGE)")
        cls.root = tempfile.mkdtemp(prefix="orla-package-")
        cls.control = os.path.join(cls.root, "DEBIAN")
        run("dpkg-deb", "--raw-extract", PACKAGE, cls.root)
        # path -> (type and mode, link target or None), as dpkg-deb lists them
        cls.entries = {}
        for line in run("dpkg-deb", "--contents", PACKAGE).stdout.splitlines():
            fields = line.split(None, 5)
            name, _, target = fields[5].partition(" -> ")
            cls.entries[name.removeprefix(".").rstrip("/")] = (fields[0], target or None)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "--field", PACKAGE, name).stdout.strip()

    def path(self, packaged):
        return os.path.join(self.root, packaged.lstrip("/"))

    def assert_executable(self, packaged):
        self.assertIn(packaged, self.entries)
        self.assertEqual(self.entries[packaged][0], "-rwxr-xr-x", packaged)

    def test_a_test_build_makes_a_development_package_named_after_its_version(self):
        self.assertEqual(self.field("Package"), "orlanet")
        version = self.field("Version")
        self.assertEqual(version, VERSION + "~dev")
        self.assertEqual(os.path.basename(PACKAGE), f"orlanet_{version}_{self.field('Architecture')}.deb")
        self.assertIn("development package, not a release", self.field("Description"))

    def test_the_core_sits_where_the_tun_unit_starts_it(self):
        self.assert_executable("/usr/lib/orlanet/orlanet")
        self.assertEqual(self.entries["/usr/bin/orlanet"], ("lrwxrwxrwx", "../lib/orlanet/orlanet"))
        unit = "/usr/lib/systemd/system/orlawarden-tun@.service"
        with open(self.path(unit)) as f:
            exec_start = [line for line in f if line.startswith("ExecStart=")]
        self.assertEqual(len(exec_start), 1, exec_start)
        # The unit runs the core in the user's runtime folder through a shell: the core is the program it execs.
        core = "/usr/lib/orlanet/sing-box"
        self.assertIn(f"exec {core} run -c ", exec_start[0], "the program looks for its core beside itself")
        self.assert_executable(core)
        self.assertEqual(run(self.path(core), "version").returncode, 0)
        self.assertEqual(self.entries["/usr/lib/orlanet/rulesets"][0], "drwxr-xr-x")

    def test_the_tun_unit_and_polkit_rule_are_the_repository_s(self):
        self.assertNotIn("/usr/lib/tmpfiles.d/orlawarden.conf", self.entries, "no folder shared by all users")
        for packaged, source in (("/usr/lib/systemd/system/orlawarden-tun@.service", "orlawarden-tun@.service"),
                                 ("/usr/share/polkit-1/rules.d/50-orlawarden-tun.rules", "50-orlawarden-tun.rules")):
            with self.subTest(packaged=packaged):
                self.assertEqual(self.entries[packaged][0], "-rw-r--r--")
                with open(self.path(packaged), "rb") as a, open(
                        os.path.join(SOURCE_DIR, "packaging", "linux", source), "rb") as b:
                    self.assertEqual(a.read(), b.read())

    # The exposure level that "systemd-analyze security" gives the packaged TUN unit may not rise above this
    # (0 is fully locked down, 10 fully exposed; the unit stood at 6.4 before it was tightened, at 1.8 after).
    # What remains is what the core's job needs: the host's network, netlink, CAP_NET_ADMIN and the TUN device.
    TUN_UNIT_EXPOSURE_THRESHOLD = 2.0

    def test_the_tun_unit_is_locked_down_as_far_as_a_tun_core_allows(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed: the TUN unit's exposure level is not measured")
        unit = self.path("/usr/lib/systemd/system/orlawarden-tun@.service")
        checked = run(analyze, "security", "--offline=yes", "--no-pager", unit, check=False)
        report = checked.stdout + checked.stderr
        levels = [line for line in report.splitlines() if "Overall exposure level for" in line]
        self.assertEqual(len(levels), 1, report)
        level = float(levels[0].split(":", 1)[1].split()[0])
        self.assertLessEqual(level, self.TUN_UNIT_EXPOSURE_THRESHOLD, report)
        # What the core itself needs stays possible: the TUN device, netlink for its routes, the ioctl that
        # makes the device, and the capability to configure the network.
        with open(unit) as f:
            keys = [line.rstrip("\n").split("=", 1) for line in f if "=" in line and not line.startswith("#")]
        values = {}
        for key, value in keys:
            values.setdefault(key, []).append(value)
        self.assertEqual(values["DeviceAllow"], ["/dev/net/tun rw"])
        self.assertIn("AF_NETLINK", values["RestrictAddressFamilies"][0].split())
        self.assertIn("CAP_NET_ADMIN", values["AmbientCapabilities"][0].split())
        self.assertEqual(values["UMask"], ["0077"])
        self.assertEqual(values["SystemCallErrorNumber"], ["EPERM"], "a refused call must not kill the core")
        service_calls = run(analyze, "syscall-filter", "@system-service").stdout.split()
        self.assertIn("ioctl", service_calls)

    def test_the_update_helper_is_installed_with_a_polkit_action_that_asks_an_administrator(self):
        helper = "/usr/lib/orlanet/orlanet-update-install"
        self.assert_executable(helper)
        usage = run(self.path(helper), check=False)
        self.assertEqual(usage.returncode, 2, usage.stderr)
        policy = f"/usr/share/polkit-1/actions/{IDENTIFIER}.update-install.policy"
        self.assertEqual(self.entries[policy][0], "-rw-r--r--")
        with open(self.path(policy), "rb") as a, open(os.path.join(
                SOURCE_DIR, "packaging", "linux", f"{IDENTIFIER}.update-install.policy"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        actions = ElementTree.parse(self.path(policy)).getroot().findall("action")
        self.assertEqual(len(actions), 1)
        annotations = {a.get("key"): a.text for a in actions[0].findall("annotate")}
        self.assertEqual(annotations["org.freedesktop.policykit.exec.path"], helper)
        for default in actions[0].find("defaults"):
            self.assertEqual(default.text, "auth_admin", default.tag)

    def test_the_desktop_entry_validates_and_its_icons_are_in_the_hicolor_theme(self):
        entry = self.path(f"/usr/share/applications/{IDENTIFIER}.desktop")
        validated = run("desktop-file-validate", entry, check=False)
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))
        with open(entry) as f:
            keys = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(keys["Exec"], "orlanet")
        self.assertEqual(keys["Icon"], IDENTIFIER)
        for size in (32, 128, 256):
            with self.subTest(size=size):
                icon = f"/usr/share/icons/hicolor/{size}x{size}/apps/{IDENTIFIER}.png"
                self.assertIn(icon, self.entries)
                self.assertEqual(png_size(self.path(icon)), (size, size))

    def test_dependencies_come_from_the_binaries_and_the_services_they_use(self):
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for package in ("gsettings-desktop-schemas", "polkitd", "pkexec", "fonts-noto-cjk",
                        "libayatana-appindicator3-1", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libsecret-1-0"):
            self.assertIn(package, depends)

    def test_copyright_changelog_and_manual_page(self):
        with open(self.path("/usr/share/doc/orlanet/copyright")) as f:
            self.assertTrue(f.readline().startswith("Format: https://www.debian.org/doc/packaging-manuals/"))
        with gzip.open(self.path("/usr/share/doc/orlanet/changelog.gz"), "rt") as f:
            self.assertEqual(f.readline().split()[:2], ["orlanet", f"({VERSION}~dev)"])
        self.assertIn("/usr/share/man/man1/orlanet.1.gz", self.entries)

    def test_lintian_reports_no_errors(self):
        if shutil.which("lintian") is None:
            self.fail("lintian is not installed (scripts/setup.sh installs it)")
        checked = run("lintian", "--fail-on", "error", "--display-info", PACKAGE, check=False)
        report = checked.stdout + checked.stderr
        self.assertEqual(checked.returncode, 0, report)
        self.assertNotIn("\nE: ", "\n" + report)
        # The package's overrides name what lintian misreads in the binaries; nothing else reads misspelled.
        self.assertIn("/usr/share/lintian/overrides/orlanet", self.entries)
        self.assertNotIn("spelling-error", report)


class MaintainerScriptTests(unittest.TestCase):
    """The maintainer scripts run against a private copy of the machine-wide data folder (bound over it in a
    mount namespace of their own, so the machine's folder is never touched)."""

    # A systemd dynamic user (what an older version's TUN unit ran as) and a desktop user.
    DYNAMIC_UID = 61200
    USER_UID = 1000

    @classmethod
    def setUpClass(cls):
        cls.control = tempfile.mkdtemp(prefix="orla-control-")
        run("dpkg-deb", "--control", PACKAGE, cls.control)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.control, ignore_errors=True)

    def setUp(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None or not os.path.isdir(DATA_DIR):
            self.skipTest("needs root, unshare and the machine-wide data folder")
        self.folder = tempfile.mkdtemp(prefix="orla-data-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.chmod(self.folder, 0o1777)
        self.files = {}
        for name, uid in (("sing-box.log", self.DYNAMIC_UID), ("cache.db", self.DYNAMIC_UID),
                          ("singbox-tun.json", self.USER_UID), ("1000", self.USER_UID)):
            path = os.path.join(self.folder, name)
            if name.isdigit():
                os.mkdir(path, 0o700)
            else:
                with open(path, "w") as f:
                    f.write("x")
            os.chown(path, uid, uid)
        os.mkdir(os.path.join(self.folder, "old"))
        with open(os.path.join(self.folder, "old", "n3-acc.json"), "w") as f:
            f.write("x")
        for path in (os.path.join(self.folder, "old", "n3-acc.json"), os.path.join(self.folder, "old")):
            os.chown(path, self.DYNAMIC_UID, self.DYNAMIC_UID)

    def run_script(self, script, *args):
        command = f'mount --bind "$1" {DATA_DIR} && shift && exec "$@"'
        done = run("unshare", "--mount", "--propagation", "private", "sh", "-c", command, "sh", self.folder,
                   os.path.join(self.control, script), *args, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def left(self):
        return sorted(os.listdir(self.folder))

    def test_scripts_are_executable_shell(self):
        for script in ("postinst", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(self.control, script)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
                self.assertEqual(run("sh", "-n", path, check=False).returncode, 0)

    def test_an_upgrade_removes_what_the_old_service_user_left(self):
        self.run_script("postinst", "configure", "0.5.20")
        self.assertEqual(self.left(), ["1000", "singbox-tun.json"])

    def test_a_first_install_and_a_removal_leave_the_folder_alone(self):
        before = self.left()
        self.run_script("postinst", "configure")
        self.run_script("postrm", "remove")
        self.run_script("postrm", "purge")
        self.assertEqual(self.left(), before)


if __name__ == "__main__":
    unittest.main()
