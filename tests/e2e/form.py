"""The player's window as the end-to-end tests see it at 96 dpi: where each
control is, which page each button opens, and a test case base that starts a
player and clicks and looks at it.

Rectangles are (left, top, width, height) in client twips, as the program's own
layout table has them; 15 twips make a pixel at 96 dpi.
"""

import contextlib
import sys
import time
import unittest

import world

TWIPS_PER_PX = 15
SCREEN = (1280, 1024)
PICTURES = world.REPO / "assets" / "pictures"

# The stop button (Image10) is shown in the play button's cell while the
# stream plays, so both are clicked at the same place.
PLAY_CELL = (120, 6720, 1005, 1005)
POWER = (4080, 120, 1005, 1005)     # Image4
CARD = (5400, 1050, 10125, 6000)    # Image11, the contact card
CARD_WINDOW_WIDTH = 15615           # outer, frame included
PANE_LEFT, PANE_TOP, PANE_HEIGHT = 5400, 120, 7575   # WebBrowser1; its width is the page's

# The picture buttons the listener clicks, by control name.
BUTTONS = {
    "Image1": (120, 120, 1005, 1005),     # social page
    "Image2": (1440, 120, 1005, 1005),    # contact card
    "Image3": (2760, 120, 1005, 1005),    # contact card (phone)
    "Image4": POWER,
    "Image5": (120, 1440, 4995, 4995),    # the logo: live request page
    "Image6": (4080, 6720, 1005, 1005),   # podcasts
    "Image7": (2760, 6720, 1005, 1005),   # song requests
    "Image8": (1440, 6720, 1005, 1005),   # music videos
    "Image9": PLAY_CELL,                  # play, and stop (Image10) once playing
}
CONTACT_BUTTONS = ("Image2", "Image3")
# A break in a tone: a 10 ms block below this level. How far past its usual
# place a tone's second may be looked for.
BREAK_BLOCK = 0.010
BREAK_DBFS = -50
TONE_SEARCH = 3.0

# Each page button: the page it opens (world.PAGES), the web view's width and
# the window's outer width, twips.
PAGE_ROWS = [
    ("Image1", "facebook", 11600, 17280),
    ("Image5", "live", 4850, 10630),
    ("Image6", "podcast", 11500, 17280),
    ("Image7", "kelvoxte", 11500, 17280),
    ("Image8", "airplay", 11500, 17280),
]
PAGE_OF = {button: (key, pane, window) for button, key, pane, window in PAGE_ROWS}

# Volume 50 on the cubic scale: 0.5 ** 3 = 0.125 linear, against the decoded stream.
VOLUME_50_DB = -18.06
LEVEL_TOLERANCE_DB = 1.5

# GTK's double-click time, which the test desktop keeps: a press sooner than
# this after one at the same spot is the second of a double click, and runs nothing.
DOUBLE_CLICK_TIME = 0.400
# A double click's second press comes this long after its first.
DOUBLE_CLICK_DELAY_MS = 100

SETTLE_TIMEOUT = 10    # the window reaching its new size and place
PAGE_TIMEOUT = 20      # the web engine's cold start included


def px(twips):
    return twips / TWIPS_PER_PX


def px_rect(left, top, width, height):
    return world.Rect(round(px(left)), round(px(top)), round(px(width)), round(px(height)))


def is_white(rgb):
    return min(rgb) >= 250


def pane_rect(pane_width):
    """The web view (WebBrowser1) showing a page of that width, client pixels."""
    return px_rect(PANE_LEFT, PANE_TOP, pane_width, PANE_HEIGHT)


def off_colour(img, points, colour):
    """The points of img whose pixel is not colour, with what they show."""
    return [(p, img.pixel(*p)) for p in points if not world.close_to(img.pixel(*p), colour)]


