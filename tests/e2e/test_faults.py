"""What the listener gets when the network or a server lets the player down: the
stream server down, killed, stalled or answering nonsense, certificates that do
not verify, a web process that dies, a page that takes its time, and a
listener who clicks everything for minutes.

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest -v tests/e2e/test_faults.py

One X screen, PulseAudio and the page server serve the whole file; Icecast is
started and stopped by the cases that want it, and the misbehaving servers
(faults.py) take its address in turn. Each case starts its own player.
"""

import contextlib
import os
import random
import signal
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import faults  # noqa: E402
import world  # noqa: E402
from form import (  # noqa: E402
    BUTTONS, CARD_WINDOW_WIDTH, CONTACT_BUTTONS, PAGE_OF, PAGE_TIMEOUT, SCREEN, SETTLE_TIMEOUT, PlayerCase, pane_rect,
    poll, px)

TONE_HZ = 440
SOUND_TIMEOUT = 10      # a new stream into an idle null sink may take ~2 s to sound
# All the picture buttons but the power button.
RESTLESS_BUTTONS = {name: rect for name, rect in BUTTONS.items() if name != "Image4"}


def setUpModule():
    stack = contextlib.ExitStack()
    unittest.addModuleCleanup(stack.close)
    global SND, PAGES, RADIO
    stack.enter_context(world.desktop(*SCREEN, dpi=96))
    SND = stack.enter_context(world.pulse())
    PAGES = stack.enter_context(world.page_server())
    RADIO = world.StreamServer()
    stack.callback(radio_down)


def radio_up():
    if not RADIO.running():
        RADIO.start()


def radio_down():
    if RADIO.icecast or RADIO.source:
        RADIO.stop()


class FaultCase(PlayerCase):
    """Checks on the play cell, the window's width and the pane."""

    def wait_outer_width(self, width_twips, step=""):
        want = px(width_twips)
        width = poll(lambda: world.outer_rect(self.wid).width, lambda w: abs(w - want) <= 1, SETTLE_TIMEOUT)
        self.assertAlmostEqual(width, want, delta=1, msg=f"{step}: outer width")

    def wait_pane_shows(self, colour, pane_width, step=""):
        img = super().wait_pane_shows(colour, pane_width, f"pane {step}", PAGE_TIMEOUT)
        self.assertEqual(self.pane_off_colour(img, colour, pane_width), [],
                         f"{step}: the pane does not show {colour} ({img.path})")
        return img

    def open_page(self, button, step=""):
        page, pane_width, window_width = PAGE_OF[button]
        t = self.click(button)
        self.wait_outer_width(window_width, step)
        self.wait_pane_shows(world.PAGES[page].colour, pane_width, step)
        return t


# --------------------------------------------------------------------------
# the stream server lets the player down


# Servers that answer the stream's address with something other than a stream.
# (case, what the server answers)
BAD_ANSWERS = [
    ("captive portal page", lambda: faults.answer_http(200, "OK", body=faults.CAPTIVE_PORTAL)),
    ("404", lambda: faults.answer_http(404, "Not Found")),
    ("500", lambda: faults.answer_http(500, "Internal Server Error")),
    ("random bytes as audio/mpeg", lambda: faults.answer_audio(random.Random(9894).randbytes(64 * 1024))),
    ("an MP3 cut in the middle of a frame", lambda: faults.answer_audio(faults.cut_mp3(1.0))),
]
BAD_ANSWER_WATCH = 20.0     # seconds the server counts the player's requests
# The back-off asks at 0, 1, 3, 7 and 15 s; an attempt a second would be 20.
MAX_REQUESTS = 6

# Certificates the player must refuse, each served by a server that would
# otherwise stream the tone: (case, (certificate, key) files).
BAD_CERTIFICATES = [
    ("from an unknown CA", lambda: faults.stream_certificate("rogue")),
    ("expired", faults.expired_certificate),
    ("for another host", faults.other_host_certificate),
]

# Outages the player rides out by itself, no click. (case, tone playing before
# the fault, what answers while it lasts (None: nothing listens), when the
# server is mended (seconds after the fault, or "after two attempts"), the
# longest pause of the back-off still to wait after the mend)
OUTAGES = [
    ("down when play is clicked, up 10 s later", False, None, 10.0, 8),
    ("killed mid-play, back after 5 s", True, None, 5.0, 4),
    ("stalled: accepts, then sends nothing", False, faults.answer_nothing, "after two attempts", 4),
]
# The socket gives up on a silent server after 8 s (the stall watch, at 10 s
# without audio, would be later), then comes the first pause of the back-off.
STALL_GIVE_UP = 8 + 1


