"""The live stream as a listener meets it: play and stop, by a click or a double
click, the level, the picture in the play cell, reconnecting after the server
drops, refusing an untrusted server, and quitting while playing.

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest -v tests/e2e/test_stream.py

One X screen, PulseAudio and Icecast serve every case; each case starts its own
player and records the null sink's monitor from before its first click.
"""

import contextlib
import re
import socket
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import SoundCase  # noqa: E402

# The stop button is shown in the play button's cell: both are clicked there.
PLAY = STOP = "Image9"
POWER = "Image4"

USER_AGENT = "KelvoPlayer/3.0.0.1"
TONE_HZ = 440

# A new stream into an idle null sink may take ~2 s to sound; allow for it.
SOUND_TIMEOUT = 10


# --------------------------------------------------------------------------
# helpers: a dead server


class Knocks:
    """A TCP listener on a dead server's address that notes when someone connects
    and hangs up on them at once: a server that is down, with its callers counted."""

    def __init__(self, addr, port):
        self.times = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((addr, port))
        self._sock.listen(8)
        self._sock.settimeout(0.05)
        self._open = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while self._open:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            self.times.append(time.time())
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._open = False
        self._thread.join(2)
        self._sock.close()


class StreamTest(SoundCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.radio = cls.world_stack.enter_context(world.stream_server())

    def setUp(self):
        if not self.radio.running():   # a case that took it down failed to restore it
            self.radio.start()
        world.wait_until(lambda: self.radio.listeners() == 0, 10, "the last case's listener to go")
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        self.rec = stack.enter_context(world.recorder(self.snd))
        super().setUp()

    # -- sound

    def assert_silent(self, t0, t1, step=""):
        self.rec.wait_recorded(t1)
        level = self.rec.since(t0).rms_dbfs(t0, t1)
        self.assertLess(level, -60, f"{step}: the sink is not silent from {t0 - time.time():+.1f}s "
                                    f"to {t1 - time.time():+.1f}s")

    def mine(self, entry):
        """Whether a sound server's client or stream is the player's."""
        return entry.get("application.process.id") == str(self.app.pid)

    def assert_no_stream_in_the_mixer(self, step):
        self.assertEqual([i for i in self.snd.sink_inputs() if self.mine(i)], [],
                         f"{step}: the player has a stream in the sound server's mixer")

    def start_playing(self, step="play"):
        """Clicks play; returns when the tone sounds at its level (the sound's start time)."""
        t = self.click(PLAY)
        world.wait_until(lambda: self.radio.listeners() == 1, 10, f"{step}: the player to connect")
        start = self.rec.wait_audible(t, SOUND_TIMEOUT, f"{step}: the tone")
        self.assert_tone_at_volume_50(self.rec, TONE_HZ, self.radio.decoded_rms_dbfs, start, step)
        return start

    # -- the cases

    def test_play_stop_play(self):
        # (step, control clicked, picture then in the play cell, whether it sounds)
        steps = [
            ("play", PLAY, "stop.jpg", True),
            ("stop", STOP, "play.jpg", False),
            ("play again", PLAY, "stop.jpg", True),
        ]
        self.assert_cell_shows("play.jpg", "at start")
        self.assert_silent(time.time() - 0.5, time.time(), "at start")
        # Ready for sound before the first click: connected to the sound server,
        # with no stream in its mixer.
        world.wait_until(lambda: any(self.mine(c) for c in self.snd.clients()), 20,
                         "the player to connect to the sound server")
        self.assert_no_stream_in_the_mixer("at start")
        for step, control, picture, sounds in steps:
            t = self.click(control)
            self.assert_cell_shows(picture, step)
            if sounds:
                world.wait_until(lambda: self.radio.listeners() == 1, 10, f"{step}: the player to connect")
                start = self.rec.wait_audible(t, SOUND_TIMEOUT, f"{step}: the tone")
                self.assert_tone_at_volume_50(self.rec, TONE_HZ, self.radio.decoded_rms_dbfs, start, step)
            else:
                # Stopping closes the stream, not just the sound.
                world.wait_until(lambda: self.radio.listeners() == 0, 5,
                                 f"{step}: the server to see the player go")
                self.assert_silent(t + 1.0, t + 2.0, step)
                self.assert_no_stream_in_the_mixer(step)
            self.assert_running(step)

    def test_a_double_click_runs_only_its_first_click(self):
        # The second press lands on the picture the first click has just put in
        # the play cell, and runs nothing.
        step = "double click on play"
        t = self.double_click(PLAY)
        world.wait_until(lambda: self.radio.listeners() == 1, 10, f"{step}: the player to connect")
        start = self.rec.wait_audible(t, SOUND_TIMEOUT, f"{step}: the tone")
        self.assert_tone_at_volume_50(self.rec, TONE_HZ, self.radio.decoded_rms_dbfs, start, step)
        self.assert_cell_shows("stop.jpg", step)
        self.assertEqual(self.radio.listeners(), 1, f"{step}: still listening")

        step = "double click on stop"
        t = self.double_click(STOP)
        world.wait_until(lambda: self.radio.listeners() == 0, 5, f"{step}: the server to see the player go")
        self.assert_silent(t + 1.0, t + 3.0, step)
        self.assert_cell_shows("play.jpg", step)
        self.assertEqual(self.radio.listeners(), 0, f"{step}: listening again")

        # Two clicks at the same spot, slower than the double-click time (click
        # spaces them so): play, then stop.
        step = "two slow clicks"
        self.click(PLAY)
        world.wait_until(lambda: self.radio.listeners() == 1, 10, f"{step}: the player to connect")
        t = self.click(STOP)
        world.wait_until(lambda: self.radio.listeners() == 0, 5, f"{step}: the server to see the player go")
        self.assert_cell_shows("play.jpg", step)
        self.assert_silent(t + 1.0, t + 2.0, step)
        self.assert_running(step)

    def test_server_sees_the_player_user_agent(self):
        before = len(self.radio.access_log().splitlines())
        self.click(PLAY)
        world.wait_until(lambda: self.radio.listeners() == 1, 10, "the player to connect")
        self.click(STOP)
        # Icecast writes a listener's line when it leaves.
        mount = re.escape(self.radio.mount)

        def listener_lines():
            lines = self.radio.access_log().splitlines()[before:]
            return [ln for ln in lines if re.search(rf'"GET {mount} HTTP/[\d.]+"', ln)]
        lines = world.wait_until(listener_lines, 10, "the listener's line in Icecast's access log")
        for line in lines:
            # Combined log format: ... "request" status bytes "referer" "user agent" seconds
            agent = re.search(r'"[^"]*" \d+ \d+ "[^"]*" "([^"]*)"', line)
            self.assertIsNotNone(agent, line)
            self.assertEqual(agent.group(1), USER_AGENT, line)

    def test_reconnects_by_itself_when_the_server_comes_back(self):
        self.start_playing()
        t_kill = time.time()
        self.radio.kill()
        with Knocks(world.STREAM_ADDR, 443) as door:
            knocks = world.wait_until(lambda: door.times[:3] if len(door.times) >= 3 else None, 15,
                                      "three attempts to reach the dead server")
            # What was in hand plays out meanwhile, then the sink falls silent.
            silence = world.wait_until(lambda: self.rec.since(t_kill).first_silent(t_kill), 15,
                                       "the sink to fall silent after the server died", interval=0.1)
        self.radio.start()
        world.wait_until(lambda: self.radio.listeners() == 1, 10,
                         "the player to reconnect to the restarted server without a click")
        t_back = time.time()
        start = self.rec.wait_audible(t_back, SOUND_TIMEOUT, "the tone to come back")

        # A stream that played steadily is connected again at once; one that
        # played only a few seconds, as here, after 1 s. An attempt made before
        # the door opened on the dead server's port is not seen.
        pauses = [knocks[1] - knocks[0], knocks[2] - knocks[1]]
        with self.subTest("the attempts begin while the audio in hand plays"):
            self.assertLess(knocks[0] - t_kill, 2.5, f"first attempt {knocks[0] - t_kill:.2f}s after the drop")
            self.assertGreater(silence, knocks[0], "silent before the first attempt")
        with self.subTest("the reconnect comes at the next attempt"):
            # The server is back before the next attempt, due twice the last pause after the third.
            self.assertLess(t_back - knocks[2], 2 * pauses[1] + 1.5,
                            f"reconnected {t_back - knocks[2]:.1f}s after the third attempt")
        with self.subTest("the tone comes back at volume 50, under the stop picture"):
            self.assert_cell_shows("stop.jpg", "after the reconnect")
            self.assert_running("after the reconnect")
            self.assert_tone_at_volume_50(self.rec, TONE_HZ, self.radio.decoded_rms_dbfs, start,
                                          "after the reconnect")
        with self.subTest("the pauses between attempts grow from 1 s"):
            self.assertTrue(any(abs(pauses[0] - first) < 0.5 for first in (1, 2)), f"pauses {pauses}")
            self.assertAlmostEqual(pauses[1], 2 * pauses[0], delta=0.5,
                                   msg=f"pauses after the drop {[round(p, 2) for p in pauses]} s: "
                                       "the second pause must double the first")

    def test_untrusted_server_never_sounds_and_stop_still_works(self):
        self.radio.stop()
        self.addCleanup(self.radio.start)
        rogue = world.StreamServer(ca="rogue")
        rogue.start()
        self.addCleanup(rogue.stop)

        t = self.click(PLAY)
        self.assert_cell_shows("stop.jpg", "play on an untrusted server")
        # Long enough for the first attempts of the back-off (after 1, 2 and 4 s).
        self.assert_silent(t, t + 8, "play on an untrusted server")
        self.assertEqual(rogue.listeners(), 0, "a listener got past the certificate check")
        self.assert_running("play on an untrusted server")

        self.click(STOP)
        self.assert_cell_shows("play.jpg", "stop after the untrusted server")
        self.assert_running("stop after the untrusted server")

    def test_power_button_while_playing_ends_with_status_0_and_silence(self):
        self.start_playing()
        t = self.click(POWER)
        self.assertEqual(self.app.wait(5), 0, self.app.tail())
        self.assert_silent(t + 1.0, t + 2.0, "after the power button")
        world.wait_until(lambda: self.radio.listeners() == 0, 5, "the server to see the player go")


if __name__ == "__main__":
    unittest.main()