def grid(r, n=5, inset=4):
    """n x n points spread over r, inset from its edges."""
    xs = [r.x + inset + (r.width - 2 * inset - 1) * i // (n - 1) for i in range(n)]
    ys = [r.y + inset + (r.height - 2 * inset - 1) * j // (n - 1) for j in range(n)]
    return [(x, y) for y in ys for x in xs]


def covers(img, r):
    """Whether a client shot reaches over r (client pixels)."""
    return img.width >= r.right and img.height >= r.bottom


def wait_shot(wid, name, accept, timeout, covering=None, interval=0.2):
    """Client shots of the window until accept(shot) holds; returns the last shot either way,
    so the caller's assertion reports what was there.

    A shot taken before the window is on view, or before its client area reaches over
    `covering` (a client rectangle: the window may not have widened yet), is "not yet":
    accept never sees it, and it is returned only when nothing better came (None when
    no shot could be taken at all)."""
    last = None

    def shot():
        nonlocal last
        try:
            img = world.client_shot(wid, name)
        except world.WorldError:   # the window is not (or no longer) there
            return None
        if covering is None or covers(img, covering):
            last = img
            return img
        last = last or img
        return None
    poll(shot, lambda img: img is not None and accept(img), timeout, interval)
    return last


def poll(fn, accept, timeout, interval=0.2):
    """Calls fn until accept(value) or the timeout; returns the last value either way,
    so the caller's assertion reports what was there."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if accept(value) or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class PlayerCase(unittest.TestCase):
    """A fresh player per case, the pointer parked; clicking and looking at it."""

    pictures: dict = {}    # (file, width, height) -> Image, shared by all cases

    def setUp(self):
        self.app = None
        self.addCleanup(self.stop_player)
        self.start_player()

    def start_player(self, env=None):
        """A new player in place of the case's last one (env: what to change in its environment)."""
        self.stop_player()
        self.app = world.Player(env=env)
        self.last_click = None    # (button, time.monotonic() once clicked)
        self.wid = world.find_window("^Kelvo Player$", timeout=20)
        world.park_pointer()
        self.wait_settled()

    def stop_player(self):
        if self.app is None:
            return
        app, self.app = self.app, None
        if app.returncode() not in (None, 0):
            print(f"\nplayer output:\n{app.tail()}", file=sys.stderr)
        app.stop()

    def assert_running(self, step=""):
        self.assertTrue(self.app.running(), f"{step}: the player ended: {self.app.tail()}")

    # -- acting

    def click(self, button):
        """Clicks a button by control name; returns the wall-clock time of the click.

        Clicking the button clicked last waits first until the two clicks are
        twice the double-click time apart, so they never make a double click."""
        if self.last_click and self.last_click[0] == button:
            time.sleep(max(0.0, self.last_click[1] + 2 * DOUBLE_CLICK_TIME - time.monotonic()))
        t = time.time()
        world.click_centre(self.wid, *BUTTONS[button])
        self.last_click = (button, time.monotonic())
        world.park_pointer()
        return t

    def double_click(self, button):
        """Double-clicks a button by control name, the pointer still between the clicks;
        returns the wall-clock time before it."""
        left, top, width, height = BUTTONS[button]
        x, y = round(px(left + width / 2)), round(px(top + height / 2))
        t = time.time()
        world.run(["xdotool", "mousemove", "--window", str(self.wid), str(x), str(y),
                   "click", "--repeat", "2", "--delay", str(DOUBLE_CLICK_DELAY_MS), "1"])
        self.last_click = (button, time.monotonic())
        world.park_pointer()
        return t

    def wait_settled(self):
        return world.wait_settled(self.wid, SETTLE_TIMEOUT)

    # -- looking

    def client_shot(self, name):
        return world.client_shot(self.wid, name)

    def wait_shot(self, name, accept, timeout, covering=None, interval=0.2):
        """wait_shot on the case's window; fails the case when the window never came to
        reach over `covering`, else returns the last shot for the caller's assertion."""
        img = wait_shot(self.wid, name, accept, timeout, covering, interval)
        self.assertIsNotNone(img, f"{name}: no shot of the window could be taken")
        if covering is not None:
            self.assertTrue(covers(img, covering),
                            f"{name}: the window is {img.width}x{img.height}, short of {covering} ({img.path})")
        return img

    def picture(self, name, rect):
        """A picture of assets/pictures stretched to rect's size."""
        key = (name, rect.width, rect.height)
        if key not in self.pictures:
            self.pictures[key] = world.load_image(PICTURES / name, rect.width, rect.height)
        return self.pictures[key]

    def cell_shows(self, img):
        """"play.jpg" or "stop.jpg", whichever the play cell of img is closer to
        (None when it is close to neither)."""
        cell = px_rect(*PLAY_CELL)
        diffs = {n: img.crop(cell).mean_difference(self.picture(n, cell)) for n in ("play.jpg", "stop.jpg")}
        best = min(diffs, key=diffs.get)
        return best if diffs[best] < 12 else None

    def assert_cell_shows(self, expected, step=""):
        """The play cell comes to show expected ("play.jpg" or "stop.jpg") within 5 s."""
        img = self.wait_shot("cell", lambda im: self.cell_shows(im) == expected, 5, covering=px_rect(*PLAY_CELL))
        self.assertEqual(self.cell_shows(img), expected, f"{step}: the play cell ({img.path})")

    @staticmethod
    def pane_off_colour(img, colour, pane_width):
        """Points of the pane (as far as the client area shows it) that are not colour."""
        pane = pane_rect(pane_width)
        shown = world.Rect(pane.x, pane.y, min(pane.width, img.width - pane.x - 2), pane.height)
        if shown.width < 20:
            return [("the pane is out of view", img.width)]
        return off_colour(img, grid(shown), colour)

    def wait_card_shown(self, name, timeout):
        """Waits for the contact card in its place; returns the last client shot."""
        return self.wait_shot(name, lambda im: self.card_difference(im) < 12, timeout, covering=px_rect(*CARD))

    def wait_pane_shows(self, colour, pane_width, name, timeout):
        """Waits for the pane to be filled with colour; returns the last client shot."""
        return self.wait_shot(name, lambda im: not self.pane_off_colour(im, colour, pane_width), timeout,
                              covering=pane_rect(pane_width), interval=0.3)

    def card_difference(self, img):
        card = px_rect(*CARD)
        return img.crop(card).mean_difference(self.picture("card.jpg", card))


class PageServerCase(PlayerCase):
    """PlayerCase with one page server for the whole class, as the class's
    page_server_args ask for it."""

    page_server_args: dict = {}

    @classmethod
    def setUpClass(cls):
        stack = contextlib.ExitStack()
        cls.addClassCleanup(stack.close)
        cls.pages = stack.enter_context(world.page_server(**cls.page_server_args))


class SoundCase(PlayerCase):
    """A PlayerCase whose class shares one X screen and PulseAudio (cls.snd);
    cls.world_stack takes whatever else the class's cases share."""

    @classmethod
    def setUpClass(cls):
        cls.world_stack = contextlib.ExitStack()
        cls.addClassCleanup(cls.world_stack.close)
        cls.world_stack.enter_context(world.desktop(*SCREEN, dpi=96))
        cls.snd = cls.world_stack.enter_context(world.pulse())

    @staticmethod
    def unbroken_second(rec, t0: float, last: float) -> "tuple[float, float]":
        """The first second from t0 on with no break in the sound, starting no later
        than last (then the second from there, breaks and all)."""
        while True:
            t1 = t0 + 1.0
            rec.wait_recorded(t1)
            audio = rec.since(t0)
            quiet = [t for t in (t0 + i * BREAK_BLOCK for i in range(round(1.0 / BREAK_BLOCK)))
                     if audio.rms_dbfs(t, t + BREAK_BLOCK) < BREAK_DBFS]
            if not quiet or t0 >= last:
                return t0, t1
            t0 = min(quiet[-1] + BREAK_BLOCK, last)

    def assert_tone_at_volume_50(self, rec, freq, decoded_rms_dbfs, start, step=""):
        """From the sound's start, the sink carries a clean tone of freq at volume 50's
        level against what a decoder delivers of the stream (decoded_rms_dbfs).

        On a loaded machine a play may pause for a moment soon after its start, its
        cushion run dry (a break, never a skip): the tone is judged over the first
        second without a break from half a second after the start, looked for up
        to TONE_SEARCH seconds on."""
        t0, t1 = self.unbroken_second(rec, start + 0.5, start + 0.5 + TONE_SEARCH)
        audio = rec.since(t0)
        self.assertTrue(audio.is_tone(freq, t0, t1),
                        f"{step}: not a clean {freq:g} Hz tone {t0 - start:.2f}-{t1 - start:.2f} s after the"
                        f" start: {audio.dominant_frequency(t0, t1):.1f} Hz at {audio.rms_dbfs(t0, t1):.1f} dBFS")
        gain = audio.tone_rms_dbfs(freq, t0, t1) - decoded_rms_dbfs
        self.assertAlmostEqual(gain, VOLUME_50_DB, delta=LEVEL_TOLERANCE_DB,
                               msg=f"{step}: the tone is {gain:+.1f} dB against the decoded stream, "
                                   f"volume 50 gives {VOLUME_50_DB} dB (0 dB: the volume was not applied)")