class StreamFaultsTest(FaultCase):
    def setUp(self):
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        self.rec = stack.enter_context(world.recorder(SND))
        super().setUp()

    # -- sound

    def wait_tone(self, after, timeout, step):
        """Waits for sound after `after`, then checks it is the tone; returns its start."""
        start = poll(lambda: self.rec.since(after).first_audible(after), bool, timeout)
        self.assertIsNotNone(start, f"{step}: no sound within {timeout:g}s")
        self.rec.wait_recorded(start + 1.5)
        audio = self.rec.since(start)
        heard = audio.dominant_frequency(start + 0.5, start + 1.5)
        self.assertTrue(audio.is_tone(TONE_HZ, start + 0.5, start + 1.5),
                        f"{step}: not the {TONE_HZ} Hz tone but {heard:.0f} Hz")
        return start

    def assert_silent(self, t0, t1, step):
        self.rec.wait_recorded(t1)
        level = self.rec.since(t0).rms_dbfs(t0, t1)
        self.assertLess(level, -60, f"{step}: sound ({level:.1f} dBFS) from {t0 - t1:.1f}s to the end")

    # -- the cases

    def test_outages_end_with_the_tone_back_without_a_click(self):
        for i, (case, playing_first, meanwhile, mend, longest_pause) in enumerate(OUTAGES):
            with self.subTest(case):
                if i:
                    self.start_player()
                if playing_first:
                    radio_up()
                    self.wait_tone(self.click("Image9"), SOUND_TIMEOUT, f"{case}: before the fault")
                    t_fault = time.time()
                    RADIO.kill()
                    # What was buffered plays out first.
                    quiet = poll(lambda: self.rec.since(t_fault).first_silent(t_fault), bool, 15)
                    self.assertIsNotNone(quiet, f"{case}: the tone went on after the server died")
                else:
                    radio_down()
                with contextlib.ExitStack() as outage:
                    door = outage.enter_context(faults.Responder(meanwhile)) if meanwhile else None
                    if not playing_first:
                        t_fault = quiet = self.click("Image9")
                        self.assert_cell_shows("stop.jpg", case)
                    if mend == "after two attempts":
                        times = poll(door.connection_times, lambda t: len(t) >= 2, STALL_GIVE_UP + 4)
                        self.assertGreaterEqual(len(times), 2, f"{case}: the player never gave up on it")
                        self.assertLessEqual(times[1] - times[0], STALL_GIVE_UP + 1.5,
                                             f"{case}: attempts at {[round(t - t_fault, 1) for t in times]} s")
                        self.assertIsNotNone(door.connections()[0].request_line, case)
                    else:
                        # The outage's length is the case.
                        time.sleep(max(0.0, t_fault + mend - time.time(), quiet + 0.5 - time.time()))
                    self.assert_silent(quiet, time.time(), f"{case}: during the outage")
                # The server mends: the one that failed is gone, Icecast is back.
                radio_up()
                t_mend = time.time()
                self.wait_tone(t_mend, longest_pause + SOUND_TIMEOUT, f"{case}: after the mend")
                self.assert_cell_shows("stop.jpg", case)
                self.assertEqual(RADIO.listeners(), 1, case)
                self.assert_running(case)

    def test_nonsense_from_the_stream_address_is_retried_gently_and_never_blocks_clicks(self):
        for i, (case, answer) in enumerate(BAD_ANSWERS):
            with self.subTest(case):
                if i:
                    self.start_player()
                radio_down()
                with faults.Responder(answer()) as server:
                    t0 = self.click("Image9")
                    self.assert_cell_shows("stop.jpg", case)
                    # Meanwhile the window answers: a page, then the card, each at its width.
                    self.click("Image6")
                    self.wait_outer_width(PAGE_OF["Image6"][2], f"{case}: the podcast page")
                    self.click("Image2")
                    self.wait_outer_width(CARD_WINDOW_WIDTH, f"{case}: the contact card")
                    time.sleep(max(0.0, t0 + BAD_ANSWER_WATCH - time.time()))   # counting over a fixed span
                    times = [t - t0 for t in server.connection_times() if t < t0 + BAD_ANSWER_WATCH]
                    requests = server.request_lines()
                self.assert_running(case)
                shown = [round(t, 1) for t in times]
                self.assertTrue(requests and all(r.startswith(f"GET {world.STREAM_MOUNT} ") for r in requests),
                                f"{case}: {requests[:3]}")
                self.assertGreaterEqual(len(times), 3, f"{case}: the player stopped trying: {shown}")
                self.assertLessEqual(len(times), MAX_REQUESTS,
                                     f"{case}: {len(times)} requests in {BAD_ANSWER_WATCH:g}s at {shown}")
                gaps = [b - a for a, b in zip(times, times[1:])]
                self.assertGreaterEqual(gaps[-1], 2 * gaps[0], f"{case}: the pauses do not grow: {shown}")
                self.click("Image9")
                self.assert_cell_shows("play.jpg", f"{case}: stop")

    def test_certificates_that_do_not_verify_never_sound_nor_send_the_request(self):
        radio_down()
        tone = faults.tone_mp3(5.0)
        for i, (case, certificate) in enumerate(BAD_CERTIFICATES):
            with self.subTest(case):
                if i:
                    self.start_player()
                with faults.Responder(faults.answer_audio(tone), cert=certificate()) as server:
                    t0 = self.click("Image9")
                    # Three attempts: at once, after 1 s and after 2 more.
                    times = poll(server.connection_times, lambda t: len(t) >= 3, 10)
                    connections = server.connections()
                    self.assertEqual([c.request_line for c in connections if c.request_line is not None], [],
                                     f"{case}: the request went out")
                    self.assertEqual([c for c in connections if c.handshake], [], case)
                    self.assert_silent(t0, (times[-1] if times else t0) + 1.0, case)
                    self.assertGreaterEqual(len(times), 3, f"{case}: the player did not try again")
                self.assert_cell_shows("stop.jpg", case)
                self.assert_running(case)

    def test_stop_while_a_reconnect_is_pending_ends_the_tries(self):
        radio_down()
        with faults.Responder(faults.hang_up) as server:
            t0 = self.click("Image9")
            times = poll(server.connection_times, lambda t: len(t) >= 2, 5)
            self.assertEqual(len(times), 2, [round(t - t0, 1) for t in times])
            # The next try is due 2 s after the second; stop half a second in.
            time.sleep(max(0.0, times[1] + 0.5 - time.time()))
            t_stop = self.click("Image9")
            self.assert_cell_shows("play.jpg", "stop")
            # Past the tries that would have come after 2 and 4 more seconds.
            time.sleep(max(0.0, times[1] + 2 + 4 + 1.5 - time.time()))
            after = [round(t - t_stop, 1) for t in server.connection_times() if t > t_stop]
        self.assertEqual(after, [], "requests after stop")
        self.assert_silent(t0, time.time(), "from play to after the stop")
        self.assert_running()


