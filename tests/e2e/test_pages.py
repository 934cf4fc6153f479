"""The station's pages and the contact card in the right pane: what each button
opens, how the window is sized and centred for it, pages that misbehave, an
untrusted certificate, and the stream playing on through all of it (WebKit
mapped only from the first page on).

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest -v tests/e2e/test_pages.py

One X screen, PulseAudio and Icecast serve the whole file; each class runs its
own page server (the good one, one with a hostile page set, one with a rogue
certificate), and each case starts its own player.
"""

import contextlib
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import (  # noqa: E402
    CARD, CARD_WINDOW_WIDTH, PAGE_OF, PAGE_ROWS, PAGE_TIMEOUT, SCREEN, SETTLE_TIMEOUT, PageServerCase, grid, is_white,
    covers, off_colour, pane_rect, poll, px, px_rect)


# --------------------------------------------------------------------------
# the world shared by the whole file


def setUpModule():
    stack = contextlib.ExitStack()
    unittest.addModuleCleanup(stack.close)
    global SND, RADIO
    stack.enter_context(world.desktop(*SCREEN, dpi=96))
    SND = stack.enter_context(world.pulse())
    RADIO = stack.enter_context(world.stream_server())


@world.needs_page_sandbox
class PagesCase(PageServerCase):
    """A fresh player per case against the class's page server."""

    # -- looking

    def wait_pane_shows(self, colour, pane_width, name, timeout=PAGE_TIMEOUT):
        return super().wait_pane_shows(colour, pane_width, name, timeout)

    def assert_pane_shows(self, img, colour, pane_width, msg=""):
        pane = pane_rect(pane_width)
        self.assertTrue(covers(img, pane), f"{msg}: the window is narrower than the pane ({img.path})")
        self.assertEqual(self.pane_off_colour(img, colour, pane_width), [],
                         f"{msg}: the pane does not show {colour} ({img.path})")
        # The pane ends at its width: white beyond it, where the client goes on.
        right = pane.right
        inside = [(right - 3, y) for y in (pane.y + 10, pane.bottom - 10)]
        outside = [(x, y) for x in (right + 3, img.width - 3) if right + 3 < img.width - 1
                   for y in (pane.y + 10, pane.bottom - 10)]
        self.assertEqual(off_colour(img, inside, colour), [], f"{msg}: pane narrower")
        self.assertEqual([p for p in outside if not is_white(img.pixel(*p))], [],
                         f"{msg}: pane wider than {pane.width} px ({img.path})")

    def wait_outer_width(self, width_twips, timeout=SETTLE_TIMEOUT):
        want = px(width_twips)
        poll(lambda: world.outer_rect(self.wid).width,
             lambda w: abs(w - want) <= 1, timeout)
        return self.wait_settled()

    def assert_outer_width_and_centred(self, outer, width_twips, msg=""):
        self.assertAlmostEqual(outer.width, px(width_twips), delta=1,
                               msg=f"{msg}: outer width {outer}")
        self.assertAlmostEqual(outer.x, (SCREEN[0] - outer.width) / 2, delta=1,
                               msg=f"{msg}: not centred across {outer}")
        self.assertAlmostEqual(outer.y, (SCREEN[1] - outer.height) / 2, delta=1,
                               msg=f"{msg}: not centred down {outer}")

    def open_page(self, button, msg=""):
        """Clicks a page button and checks the window and the pane; returns the click
        time and the last client shot."""
        key, pane_width, window_width = PAGE_OF[button]
        page = world.PAGES[key]
        t = self.click(button)
        outer = self.wait_outer_width(window_width)
        self.assert_outer_width_and_centred(outer, window_width, f"{msg} {button}")
        img = self.wait_pane_shows(page.colour, pane_width, f"{button}-{key}")
        self.assert_pane_shows(img, page.colour, pane_width, f"{msg} {button}")
        return t, img

    def requests_since(self, t, host=None):
        return [r for r in self.pages.requests()
                if r.time >= t and (host is None or r.host == host)]


# --------------------------------------------------------------------------
# pages, card and window


