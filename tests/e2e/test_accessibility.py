"""The player as a screen reader and a keyboard user meet it: the controls on the
accessibility bus with their roles and names, their actions run through AT-SPI
as clicks are, the contact card read out, and a page opened with the keyboard
alone.

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest -v tests/e2e/test_accessibility.py

One X screen, PulseAudio, the accessibility bus, Icecast and the page server
serve every case; each case starts its own player and finds it on the bus.
"""

import sys
import time
import unittest
import warnings
from pathlib import Path

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import CARD_WINDOW_WIDTH, PAGE_OF, SCREEN, SETTLE_TIMEOUT, SoundCase, poll, px  # noqa: E402

# What a screen reader says of each button, by control name.
BUTTON_NAMES = {
    "Image1": "Pagina Facebook Ufficiale di Radio Kelvo",
    "Image2": "I Contatti di Radio Kelvo",
    "Image3": "I Contatti di Radio Kelvo",
    "Image4": "Chiudi Kelvo Player",
    "Image5": "Richiedi una canzone in diretta a Radio Kelvo",
    "Image6": "Riascolta le puntate di Ombrivo",
    "Image7": "Richiedi la tua canzone preferita su Radio Kelvo",
    "Image8": "Guarda i video musicali della settimana di Radio Kelvo",
    "Image9": "Ascolta in diretta Radio Kelvo",
    "Image10": "Ferma la diretta di Radio Kelvo",
}
PLAY, STOP, CONTACTS, PODCAST = (BUTTON_NAMES[c] for c in ("Image9", "Image10", "Image2", "Image6"))
CARD_NAME = "Scheda dei contatti di Radio Kelvo"
# The card's picture (assets/src/card.svg), heading first.
CARD_TEXT = ["Contatti Radio Kelvo", "redazione@radiokelvo.it", "+39 000 555 0142", "+39 000 555 0168",
             "Radio Kelvo", "radiokelvo.live"]

# Tab from nowhere: the top row, the logo, then the bottom row from the play cell.
TABS_TO_PLAY_CELL = 6
TABS_TO_PODCAST = 9

TONE_HZ = 440
SOUND_TIMEOUT = 10
BUS_TIMEOUT = 20     # the player's bridge registering with the bus at start-up


