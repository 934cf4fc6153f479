"""The player as the desktop around its window meets it: its media controls on the
session bus (MPRIS, through playerctl as a desktop's media keys and panels reach
them), the song on air, no suspend while it plays, and the stream reopened at once
after a sleep or a network change; without a session bus, or with its name taken,
the player plays as before and says nothing.

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest -v tests/e2e/test_media_controls.py

One world serves every case: X, PulseAudio, a session bus with the session
manager's stand-in on it, a system bus with logind's, a default route (so the
network counts as up), and Icecast behind a relay whose connections can be frozen.
Each case starts its own player and records the sink from before it.
"""

import contextlib
import sys
import time
import unicodedata
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import SoundCase, poll  # noqa: E402

PLAY = STOP = "Image9"    # the stop button takes the play button's cell while playing
APP_ID = "it.radiokelvo.KelvoPlayer"
STATION = "Radio Kelvo"
TRACK_ID = "/it/radiokelvo/KelvoPlayer/LiveStream"
SUSPEND = 4               # GtkApplicationInhibitFlags
TITLE_MAX = 200

TONE_HZ = 440
SOUND_TIMEOUT = 10
BUS_TIMEOUT = 10          # the player taking its name at start-up
TITLE_TIMEOUT = 15        # a new title reaching the player through Icecast and its buffer

# After a wake-up or a network change, the connection of a playing stream, which
# may have died without a word, is replaced at once: a new connection within
# REOPEN_BOUND of the signal, joined to the old one while the audio in hand plays,
# so that the tone never stops. Without a signal, a connection is replaced once it
# has sent nothing for QUIET seconds (stream/gst_stream_engine.cc), as
# test_a_frozen_connection_alone_is_replaced_once_it_is_quiet shows.
REOPEN_BOUND = 1.5
QUIET = 3
# How long the tone must then play on without a gap: longer than GLib's network
# monitor takes to look over the routes again after a change (1 s) and say so.
PLAYS_ON = 5


def control_characters(text):
    return [c for c in text if unicodedata.category(c) == "Cc"]