class PagesTest(PagesCase):
    def test_each_page_button_opens_its_page_in_a_centred_window_of_its_width(self):
        for i, (button, key, *_) in enumerate(PAGE_ROWS):
            with self.subTest(button=button, page=key):
                if i:   # each row from a fresh, narrow window
                    self.start_player()
                page = world.PAGES[key]
                t, _ = self.open_page(button)
                seen = [(r.scheme, r.host, r.path, r.status) for r in self.requests_since(t)
                        if not r.path.startswith("/favicon")]
                self.assertEqual(seen, [(page.scheme, page.host, page.path, 200)])
                self.assertEqual(world.mapped_windows(), [self.wid])

    def test_narrow_and_wide_pages_in_turn_resize_and_recentre(self):
        # The live form's window is narrower than the others: both ways.
        for step, button in enumerate(["Image5", "Image6", "Image5", "Image8"]):
            with self.subTest(step=step, button=button):
                self.open_page(button, f"step {step}")

    def test_contact_buttons_show_the_card_in_place_of_the_page(self):
        # (contact button, page opened before it or None, page button after it)
        rows = [("Image2", "Image7", "Image5"), ("Image3", None, "Image6"),
                ("Image3", "Image1", "Image1")]
        card = px_rect(*CARD)
        for i, (contact, before, after) in enumerate(rows):
            with self.subTest(contact=contact, before=before, after=after):
                if i:
                    self.start_player()
                if before:
                    self.open_page(before)
                t = self.click(contact)
                outer = self.wait_outer_width(CARD_WINDOW_WIDTH)
                self.assert_outer_width_and_centred(outer, CARD_WINDOW_WIDTH, contact)
                img = self.wait_card_shown(f"card-{contact}", SETTLE_TIMEOUT)
                self.assertLess(self.card_difference(img), 12, f"the card is not shown ({img.path})")
                # The page pane is gone: white above and below the card where it was.
                pane = pane_rect(PAGE_OF[before][1] if before else 11500)
                strips = [world.Rect(pane.x, pane.y, card.right - pane.x, card.y - pane.y - 2),
                          world.Rect(pane.x, card.bottom + 2, card.right - pane.x,
                                     min(pane.bottom, img.height) - card.bottom - 2)]
                for strip in strips:
                    stray = [p for p in grid(strip, n=8, inset=1) if not is_white(img.pixel(*p))]
                    self.assertEqual(stray, [], f"the pane still shows beside the card ({img.path})")
                self.assertEqual(self.requests_since(t), [], "the card loaded a page")

                # Clicking the card does nothing.
                for x, y in ((CARD[0] + 1500, CARD[1] + 1500), (CARD[0] + CARD[2] / 2,
                                                               CARD[1] + CARD[3] / 2)):
                    world.click(self.wid, x, y)
                world.park_pointer()
                time.sleep(0.5)   # nothing to wait for: nothing must happen
                self.assertEqual(world.outer_rect(self.wid), outer)
                self.assertEqual(self.client_shot("card-clicked").data, img.data,
                                 "a click on the card changed the window")
                self.assertEqual(self.requests_since(t), [])

                # A page button brings the pane back in the card's place.
                self.open_page(after, "after the card")
                img = self.client_shot("after-card")
                self.assertGreater(self.card_difference(img), 40, f"the card still shows ({img.path})")
                self.assert_running(f"after the card, {contact}")

    def test_window_moved_by_hand_returns_to_the_centre_on_the_next_click(self):
        for button in ("Image6", "Image5", "Image2"):
            with self.subTest(button=button):
                width = PAGE_OF[button][2] if button in PAGE_OF else CARD_WINDOW_WIDTH
                self.click(button)
                self.wait_outer_width(width)
                world.run(["xdotool", "windowmove", "--sync", str(self.wid), "10", "30"])
                moved = self.wait_settled()
                self.assertGreater(abs(moved.x - (SCREEN[0] - moved.width) / 2), 20,
                                   f"the move did not happen: {moved}")
                self.click(button)
                poll(lambda: world.outer_rect(self.wid),
                     lambda r: abs(r.x - (SCREEN[0] - r.width) / 2) <= 1, SETTLE_TIMEOUT)
                outer = self.wait_settled()
                self.assert_outer_width_and_centred(outer, width, f"{button} after the move")


# --------------------------------------------------------------------------
# a page that asks for everything


HOSTILE_COLOUR = (0x10, 0x80, 0x90)
POPUP_COLOUR = (0xD0, 0x60, 0x20)
REPORT_PATH = "/kelvo-report"
DOWNLOAD_NAME = "kelvo-download.bin"