# --------------------------------------------------------------------------
# the web pane lets the player down


@world.needs_page_sandbox
class PageFaultsTest(FaultCase):
    def test_next_page_loads_after_the_web_process_crashed(self):
        podcast, airplay = world.PAGES["podcast"], world.PAGES["airplay"]
        self.open_page("Image6", "before the crash")
        victims = faults.web_processes(self.app.pid)
        self.assertTrue(victims, f"no web process under {faults.process_tree(self.app.pid)}")
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        world.wait_until(lambda: not set(victims) & set(faults.web_processes(self.app.pid)), 5,
                         "the web process to die")
        # The pane stops showing the dead page.
        img = self.wait_shot("crashed", lambda im: self.pane_off_colour(im, podcast.colour, PAGE_OF["Image6"][1]),
                             PAGE_TIMEOUT, covering=pane_rect(PAGE_OF["Image6"][1]))
        self.assertTrue(self.pane_off_colour(img, podcast.colour, PAGE_OF["Image6"][1]),
                        f"the pane still shows the page of the dead process ({img.path})")
        self.assert_running("after the crash")

        t = self.open_page("Image8", "after the crash")
        seen = [(r.host, r.path, r.status) for r in PAGES.requests() if r.time >= t]
        self.assertIn((airplay.host, airplay.path, 200), seen)
        self.assertTrue(faults.web_processes(self.app.pid), "no new web process")
        self.assert_running("after the next page")

    def test_play_and_stop_answer_while_a_page_takes_ten_seconds(self):
        podcast = world.PAGES["podcast"]
        with faults.pages_paused(PAGES), faults.SlowPageServer(delay=10) as slow:
            self.click("Image6")
            world.wait_until(lambda: podcast.path in slow.paths(), PAGE_TIMEOUT, "the page request")
            for step, picture in (("play", "stop.jpg"), ("stop", "play.jpg")):
                self.click("Image9")
                self.assert_cell_shows(picture, f"{step} while the page loads")
            self.assertEqual(slow.answered, [], "the slow page was answered before play and stop were done")
            self.wait_pane_shows(podcast.colour, PAGE_OF["Image6"][1], "once the page comes")
        self.assert_running()