class MediaControlsTest(SoundCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        stack = cls.world_stack
        stack.enter_context(world.session_bus())
        cls.session_manager = stack.enter_context(world.session_manager())
        stack.enter_context(world.system_bus())
        cls.logind = stack.enter_context(world.logind())
        cls.route = stack.enter_context(world.default_route())
        cls.radio = stack.enter_context(world.stream_server(tls=False))
        cls.valve = world.Valve()
        stack.callback(cls.valve.close)
        stack.enter_context(world.stream_front({(world.STREAM_HOST, world.STREAM_MOUNT):
                                                world.relay(cls.radio, valve=cls.valve)}))

    def setUp(self):
        if not self.route.up:   # a case that took it down failed to restore it
            self.route.restore()
        world.wait_until(lambda: self.radio.listeners() == 0, 10, "the last case's listener to go")
        self.radio.set_song("")
        self.inhibitors_before = self.session_manager.inhibitors()
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        self.rec = stack.enter_context(world.recorder(self.snd))
        self.mpris = world.Mpris()
        self.addCleanup(self.mpris.close)
        super().setUp()

    # -- the player on the bus

    def act(self, how, what):
        """A listener's click on a picture, or a playerctl command."""
        if how == "click":
            self.click(what)
        else:
            world.playerctl(what)

    def wait_on_bus(self):
        world.wait_until(self.mpris.present, BUS_TIMEOUT, "the player's name on the session bus")

    def status(self):
        return world.playerctl("status")

    def wait_status(self, expected, step):
        self.assertEqual(poll(self.status, lambda s: s == expected, 5, 0.1), expected, step)

    def title(self):
        return self.mpris.get("Metadata")["xesam:title"]

    def wait_title(self, accept):
        """The title once accept(title) holds, or the last one after TITLE_TIMEOUT."""
        return poll(self.title, accept, TITLE_TIMEOUT)

    def new_inhibitors(self):
        return [i for cookie, i in self.session_manager.inhibitors().items() if cookie not in self.inhibitors_before]

    # -- sound

    def assert_silent(self, t0, t1, step=""):
        self.rec.wait_recorded(t1)
        level = self.rec.since(t0).rms_dbfs(t0, t1)
        self.assertLess(level, -60, f"{step}: the sink is not silent from {t0 - time.time():+.1f}s "
                                    f"to {t1 - time.time():+.1f}s")

    def assert_tone_from(self, t, step, timeout=SOUND_TIMEOUT):
        """The tone sounds within timeout of t, at its level; returns its start."""
        start = self.rec.wait_audible(t, timeout, f"{step}: the tone")
        self.assert_tone_at_volume_50(self.rec, TONE_HZ, self.radio.decoded_rms_dbfs, start, step)
        return start

    def start_playing(self, step="play"):
        t = self.click(PLAY)
        world.wait_until(lambda: self.radio.listeners() == 1, 10, f"{step}: the player to connect")
        return self.assert_tone_from(t, step)

    # -- the cases: controls

    def test_the_desktop_finds_the_player_as_the_station(self):
        self.wait_on_bus()
        self.assertIn("KelvoPlayer", world.playerctl("--list-all", player=None).splitlines())
        root = self.mpris.properties(world.MPRIS_ROOT)
        want_root = {"Identity": "Kelvo Player", "DesktopEntry": APP_ID, "CanRaise": True, "CanQuit": True,
                     "HasTrackList": False}
        self.assertEqual({k: root.get(k) for k in want_root}, want_root)
        # The desktop entry the desktop matches it with is the one installed.
        self.assertTrue((world.REPO / "assets" / "desktop" / f"{root['DesktopEntry']}.desktop").exists())

        player = self.mpris.properties()
        want_player = {"PlaybackStatus": "Stopped", "CanPlay": True, "CanPause": True, "CanControl": True,
                       "CanSeek": False, "CanGoNext": False, "CanGoPrevious": False}
        self.assertEqual({k: player.get(k) for k in want_player}, want_player)
        metadata = player["Metadata"]
        self.assertEqual((metadata.get("mpris:trackid"), metadata.get("xesam:title"), metadata.get("xesam:artist")),
                         (TRACK_ID, STATION, [STATION]))
        # From the build tree there is no installed icon to point at.
        art = metadata.get("mpris:artUrl")
        if art is not None:
            self.assertTrue(art.startswith("file:///") and Path(art[len("file://"):]).is_file(), art)

    def test_commands_play_and_stop_as_the_buttons_do(self):
        self.wait_on_bus()
        # (command, the status after it); a live stream has no pause, so pause stops.
        steps = [
            ("play", "Playing"),
            ("play", "Playing"),
            ("pause", "Stopped"),
            ("pause", "Stopped"),
            ("play-pause", "Playing"),
            ("play-pause", "Stopped"),
            ("stop", "Stopped"),
            ("play", "Playing"),
            ("stop", "Stopped"),
        ]
        status = "Stopped"
        for n, (command, expected) in enumerate(steps, start=1):
            step = f"step {n}: {command} when {status.lower()}"
            opened = self.valve.opened()
            t = time.time()
            world.playerctl(command)
            self.wait_status(expected, step)
            playing = expected == "Playing"
            self.assert_cell_shows("stop.jpg" if playing else "play.jpg", step)
            if expected == status:
                time.sleep(1)
                self.assertEqual(self.valve.opened(), opened, f"{step}: a connection made or dropped")
                self.assertEqual(self.radio.listeners(), int(playing), step)
            elif playing:
                world.wait_until(lambda: self.radio.listeners() == 1, 10, f"{step}: the player to connect")
                self.assert_tone_from(t, step)
            else:
                world.wait_until(lambda: self.radio.listeners() == 0, 5, f"{step}: the server to see the player go")
                self.assert_silent(t + 1.0, t + 2.0, step)
            status = expected
        self.assert_running("after the commands")

    def test_the_status_follows_clicks_and_commands(self):
        self.wait_on_bus()
        follower = world.follow("status")
        self.addCleanup(follower.stop)
        world.wait_until(lambda: follower.output().split() == ["Stopped"], 5, "playerctl to follow the player")
        # (how, what, the status after it)
        steps = [
            ("click", PLAY, "Playing"),
            ("command", "stop", "Stopped"),
            ("command", "play", "Playing"),
            ("click", STOP, "Stopped"),
        ]
        seen = ["Stopped"]
        for how, what, expected in steps:
            step = f"{how} {what}"
            self.act(how, what)
            self.assert_cell_shows("stop.jpg" if expected == "Playing" else "play.jpg", step)
            self.assertEqual(self.status(), expected, step)
            seen.append(expected)
            # Each change is signalled as it happens, clicks included.
            lines = poll(lambda: follower.output().split(), lambda ls: ls == seen, 5, 0.1)
            self.assertEqual(lines, seen, f"{step}: the changes playerctl was told of")

    def test_raise_presents_the_window_and_quit_ends_the_player(self):
        self.wait_on_bus()
        # xdotool's --sync waits for nothing here: its wait for an unmapped
        # window starts out taking the window as unmapped. The window
        # manager hides the window in its own time.
        world.run(["xdotool", "windowminimize", str(self.wid)])
        world.wait_until(lambda: not world.is_viewable(self.wid), 5, "the window to be minimised")
        self.mpris.call("Raise", world.MPRIS_ROOT)
        world.wait_until(lambda: world.is_viewable(self.wid), 5, "the window to come back on Raise")
        self.wait_settled()
        self.assert_cell_shows("play.jpg", "raised")

        self.start_playing()
        t = time.time()
        self.mpris.call("Quit", world.MPRIS_ROOT)
        self.assertEqual(self.app.wait(5), 0, self.app.tail())
        world.wait_until(lambda: self.radio.listeners() == 0, 5, "the server to see the player go")
        self.assert_silent(t + 1.0, t + 2.0, "after Quit")

    # -- the song on air

    def test_the_title_is_the_song_on_air_while_playing(self):
        self.wait_on_bus()
        self.radio.set_song("Prima canzone")
        follower = world.follow("metadata", "title")
        self.addCleanup(follower.stop)
        world.playerctl("play")
        self.assertEqual(self.wait_title(lambda t: t == "Prima canzone"), "Prima canzone")
        self.assertEqual(world.playerctl("metadata", "title"), "Prima canzone")

        song = "Seconda canzone – perché è così"
        self.radio.set_song(song)
        self.assertEqual(self.wait_title(lambda t: t == song), song)
        self.assertEqual(world.playerctl("metadata", "title"), song)
        self.assertEqual(world.playerctl("metadata", "xesam:artist"), STATION)
        # The change was signalled, not just there to be read.
        world.wait_until(lambda: song in follower.output().splitlines(), 5, "the title change signalled")

        world.playerctl("stop")
        self.assertEqual(self.wait_title(lambda t: t == STATION), STATION, "stop leaves no song")

    def test_hostile_titles_show_clean_or_not_at_all(self):
        long_text = ("Lunghissima canzone senza fine " * 100)[:3000]
        long_wide = "è♪" * 150
        # (case, the bytes on air, whether the title shown is right for them)
        cases = [
            ("3000 characters", long_text.encode(),
             lambda t: t.endswith("…") and long_text.startswith(t[:-1]) and len(t) >= TITLE_MAX - 10),
            ("300 characters of two and three bytes", long_wide.encode(),
             lambda t: t.endswith("…") and long_wide.startswith(t[:-1]) and len(t) >= TITLE_MAX - 10),
            # Not UTF-8: read as Latin-1, as GStreamer's ICY reader falls back to.
            ("invalid UTF-8", b"Canzone \xff rotta \xc3", lambda t: t == "Canzone ÿ rotta Ã"),
            ("quotes and backslashes", 'L\'amore "vero" \\ di C:\\musica\\'.encode(),
             lambda t: t == 'L\'amore "vero" \\ di C:\\musica\\'),
            ("control characters", b"Riga\x01 uno\x07\x1b[0m\tdue\r\ntre\x7f",
             lambda t: t == "Riga uno[0mduetre"),
            ("surrounding blanks", b"   Spazi intorno \t ", lambda t: t == "Spazi intorno"),
            ("nothing but blanks and controls", b"  \x01\t\x02  ", lambda t: t == STATION),
        ]
        self.wait_on_bus()
        self.start_playing()
        for n, (case, raw, right) in enumerate(cases):
            with self.subTest(case):
                marker = f"Segnaposto {n}"
                self.radio.set_song(marker)
                self.assertEqual(self.wait_title(lambda t: t == marker), marker, f"{case}: the marker")
                self.radio.set_song(raw)
                title = self.wait_title(lambda t: t != marker)
                self.assertNotEqual(title, marker, f"{case}: the title never changed")
                self.assertLessEqual(len(title), TITLE_MAX, f"{case}: {title!r}")
                self.assertEqual(control_characters(title), [], f"{case}: {title!r}")
                self.assertEqual(title, title.strip(), f"{case}: blanks around it")
                self.assertTrue(right(title), f"{case}: {title!r}")
                self.assert_running(case)
        # What a desktop's client makes of it, and the stream plays on.
        self.radio.set_song("Ultima canzone")
        self.assertEqual(self.wait_title(lambda t: t == "Ultima canzone"),
                         "Ultima canzone")
        self.assertEqual(world.playerctl("metadata", "title"), "Ultima canzone")
        self.assertEqual(self.radio.listeners(), 1, "the stream dropped")
        self.assertNotIn("CRITICAL", self.app.stderr())

    # -- no suspend while playing

    def test_suspend_is_inhibited_exactly_while_the_listener_wants_sound(self):
        self.wait_on_bus()
        self.assertEqual(self.new_inhibitors(), [], "at start")
        # (how, what, the inhibitors held after it)
        steps = [
            ("click", PLAY, 1),
            ("click", STOP, 0),
            ("command", "play", 1),
            ("command", "stop", 0),
            ("command", "play", 1),
        ]
        for how, what, held in steps:
            step = f"{how} {what}"
            self.act(how, what)
            self.assert_cell_shows("stop.jpg" if held else "play.jpg", step)
            inhibitors = poll(self.new_inhibitors, lambda i: len(i) == held, 5, 0.1)
            self.assertEqual(len(inhibitors), held, f"{step}: inhibitors held {inhibitors}")
            for app_id, _, _, flags in inhibitors:
                self.assertEqual(app_id, APP_ID, step)
                self.assertTrue(flags & SUSPEND, f"{step}: flags {flags}")
        self.mpris.call("Quit", world.MPRIS_ROOT)
        self.assertEqual(self.app.wait(5), 0, self.app.tail())
        self.assertEqual(self.new_inhibitors(), [], "after Quit while playing")

    # -- reopened at once after a sleep or a network change

    def network_change(self):
        self.route.drop()
        time.sleep(0.5)
        self.route.restore()

    def assert_replaced(self, t, opened, within, step, unbroken=True):
        """A new connection within `within` s of t, one only, and the tone playing
        on from t without a break (or, where the audio in hand cannot cover the
        wait, from a second after the new connection)."""
        world.wait_until(lambda: self.valve.opened() > opened, within, f"{step}: a new connection")
        replaced = time.time()
        since = t if unbroken else replaced + 1
        self.rec.wait_recorded(since + PLAYS_ON)
        gap = self.rec.since(since).first_silent(since)
        if gap is not None and gap < since + PLAYS_ON:
            self.fail(f"{step}: the tone stops {gap - t:.1f}s after the connection froze")
        self.assertEqual(self.valve.opened(), opened + 1, f"{step}: connections made")
        self.assert_tone_at_volume_50(self.rec, TONE_HZ, self.radio.decoded_rms_dbfs, since, step)
        self.assertEqual(self.status(), "Playing", step)
        self.assert_cell_shows("stop.jpg", step)
        return replaced

    def assert_reopened_at_once(self, wake, step):
        self.wait_on_bus()
        self.start_playing()
        opened = self.valve.opened()
        t = time.time()
        self.valve.freeze()
        wake()
        self.assert_replaced(t, opened, REOPEN_BOUND, step)

    def test_waking_from_sleep_reopens_the_stream_at_once(self):
        self.assert_reopened_at_once(self.logind.sleep_and_wake, "wake-up")

    def test_a_network_change_reopens_the_stream_at_once(self):
        self.assert_reopened_at_once(self.network_change, "network change")

    def test_a_frozen_connection_alone_is_replaced_once_it_is_quiet(self):
        # What the bound above is measured against: with no signal, the player
        # notices a frozen connection by its quiet alone, later; the audio in
        # hand here (2 s at the freeze) runs out first.
        self.wait_on_bus()
        self.start_playing()
        opened = self.valve.opened()
        t = time.time()
        self.valve.freeze()
        replaced = self.assert_replaced(t, opened, QUIET + 2, "frozen", unbroken=False)
        self.assertGreater(replaced - t, QUIET - 0.5, "replaced before it was quiet for long")

    def test_a_stopped_player_stays_stopped_on_a_wake_up_or_network_change(self):
        self.wait_on_bus()
        self.start_playing()
        self.click(STOP)
        world.wait_until(lambda: self.radio.listeners() == 0, 5, "the server to see the player go")
        for step, wake in (("wake-up", self.logind.sleep_and_wake), ("network change", self.network_change)):
            opened = self.valve.opened()
            t = time.time()
            wake()
            time.sleep(3)
            self.assertEqual(self.valve.opened(), opened, f"{step}: a connection while stopped")
            self.assert_silent(t, t + 3, step)
            self.assertEqual(self.status(), "Stopped", step)
            self.assert_cell_shows("play.jpg", step)

    # -- without the media controls

    def assert_plays_and_says_nothing(self, step):
        self.start_playing(step)
        self.click(STOP)
        world.wait_until(lambda: self.radio.listeners() == 0, 5, f"{step}: the server to see the player go")
        self.assert_running(step)
        self.assertEqual(self.app.stderr(), "", step)

    def test_with_its_name_taken_the_player_plays_on_silently(self):
        self.stop_player()
        with world.bus_name("org.mpris.MediaPlayer2.KelvoPlayer"):
            self.start_player()
            self.assert_plays_and_says_nothing("name taken")

    def test_without_a_session_bus_the_player_plays_on_silently(self):
        no_bus = f"unix:path={world.world_dir()}/run/no-bus"
        self.start_player(env={"DBUS_SESSION_BUS_ADDRESS": no_bus})
        self.assert_plays_and_says_nothing("no session bus")
        self.assertEqual(self.new_inhibitors(), [], "an inhibitor held through some other way")


if __name__ == "__main__":
    unittest.main()