# Painted only once every question has been answered, then reported to the
# server; a click on it opens another page in a new window.
HOSTILE_PAGE = f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>hostile</title>
<style>html,body{{margin:0;padding:0;width:100%;height:100%;overflow:hidden;background:#fff}}</style>
</head><body>
<script>
function done(result) {{
  const q = new URLSearchParams(result).toString();
  fetch("{REPORT_PATH}?" + q).finally(() => {{
    document.body.style.background = "rgb({','.join(map(str, HOSTILE_COLOUR))})";
  }});
}}
window.addEventListener("load", () => {{
  const result = {{}};
  alert("alert from the page");
  result.confirm = String(confirm("confirm from the page"));
  result.prompt = String(prompt("prompt from the page", "default"));
  const a = document.createElement("a");
  a.href = "/{DOWNLOAD_NAME}";
  a.download = "{DOWNLOAD_NAME}";
  document.body.appendChild(a);
  a.click();
  navigator.geolocation.getCurrentPosition(
    () => {{ result.geo = "position"; done(result); }},
    (e) => {{ result.geo = "error" + e.code; done(result); }},
    {{timeout: 5000}});
}});
document.addEventListener("click", () => {{ window.open("/popup.html", "_blank"); }});
</script>
</body></html>
"""

POPUP_PAGE = (
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>popup</title>"
    "<style>html,body{margin:0;padding:0;width:100%;height:100%;overflow:hidden;"
    f"background:rgb({','.join(map(str, POPUP_COLOUR))})}}</style></head><body></body></html>\n")

SOCIAL = world.PAGES["facebook"]


class SilentPagesTest(PagesCase):
    # The social page is https, where geolocation is offered at all.
    page_server_args = {"files": {
        (SOCIAL.host, SOCIAL.path): HOSTILE_PAGE,
        (SOCIAL.host, "/popup.html"): POPUP_PAGE,
        (SOCIAL.host, "/" + DOWNLOAD_NAME): b"\x00\x01kelvo" * 4096,
    }}

    def downloaded_files(self):
        return [p for p in world.world_dir().rglob("*") if DOWNLOAD_NAME.split(".")[0] in p.name
                and "nginx" not in p.parts]

    def test_dialogs_permissions_downloads_and_new_windows_stay_unseen(self):
        t = self.click("Image1")
        pane_width = PAGE_OF["Image1"][1]
        img = self.wait_pane_shows(HOSTILE_COLOUR, pane_width, "hostile")
        self.assert_running("hostile page")
        # Only the player's window, with the page whole in its pane (a dialog
        # drawn over the view would show in the grid).
        self.assertEqual(world.managed_windows(), [self.wid])
        self.assert_pane_shows(img, HOSTILE_COLOUR, pane_width, "hostile page")

        # The page ran to its end: confirm and prompt cancelled, location refused.
        reports = [r.path for r in self.requests_since(t, SOCIAL.host)
                   if r.path.startswith(REPORT_PATH)]
        self.assertEqual(reports, [f"{REPORT_PATH}?confirm=false&prompt=null&geo=error1"])
        # The download was cancelled: nothing saved anywhere in the world's home.
        self.assertEqual(self.downloaded_files(), [])

        # A new window opens in the pane instead.
        pane = pane_rect(pane_width)
        world.click_px(self.wid, pane.x + pane.width // 2, pane.y + pane.height // 2)
        world.park_pointer()
        img = self.wait_pane_shows(POPUP_COLOUR, pane_width, "popup")
        self.assert_pane_shows(img, POPUP_COLOUR, pane_width, "window.open")
        self.assertIn("/popup.html", self.pages.requested_paths(SOCIAL.host))
        self.assertEqual(world.managed_windows(), [self.wid])
        self.assertEqual(self.downloaded_files(), [])
        outer = self.wait_settled()
        self.assert_outer_width_and_centred(outer, PAGE_OF["Image1"][2], "after window.open")


# --------------------------------------------------------------------------
# an untrusted certificate


class RogueCertificateTest(PagesCase):
    page_server_args = {"ca": {SOCIAL.host: "rogue"}}

    def assert_refused(self, t, step):
        pane_width = PAGE_OF["Image1"][1]
        pane = pane_rect(pane_width)

        # The pane comes to say why (dark text on white) instead of showing the page.
        def says_why(img):
            return (not any(world.close_to(c, SOCIAL.colour) for c in img.colours(pane))
                    and any(max(img.pixel(x, y)) < 100 for y in range(pane.y, pane.y + 120, 2)
                            for x in range(pane.x, pane.x + 400, 2)))
        img = self.wait_shot(f"rogue-{step}", says_why, PAGE_TIMEOUT, covering=pane)
        self.assertTrue(says_why(img), f"{step}: the pane shows no refusal ({img.path})")
        self.assertEqual(self.requests_since(t, SOCIAL.host), [], step)
        outer = self.wait_settled()
        self.assert_outer_width_and_centred(outer, PAGE_OF["Image1"][2], step)

    def test_page_with_a_rogue_certificate_is_not_loaded(self):
        log = self.pages.dir / "logs" / "error.log"
        log_before = len(log.read_text(errors="replace"))
        self.assert_refused(self.click("Image1"), "first")
        # The player did try: its TLS handshakes reached nginx and went no further.
        self.assertRegex(log.read_text(errors="replace")[log_before:],
                         r"(?i)SSL handshak|unknown ca|bad certificate")

        # The program still answers, and the certificate stays refused.
        self.assert_running("after the refused page")
        self.open_page("Image6", "after the refused page")
        self.assert_refused(self.click("Image1"), "again")


# --------------------------------------------------------------------------
# the stream plays on


class StreamPlaysOnTest(PagesCase):
    def setUp(self):
        world.wait_until(lambda: RADIO.listeners() == 0, 10, "the last listener to go")
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        self.rec = stack.enter_context(world.recorder(SND))
        super().setUp()

    def listener_departures(self):
        """Icecast logs a listener of the mount when it leaves."""
        return sum(f'"GET {RADIO.mount} ' in line for line in RADIO.access_log().splitlines())

    def test_webkit_is_mapped_only_once_a_page_is_opened(self):
        t_play = self.click("Image9")
        self.rec.wait_audible(t_play, 15, "the tone on the sink")
        self.assertEqual(self.app.webkit_libraries(), set(), "WebKit mapped by a player that only plays")
        self.open_page("Image6")
        self.assertEqual(self.app.webkit_libraries(),
                         {"libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so"})
        # The web view module beside the binary: the build tree's own.
        self.assertIn(world.player_binary().resolve().parent / "kelvo-web-view.so", self.app.mapped_files())

    def test_pages_and_card_leave_the_tone_playing(self):
        t_play = self.click("Image9")
        start = self.rec.wait_audible(t_play, 15, "the tone on the sink")
        steady = start + 0.5
        self.rec.wait_recorded(steady + 1.0)
        departures = self.listener_departures()
        for button in ("Image1", "Image2", "Image5", "Image6", "Image3", "Image7", "Image8"):
            if button in PAGE_OF:
                self.open_page(button, "while playing")
            else:
                self.click(button)
                self.wait_outer_width(CARD_WINDOW_WIDTH)
        end = time.time() + 0.5
        self.rec.wait_recorded(end)
        # One connection throughout: no listener left, and the player is still on.
        self.assertEqual(self.listener_departures(), departures, "the player's connection ended")
        self.assertEqual(RADIO.listeners(), 1, "the player is not listening")
        audio = self.rec.audio()

        # From shortly after the tone began to after the last click, the tone
        # with no gap. A dropout of a few blocks can come from a loaded machine
        # starving the sound server; stopping, pausing or reopening the stream
        # silences it for far longer.
        block = audio.rate // 100   # 10 ms
        loud = audio.audible_blocks(threshold_dbfs=-40, block=0.01)
        first, last = audio.index(steady) // block, audio.index(end) // block
        gaps, run = [], None   # (offset from steady in s, length in blocks)
        for i in range(first, last):
            if not loud[i]:
                if run is None:
                    run = [round(audio.start_time + i * 0.01 - steady, 2), 0]
                    gaps.append(run)
                run[1] += 1
            else:
                run = None
        self.assertEqual([g for g in gaps if g[1] >= 10], [],
                         f"silence after the tone started, as [start s, 10 ms blocks]: {gaps}")
        t = steady
        while t + 0.5 <= end:
            if all(loud[audio.index(t) // block:audio.index(t + 0.5) // block]):
                self.assertTrue(audio.is_tone(440, t, t + 0.5),
                                f"no clean 440 Hz tone at {t - steady:+.1f}s "
                                f"({audio.dominant_frequency(t, t + 0.5):.1f} Hz)")
            t += 0.5

if __name__ == "__main__":
    unittest.main()