# --------------------------------------------------------------------------
# the restless listener


RESTLESS_SEED = 9894
RESTLESS_CLICKS = 3000
RESTLESS_WARM_UP = 300      # clicks before the memory baseline: every page loaded by then
RESTLESS_BATCH = 100        # clicks per xdotool run at most: a click that moves the window ends one
RESTLESS_PAUSE = (0.050, 0.080)
# Two presses sooner than the double-click time and no farther apart than its
# distance on either axis (GTK's 400 ms and 5 px on the test desktop) make a
# double click, whose second press runs nothing. The clicks come faster than
# that, so each lands more than the distance above or below the last. The
# window's top never moves (it only widens, and its height stays), so apart
# in the window is apart on the screen.
RESTLESS_APART_PX = 8
RSS_GROWTH = 0.15


class ListenerModel:
    """What the window should show after a run of clicks, as the event table says."""

    def __init__(self, playing):
        self.playing = playing
        self.card = False
        self.page = None          # the button of the last page opened
        self.width = None         # the window's outer width, twips, once a click set it

    def click(self, button):
        if button == "Image9":
            self.playing = not self.playing
            if self.playing:      # play shows the pane in the card's place
                self.card = False
        elif button in CONTACT_BUTTONS:
            self.card = True
            self.width = CARD_WINDOW_WIDTH
        else:
            self.card = False
            self.page = button
            self.width = PAGE_OF[button][2]


