"""The .deb: what it declares, where its files are, that its debug symbols are
in its -dbgsym package, and that its unpacked binary starts and opens a page
with the web view module of its own tree.

Needs the packages dpkg-buildpackage made in the suite's packaging step (in
KELVO_DEB_DIR); nothing is installed on the machine: the packages are only
unpacked into the world dir. The autopkgtest (debian/tests) checks the installed
desktop entry and metainfo.
"""

import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import BUTTONS, PAGE_OF, covers, pane_rect, wait_shot  # noqa: E402

APP_ID = "it.radiokelvo.KelvoPlayer"
PODCASTS = world.PAGES["podcast"]
# The pane of the podcast page, client pixels.
PODCASTS_PANE = pane_rect(PAGE_OF["Image6"][1])


def deb_path() -> Path:
    debs = sorted(Path(os.environ.get("KELVO_DEB_DIR", "/nonexistent")).glob("kelvo-player_*.deb"))
    if not debs:
        raise unittest.SkipTest("no package built (KELVO_DEB_DIR)")
    return debs[-1]


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = deb_path()
        cls.root = world.world_dir() / "unpacked"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True)

    def test_depends_on_what_the_player_loads_at_run_time(self):
        fields = subprocess.run(["dpkg-deb", "-f", str(self.deb), "Depends", "Version", "Package"],
                                check=True, capture_output=True, text=True).stdout
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        for needed in ["gstreamer1.0-plugins-base",   # playbin, typefinding, conversion
                       "gstreamer1.0-plugins-good",   # https source, MP3 and FLAC decoders, HLS
                       "gstreamer1.0-plugins-bad",    # AAC decoder
                       "gstreamer1.0-pulseaudio",     # the sound output
                       "glib-networking",             # TLS
                       "bubblewrap", "xdg-dbus-proxy",  # the pages' sandbox
                       "libwebkit2gtk-4.1-0", "libgtkmm-3.0-1v5", "libgstreamer1.0-0"]:
            self.assertRegex(depends, rf"(^|[ ,|]){re.escape(needed)}\b", needed)
        # debian/changelog's version is the program's own.
        self.assertIn(f"Version: {os.environ['KELVO_VERSION']}", fields)
        self.assertIn("Package: kelvo-player", fields)

    def test_files_in_their_places(self):
        share = self.root / "usr/share"
        for path in [self.root / "usr/bin/kelvo-player", self.web_view_module(),
                     share / f"applications/{APP_ID}.desktop",
                     share / f"metainfo/{APP_ID}.metainfo.xml",
                     share / f"icons/hicolor/48x48/apps/{APP_ID}.png",
                     share / f"icons/hicolor/scalable/apps/{APP_ID}.svg",
                     share / "man/man1/kelvo-player.1.gz",
                     share / "doc/kelvo-player/copyright", share / "doc/kelvo-player/changelog.gz"]:
            self.assertTrue(path.is_file(), path)

    def test_debug_symbols_of_both_programs_are_in_the_dbgsym_package(self):
        dbgsym = self.deb.with_name(self.deb.name.replace("kelvo-player_", "kelvo-player-dbgsym_"))
        debug_root = world.world_dir() / "dbgsym"
        subprocess.run(["dpkg-deb", "-x", str(dbgsym), str(debug_root)], check=True)
        for program in [self.root / "usr/bin/kelvo-player", self.web_view_module()]:
            notes = world.run(["readelf", "--notes", str(program)]).stdout
            build_id = re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
            debug = debug_root / f"usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug"
            self.assertTrue(debug.is_file(), f"{program.name}: no {debug.name} in {dbgsym.name}")
            sections = world.run(["readelf", "--section-headers", str(program)]).stdout
            self.assertNotIn(".debug_info", sections, f"{program.name} is not stripped")

    def web_view_module(self) -> Path:
        modules = list(self.root.glob("usr/lib/**/kelvo-player/kelvo-web-view.so"))
        self.assertEqual(len(modules), 1, modules)
        return modules[0]

    @world.needs_page_sandbox
    def test_unpacked_binary_opens_its_window_and_a_page(self):
        with world.desktop(1280, 1024, dpi=96), world.pulse(), world.page_server() as pages:
            app = world.Player(binary=self.root / "usr/bin/kelvo-player")
            try:
                wid = world.find_window("^Kelvo Player$", timeout=20)
                self.assertEqual(world.window_pid(wid), app.pid)
                world.wait_settled(wid)
                world.click_centre(wid, *BUTTONS["Image6"])   # podcasts
                world.park_pointer()

                def shows_page(img):
                    return world.close_to(img.pixel(*PODCASTS_PANE.centre()), PODCASTS.colour)
                img = wait_shot(wid, "package-page", shows_page, 20, covering=PODCASTS_PANE, interval=0.3)
                self.assertTrue(img and covers(img, PODCASTS_PANE) and shows_page(img),
                                f"the podcast page is not in the pane ({img and img.path})")
                self.assertIn(PODCASTS.path, pages.requested_paths(PODCASTS.host))
                # The module of the unpacked tree, not one from the build or the system.
                self.assertIn(self.web_view_module().resolve(), app.mapped_files())
            finally:
                app.stop()

    def test_unpacked_binary_shows_its_installed_icon_to_the_desktop(self):
        # The media controls point the desktop at the icon of the tree the binary is in.
        icon = self.root / f"usr/share/icons/hicolor/48x48/apps/{APP_ID}.png"
        with world.desktop(1280, 1024, dpi=96), world.session_bus():
            with world.player(binary=self.root / "usr/bin/kelvo-player"):
                mpris = world.Mpris()
                try:
                    world.wait_until(mpris.present, 20, "the player's name on the session bus")
                    entry = mpris.get("DesktopEntry", world.MPRIS_ROOT)
                    art = mpris.get("Metadata").get("mpris:artUrl")
                finally:
                    mpris.close()
        self.assertTrue((self.root / f"usr/share/applications/{entry}.desktop").is_file(), entry)
        self.assertEqual(art, icon.resolve().as_uri())


if __name__ == "__main__":
    unittest.main()
