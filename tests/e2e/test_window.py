"""The main window as a user meets it: size, place, pictures, and the two ways out.

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest tests/e2e/test_window.py
"""

import contextlib
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import BUTTONS, POWER, SCREEN, PlayerCase, is_white, px_rect  # noqa: E402

CLIENT_PX = (345, 521)

# The controls on view in the narrow window: (control name, the picture it shows).
ON_VIEW = [
    ("Image1", "social.jpg"),
    ("Image2", "contacts.jpg"),
    ("Image3", "phone.jpg"),
    ("Image4", "power.jpg"),
    ("Image5", "logo.jpg"),
    ("Image9", "play.jpg"),
    ("Image8", "videos.jpg"),
    ("Image7", "request.jpg"),
    ("Image6", "podcast.jpg"),
]

# Points of the white background, in client twips: between two buttons of the
# top row, in the left margin beside the logo, between the logo and the bottom
# row, and in the strip under the bottom row.
WHITE_SPACE = [(1282, 622), (60, 3900), (2617, 6577), (3000, 7770)]


class WindowTest(PlayerCase):
    def setUp(self):
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        stack.enter_context(world.desktop(*SCREEN, dpi=96))
        stack.enter_context(world.pulse())
        stack.enter_context(world.stream_server())
        stack.enter_context(world.page_server())
        super().setUp()

    def wait_centred(self):
        """The outer rectangle once it stops moving (the player centres it after mapping)."""
        return world.wait_settled(self.wid, 5)

    # -- size and place

    def test_client_area_size_and_centred_outer_rectangle(self):
        self.assertEqual(world.window_pid(self.wid), self.app.pid)
        outer = self.wait_centred()
        client = world.client_geometry(self.wid)
        # The bottom row ends at 7815 twips: the stop button under the play
        # button (from 8160) stays out of view.
        self.assertEqual((client.width, client.height), CLIENT_PX)
        left, right, top, bottom = world.frame_extents(self.wid)
        self.assertGreater(top, 0, "the window has no frame")
        self.assertAlmostEqual(outer.x, (SCREEN[0] - outer.width) / 2, delta=1, msg=outer)
        self.assertAlmostEqual(outer.y, (SCREEN[1] - outer.height) / 2, delta=1, msg=outer)
        self.assertEqual(world.mapped_windows(), [self.wid])

    # -- what it shows

    def test_pictures_at_their_places_on_white(self):
        self.wait_centred()
        img = self.client_shot("window")
        self.assertEqual((img.width, img.height), CLIENT_PX)
        cells = [px_rect(*BUTTONS[name]) for name, _ in ON_VIEW]

        # Everything outside the controls is the white background.
        stray = [(x, y) for y in range(img.height) for x in range(img.width)
                 if not any(c.x <= x < c.right and c.y <= y < c.bottom for c in cells)
                 and not is_white(img.pixel(x, y))]
        self.assertEqual(stray[:10], [], f"{len(stray)} non-white background pixels")

        # Each cell shows its own picture, stretched over it: it is closer to
        # that picture than to any other one (stop.jpg included, which belongs
        # to the hidden stop button).
        names = sorted({picture for _, picture in ON_VIEW} | {"stop.jpg"})
        for (name, picture), cell in zip(ON_VIEW, cells):
            with self.subTest(control=name):
                shown = img.crop(cell)
                self.assertGreater(sum(not is_white(shown.pixel(x, y))
                                       for y in range(cell.height) for x in range(cell.width)),
                                   cell.width * cell.height // 10, "the cell is blank")
                diffs = {n: shown.mean_difference(self.picture(n, cell)) for n in names}
                self.assertEqual(min(diffs, key=diffs.get), picture, diffs)
                self.assertLess(diffs[picture], 12, diffs)

    # -- clicks

    def test_click_on_white_space_does_nothing(self):
        self.wait_centred()
        before_rect = world.outer_rect(self.wid)
        before = self.client_shot("before-clicks")
        for x, y in WHITE_SPACE:
            world.click(self.wid, x, y)
        world.park_pointer()
        time.sleep(1.0)
        self.assert_running("after the clicks on white space")
        self.assertEqual(world.mapped_windows(), [self.wid])
        self.assertEqual(world.outer_rect(self.wid), before_rect)
        self.assertEqual(self.client_shot("after-clicks").data, before.data)

    def assert_quits_cleanly(self, way_out):
        self.wait_centred()
        way_out()
        self.assertEqual(self.app.wait(3), 0, self.app.tail())
        self.assertEqual(world.find_windows("^Kelvo Player$"), [])

    def test_power_button_ends_the_program_with_status_0(self):
        self.assert_quits_cleanly(lambda: world.click_centre(self.wid, *POWER))

    def test_closing_from_the_frame_ends_the_program_with_status_0(self):
        self.assert_quits_cleanly(lambda: world.close_window(self.wid))


if __name__ == "__main__":
    unittest.main()