@world.needs_page_sandbox
class RestlessListenerTest(FaultCase):
    def restless_clicks(self):
        rng = random.Random(RESTLESS_SEED)
        names = sorted(RESTLESS_BUTTONS)
        clicks = []
        _, last_y = self.centre_px("Image9")    # the click that started the stream
        for _ in range(RESTLESS_CLICKS):
            name = rng.choice(names)
            left, top, width, height = RESTLESS_BUTTONS[name]
            # Anywhere in the middle of the button, not only its centre.
            x = round(px(left + width * rng.uniform(0.2, 0.8)))
            y = round(px(top + height * rng.uniform(0.2, 0.8)))
            while abs(y - last_y) < RESTLESS_APART_PX:
                y = round(px(top + height * rng.uniform(0.2, 0.8)))
            clicks.append((name, x, y, rng.uniform(*RESTLESS_PAUSE)))
            last_y = y
        return clicks

    @staticmethod
    def centre_px(button):
        """Where PlayerCase.click clicks a button, client pixels."""
        left, top, width, height = BUTTONS[button]
        return round(px(left + width / 2)), round(px(top + height / 2))

    def run_clicks(self, clicks, model):
        """Clicks as fast as they come, keeping `model` up to date.

        xdotool places each click on the window where it is at that moment. A
        click that changes the window's width also centres it again, which
        moves every button on the screen once the player gets to it, so the
        click after it waits for the window to arrive, as a listener's hand
        would; until then it could land on the button beside the one meant.
        """
        frame = world.frame_extents(self.wid)
        run = []
        for n, (name, x, y, pause) in enumerate(clicks, 1):
            # click's own --delay (100 ms by default) would slow every click down.
            run += ["mousemove", "--window", str(self.wid), str(x), str(y), "click", "--delay", "0", "1",
                    "sleep", f"{pause:.3f}"]
            width = model.width
            model.click(name)
            moves = model.width != width
            if moves or n % RESTLESS_BATCH == 0 or n == len(clicks):
                world.run(["xdotool", *run], timeout=60)
                run = []
            if moves:
                self.wait_centred(model.width, frame, f"after {n} clicks, the last {name}")
            if n % RESTLESS_BATCH == 0:
                self.assert_running(f"after {n} clicks")

    def wait_centred(self, width_twips, frame, step):
        """Waits until the window is `width_twips` wide, `frame` included, and centred."""
        left, right, _, _ = frame
        want = px(width_twips)

        def arrived(client):
            outer_width = client.width + left + right
            return abs(outer_width - want) <= 1 and abs(2 * (client.x - left) + outer_width - SCREEN[0]) <= 2

        client = poll(lambda: world.client_geometry(self.wid), arrived, SETTLE_TIMEOUT, interval=0.01)
        self.assertTrue(arrived(client), f"{step}: the window is not centred {want:.0f} px wide: {client}")

    def assert_shows(self, model, step, last_clicks):
        """The window comes to match the model: width, card or page, play cell, listener."""
        world.park_pointer()
        step += f" (last clicks {' '.join(last_clicks)}; last pages served {PAGES.requested_paths()[-4:]})"
        self.wait_outer_width(model.width, step)
        self.wait_settled()
        page, pane_width, _ = PAGE_OF[model.page]
        colour = world.PAGES[page].colour
        if model.card:
            img = self.wait_card_shown("restless-card", SETTLE_TIMEOUT)
            self.assertLess(self.card_difference(img), 12, f"{step}: the card is not shown ({img.path})")
        else:
            img = self.wait_pane_shows(colour, pane_width, f"{step}: {page}")
        self.assertEqual(self.cell_shows(img), "stop.jpg" if model.playing else "play.jpg",
                         f"{step}: the play cell ({img.path})")
        listeners = 1 if model.playing else 0
        self.assertEqual(poll(RADIO.listeners, lambda n: n == listeners, SOUND_TIMEOUT), listeners,
                         f"{step}: listeners on the stream")

    def test_three_thousand_random_clicks_leave_it_up_in_the_state_of_the_last_ones(self):
        radio_up()
        self.click("Image9")
        world.wait_until(lambda: RADIO.listeners() == 1, SOUND_TIMEOUT, "the stream to play")
        model = ListenerModel(playing=True)
        clicks = self.restless_clicks()

        warm_up, rest = clicks[:RESTLESS_WARM_UP], clicks[RESTLESS_WARM_UP:]
        self.run_clicks(warm_up, model)
        self.assertTrue(all(b in {n for n, *_ in warm_up} for b in PAGE_OF), "a page never opened")
        self.assert_shows(model, f"after {RESTLESS_WARM_UP} clicks", [n for n, *_ in warm_up[-8:]])
        baseline = faults.rss_by_process(self.app.pid)

        t = time.time()
        self.run_clicks(rest, model)
        took = time.time() - t
        self.assert_shows(model, f"after {RESTLESS_CLICKS} clicks", [n for n, *_ in rest[-8:]])
        final = faults.rss_by_process(self.app.pid)
        print(f"\n{len(rest)} clicks in {took:.0f}s; process tree RSS "
              f"{sum(kib for _, kib in baseline.values()) // 1024} MiB after {RESTLESS_WARM_UP} clicks, "
              f"{sum(kib for _, kib in final.values()) // 1024} MiB after {RESTLESS_CLICKS}; "
              f"{len(baseline)} and {len(final)} processes", file=sys.stderr)
        # A web process a site: WebKit keeps the site left last in a process of
        # its own, for going back to it, and starts a spare one ahead, so the
        # tree may gain a web process after the warm-up by design. A leak shows
        # in the processes that lived through both counts, and the web
        # processes stay bounded.
        lasting = baseline.keys() & final.keys()
        before = sum(baseline[p][1] for p in lasting)
        after = sum(final[p][1] for p in lasting)
        web = [p for p, (name, _) in final.items() if name.startswith("WebKitWebProces")]
        self.assertLessEqual(len(web), len(world.WEB_HOSTS) + 1, f"web processes: {final}")
        if faults.sanitized(self.app.pid):
            print("RSS not compared: AddressSanitizer's quarantine keeps freed memory", file=sys.stderr)
        else:
            self.assertLessEqual(after, before * (1 + RSS_GROWTH),
                                 f"RSS of the lasting processes grew from {before} KiB to {after} KiB: "
                                 f"{baseline} then {final}")
        self.assert_running()


if __name__ == "__main__":
    unittest.main()
