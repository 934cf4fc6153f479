"""Installations that cannot work: the run-time error report, then exit status 1.

The binary is unchanged. For the player, GStreamer is pointed at an empty
plugin directory, as on a machine where the base plugins are missing; for the
web view, the binary is copied where no module lies beside it or in an
install tree; for the pictures, gdk-pixbuf reads a loaders cache that still
names a loader since removed, for JPEG and PNG or for JPEG alone.
"""

import contextlib
import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import BUTTONS  # noqa: E402

# The signatures gdk-pixbuf sniffs, as gdk-pixbuf-query-loaders writes them.
_SIGNATURES = {"jpeg": r'"\377\330" "" 100', "png": r'"\211PNG\r\n\032\n" "" 100'}


def stale_loaders_cache(formats: "tuple[str, ...]") -> Path:
    """A loaders cache whose one loader, for formats, is no longer installed.

    Loaders the cache names come before gdk-pixbuf's built-in ones, so every
    picture of those formats fails to decode with "Unable to load
    image-loading module", as after a loader package was removed without its
    cache being rebuilt.
    """
    gone = world.world_dir() / "removed-loader" / "libpixbufloader-removed.so"
    lines = [f'"{gone}"', '"removed" 4 "gdk-pixbuf" "Removed" "LGPL"',
             " ".join(f'"image/{f}"' for f in formats) + ' ""', '"removed" ""',
             *(_SIGNATURES[f] for f in formats), ""]
    cache = world.world_dir() / f"loaders-{'-'.join(formats)}.cache"
    cache.write_text("\n".join(lines) + "\n")
    return cache


def dialogs(windows: "list[int]") -> "list[int]":
    """Those of windows that are dialogs: the report, not the form."""
    found = []
    for w in windows:
        with contextlib.suppress(world.WorldError):   # gone meanwhile
            if "_NET_WM_WINDOW_TYPE_DIALOG" in world.run(["xprop", "-id", str(w), "_NET_WM_WINDOW_TYPE"]).stdout:
                found.append(w)
    return found


class RunTimeErrorTest(unittest.TestCase):
    def test_missing_player_plugins_are_reported_in_a_dialog_then_exit_1(self):
        with contextlib.ExitStack() as stack:
            stack.enter_context(world.desktop(1280, 1024, dpi=96))
            stack.enter_context(world.pulse())
            no_plugins = world.world_dir() / "no-plugins"
            no_plugins.mkdir(exist_ok=True)
            env = {
                "GST_PLUGIN_SYSTEM_PATH_1_0": str(no_plugins),
                "GST_PLUGIN_PATH_1_0": str(no_plugins),
                "GST_REGISTRY_1_0": str(world.world_dir() / "empty-registry.bin"),
            }
            app = stack.enter_context(world.player(env=env))

            dialog = world.wait_until(lambda: world.mapped_windows(app.pid), 20, "the error dialog")[0]
            self.assertEqual(world.window_title(dialog), "Kelvo Player")
            # The main window never shows: the player could not be created.
            self.assertEqual(len(world.mapped_windows(app.pid)), 1)
            world.wait_until(lambda: "gstreamer1.0-plugins-base" in app.stderr(), 5,
                             "the report on standard error")
            self.assertTrue(app.running(), "the program ended before the report was read")

            world.key(dialog, "Return")
            self.assertEqual(app.wait(5), 1, app.tail())
            self.assertEqual(world.mapped_windows(app.pid), [])

    def test_pictures_that_do_not_decode_are_reported_in_a_dialog_then_exit_1(self):
        cases = [
            # The window's icon is a PNG: the window cannot be built.
            ("jpeg", "png"),
            # Only the pictures are JPEGs: the window is built and shown, and
            # drawing it fails.
            ("jpeg",),
        ]
        for formats in cases:
            with self.subTest(broken=formats), contextlib.ExitStack() as stack:
                stack.enter_context(world.desktop(1280, 1024, dpi=96))
                stack.enter_context(world.pulse())
                env = {"GDK_PIXBUF_MODULE_FILE": str(stale_loaders_cache(formats))}
                app = stack.enter_context(world.player(env=env))

                seen = set()

                def report_shown():
                    windows = world.mapped_windows(app.pid)
                    seen.update(windows)
                    return dialogs(windows)
                report = world.wait_until(report_shown, 20, "the error dialog")[0]
                self.assertEqual(world.window_title(report), "Kelvo Player")
                if "png" in formats:
                    self.assertEqual(seen, {report}, "the main window showed")
                else:
                    self.assertEqual(len(seen - {report}), 1, "the main window is not under the report")
                world.wait_until(lambda: "run-time error" in app.stderr(), 5, "the report on standard error")
                self.assertIn("libpixbufloader-removed.so", app.stderr())
                # Reported once, not left to glibmm as an unhandled exception.
                self.assertNotIn("unhandled exception", app.stderr())
                self.assertTrue(app.running(), "the program ended before the report was read")

                world.key(report, "Return")
                self.assertEqual(app.wait(5), 1, app.tail())
                self.assertEqual(world.mapped_windows(app.pid), [])

    def test_missing_web_view_is_reported_at_the_first_page_then_exit_1(self):
        with contextlib.ExitStack() as stack:
            stack.enter_context(world.desktop(1280, 1024, dpi=96))
            stack.enter_context(world.pulse())
            alone = world.world_dir() / "alone" / "bin"
            alone.mkdir(parents=True, exist_ok=True)
            shutil.copy2(world.player_binary(), alone / "kelvo-player")
            app = stack.enter_context(world.player(binary=alone / "kelvo-player"))

            wid = world.find_window("^Kelvo Player$", timeout=20)
            world.wait_settled(wid)
            self.assertEqual(app.webkit_libraries(), set())
            world.click_centre(wid, *BUTTONS["Image6"])   # podcasts
            dialog = world.wait_until(lambda: [w for w in world.mapped_windows(app.pid) if w != wid], 20,
                                      "the error dialog")[0]
            self.assertEqual(world.window_title(dialog), "Kelvo Player")
            # The report names the file looked for and the package that brings it.
            world.wait_until(lambda: "run-time error" in app.stderr(), 5, "the report on standard error")
            self.assertIn(str(alone / "kelvo-web-view.so"), app.stderr())
            self.assertIn("Debian package kelvo-player", app.stderr())
            self.assertTrue(app.running(), "the program ended before the report was read")

            world.key(dialog, "Return")
            self.assertEqual(app.wait(5), 1, app.tail())
            self.assertEqual(world.mapped_windows(app.pid), [])


if __name__ == "__main__":
    unittest.main()