def descendants(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child
            yield from descendants(child)


def action_name(accessible, index=0):
    # Atspi 2.46 marks get_action_name deprecated for a get_name that its
    # introspection data cannot offer beside the accessible's own.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return Atspi.Action.get_action_name(accessible, index)


def has_state(accessible, state):
    accessible.clear_cache()
    return accessible.get_state_set().contains(state)


class AccessibilityTest(SoundCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.world_stack.enter_context(world.accessibility_bus())
        cls.radio = cls.world_stack.enter_context(world.stream_server())
        cls.pages = cls.world_stack.enter_context(world.page_server())
        Atspi.init()

    def setUp(self):
        super().setUp()
        self.frame = world.wait_until(self.find_frame, BUS_TIMEOUT, "the player's window on the accessibility bus")

    def find_frame(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            application = desktop.get_child_at_index(i)
            if application is not None and application.get_process_id() == self.app.pid:
                return next((w for w in descendants(application) if w.get_role() == Atspi.Role.FRAME), None)
        return None

    def controls(self, role):
        """(name, accessible) of each control of role in the window, in tree order."""
        return [(a.get_name(), a) for a in descendants(self.frame) if a.get_role() == role]

    def button(self, name):
        return next(a for n, a in self.controls(Atspi.Role.PUSH_BUTTON) if n == name)

    def card(self):
        return next(a for _, a in self.controls(Atspi.Role.IMAGE))

    def showing(self, role=Atspi.Role.PUSH_BUTTON):
        return sorted(n for n, a in self.controls(role) if has_state(a, Atspi.StateType.SHOWING))

    def focused(self):
        return [n for n, a in self.controls(Atspi.Role.PUSH_BUTTON) if has_state(a, Atspi.StateType.FOCUSED)]

    def invoke(self, name):
        """Runs a button's one action, as a screen reader does; returns the time before it."""
        button = self.button(name)
        self.assertEqual(action_name(button), "click", name)
        t = time.time()
        self.assertTrue(Atspi.Action.do_action(button, 0), name)
        return t

    def wait_outer_width_centred(self, width_twips, step):
        want = px(width_twips)
        poll(lambda: world.outer_rect(self.wid).width, lambda w: abs(w - want) <= 1, SETTLE_TIMEOUT)
        outer = self.wait_settled()
        self.assertAlmostEqual(outer.width, want, delta=1, msg=f"{step}: outer width {outer}")
        self.assertAlmostEqual(outer.x, (SCREEN[0] - outer.width) / 2, delta=1, msg=f"{step}: not centred {outer}")
        self.assertAlmostEqual(outer.y, (SCREEN[1] - outer.height) / 2, delta=1, msg=f"{step}: not centred {outer}")

    # -- the cases

    def test_the_tree_names_every_button_and_reads_out_the_card(self):
        self.assertEqual(self.frame.get_name(), "Kelvo Player")
        buttons = self.controls(Atspi.Role.PUSH_BUTTON)
        self.assertEqual(sorted(n for n, _ in buttons), sorted(BUTTON_NAMES.values()))
        for name, accessible in buttons:
            self.assertEqual((Atspi.Action.get_n_actions(accessible), action_name(accessible)),
                             (1, "click"), name)
        # The stop button waits hidden until the stream plays.
        self.assertEqual(self.showing(), sorted(n for c, n in BUTTON_NAMES.items() if c != "Image10"))
        self.assertFalse(has_state(self.button(STOP), Atspi.StateType.VISIBLE))

        card = self.card()
        self.assertEqual(card.get_name(), CARD_NAME)
        description = card.get_description()
        at = 0
        for part in CARD_TEXT:
            at = description.find(part, at)
            self.assertNotEqual(at, -1, f"{part!r} missing or out of order in {description!r}")
            at += len(part)
        self.assertFalse(has_state(card, Atspi.StateType.SHOWING), "the card beyond the narrow window")

        self.invoke(CONTACTS)
        self.wait_outer_width_centred(CARD_WINDOW_WIDTH, "contact card")
        self.assertTrue(poll(lambda: has_state(card, Atspi.StateType.SHOWING), bool, SETTLE_TIMEOUT),
                        "the card is not showing once the window shows it")
        self.wait_card_shown("card", SETTLE_TIMEOUT)

    def test_the_play_action_sounds_and_puts_the_stop_button_in_its_place(self):
        with world.recorder(self.snd) as rec:
            t = self.invoke(PLAY)
            world.wait_until(lambda: self.radio.listeners() == 1, 10, "the player to connect")
            start = rec.wait_audible(t, SOUND_TIMEOUT, "the tone")
            self.assert_tone_at_volume_50(rec, TONE_HZ, self.radio.decoded_rms_dbfs, start, "play")
        showing = poll(self.showing, lambda s: STOP in s and PLAY not in s, SETTLE_TIMEOUT)
        self.assertIn(STOP, showing)
        self.assertNotIn(PLAY, showing)
        self.assert_cell_shows("stop.jpg", "play")

        self.invoke(STOP)
        world.wait_until(lambda: self.radio.listeners() == 0, 5, "the server to see the player go")
        self.assert_cell_shows("play.jpg", "stop")
        self.assert_running("stop")

    def test_a_click_leaves_the_focus_where_it_was(self):
        social = BUTTON_NAMES["Image1"]
        self.click("Image3")
        self.wait_card_shown("card by the mouse", SETTLE_TIMEOUT)
        self.assertEqual(self.focused(), [], "a click gave the focus")
        world.key(self.wid, "Tab")
        self.assertEqual(poll(self.focused, lambda f: f == [social], 5), [social])
        self.click("Image2")
        self.wait_settled()
        self.assertEqual(self.focused(), [social], "a click on another button moved the focus")

    def test_enter_plays_and_stops_and_the_focus_stays_in_the_play_cell(self):
        world.key(self.wid, *["Tab"] * TABS_TO_PLAY_CELL)
        self.assertEqual(poll(self.focused, lambda f: f == [PLAY], 5), [PLAY])
        world.key(self.wid, "Return")
        world.wait_until(lambda: self.radio.listeners() == 1, 10, "the player to connect")
        self.assertEqual(poll(self.focused, lambda f: f == [STOP], 5), [STOP], "the focus goes to the stop button")
        self.assert_cell_shows("stop.jpg", "Enter on play")
        world.key(self.wid, "space")
        world.wait_until(lambda: self.radio.listeners() == 0, 5, "the server to see the player go")
        self.assertEqual(poll(self.focused, lambda f: f == [PLAY], 5), [PLAY], "the focus goes back to play")

    @world.needs_page_sandbox
    def test_the_keyboard_alone_opens_the_podcasts(self):
        self.assertEqual(self.focused(), [], "no button has the focus before the keyboard gives it")
        world.key(self.wid, *["Tab"] * TABS_TO_PODCAST)
        self.assertEqual(poll(self.focused, lambda f: f == [PODCAST], 5), [PODCAST])
        world.key(self.wid, "shift+Tab")
        self.assertEqual(poll(self.focused, lambda f: f != [PODCAST], 5), [BUTTON_NAMES["Image7"]])
        world.key(self.wid, "Tab")
        self.assertEqual(poll(self.focused, lambda f: f == [PODCAST], 5), [PODCAST])

        key, pane_width, window_width = PAGE_OF["Image6"]
        page = world.PAGES[key]
        t = time.time()
        world.key(self.wid, "Return")
        self.wait_outer_width_centred(window_width, "podcasts")
        self.wait_pane_shows(page.colour, pane_width, "podcasts", 20)
        seen = [(r.host, r.path) for r in self.pages.requests() if r.time >= t and not r.path.startswith("/favicon")]
        self.assertEqual(seen, [(page.host, page.path)])

        # On into the page, and back out of it.
        world.key(self.wid, "Tab")
        self.assertEqual(poll(self.focused, lambda f: f == [], 5), [], "Tab from the last button goes into the page")
        world.key(self.wid, "shift+Tab")
        self.assertEqual(poll(self.focused, lambda f: f == [PODCAST], 5), [PODCAST])


if __name__ == "__main__":
    unittest.main()
