"""The window on screens other than the plain 96-dpi one: the twips rule in
logical pixels, sharp pictures, and centring that still holds.
"""

import contextlib
import sys
import unittest
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import BUTTONS, PICTURES, covers, wait_shot  # noqa: E402

PODCASTS = BUTTONS["Image6"]


@dataclass
class Screen:
    name: str
    width: int   # device pixels
    height: int
    dpi: int     # the resolution GTK is told
    scale: int   # GDK_SCALE

    def device(self, twips: float) -> float:
        """Device pixels for a length in twips."""
        return twips * self.dpi / 1440 * self.scale


SCREENS = [
    Screen("scale 2 at 96 dpi", 2560, 2048, 96, 2),
    Screen("120 dpi", 1600, 1200, 120, 1),
]


class HiDpiTest(unittest.TestCase):
    def check_centred(self, wid, screen, outer_twips_width):
        def settled():
            r = world.outer_rect(wid)
            return r if abs(r.width - screen.device(outer_twips_width)) <= 2 else None
        outer = world.wait_until(settled, 10, "the window to take its width")
        self.assertAlmostEqual(outer.x, (screen.width - outer.width) / 2, delta=2, msg=outer)
        self.assertAlmostEqual(outer.y, (screen.height - outer.height) / 2, delta=2, msg=outer)
        return outer

    def test_geometry_pictures_and_centring(self):
        for screen in SCREENS:
            with self.subTest(screen=screen.name), contextlib.ExitStack() as stack:
                stack.enter_context(world.desktop(screen.width, screen.height, dpi=screen.dpi))
                stack.enter_context(world.pulse())
                stack.enter_context(world.page_server())
                app = stack.enter_context(world.player(env={"GDK_SCALE": str(screen.scale)}))
                wid = world.find_window("^Kelvo Player$", timeout=20)
                world.park_pointer()

                client = world.client_geometry(wid)
                self.assertAlmostEqual(client.width, screen.device(5175), delta=screen.scale)
                self.assertAlmostEqual(client.height, screen.device(7815), delta=screen.scale)
                left, right, _, _ = world.frame_extents(wid)
                self.check_centred(wid, screen, 5175 * 1.0 + (left + right) * 1440 / screen.dpi / screen.scale)

                # The podcast button, drawn from its full-size source at device
                # resolution: as close to a direct downscale as a sharp copy is.
                cell = world.Rect(*(round(screen.device(twips)) for twips in PODCASTS))
                sharp = world.load_image(PICTURES / "podcast.jpg", cell.width, cell.height)
                # Polled: a busy machine may be slow to the first paint.
                img = wait_shot(wid, "hidpi", lambda im: im.crop(cell).mean_difference(sharp) < 3.5, 10,
                                covering=cell)
                self.assertTrue(img and covers(img, cell), f"no shot of the window reaching over {cell}")
                self.assertLess(img.crop(cell).mean_difference(sharp), 3.5, img.path)

                # Widening keeps to the twips rule and re-centres.
                world.click_centre(wid, *PODCASTS, dpi=screen.dpi * screen.scale)
                self.check_centred(wid, screen, 17280)
                self.assertTrue(app.running(), app.tail())


if __name__ == "__main__":
    unittest.main()
