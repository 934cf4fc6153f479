"""The live stream over a bad network, as the listener hears it: the station's
connection freezing early and late, once and twice, a thin link, jitter, a
server that sends no burst (also with jitter), server clocks fast and slow, and
the connection dropped or frozen for long. Whatever the network does, the
player never plays audio twice, and the silence it inserts stays within what
its cushion could not cover. It skips nothing, except where a connection it
replaced left a gap that the new one's burst does not cover: then it skips
exactly that gap, in one clean cut.

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest -v test_network
    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest -v -k freeze test_network

One X screen and PulseAudio serve every case. Each case opens a station of its
own in Icecast's place, shaped as its row says (shaped_station.py), starts its
own player, clicks play and records the null sink's monitor up to the case's
span after the player connected. The station sends a time code, so the
recording tells where in the broadcast each 50 ms came from (timecode.py). Each
case prints what it heard, and keeps it in the world's log directory as
network-<case>.json (KELVO_KEEP_WORLD=1 keeps that directory).
"""

import contextlib
import dataclasses
import json
import sys
import time
import unittest
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import timecode  # noqa: E402
import world  # noqa: E402
from form import SoundCase  # noqa: E402
from shaped_station import Shape, ShapedStation, broadcast  # noqa: E402

PLAY = STOP = "Image9"   # the same cell: the broadcast picture, then the stop picture
CONNECT_TIMEOUT = 10

# What the player does with a cushion: from its first sound it plays slower
# than the broadcast, pitch kept, until it holds about 8 s, then holds them
# against a server clock up to 0.5 % off; when it runs dry it pauses until it
# has about REFILL seconds in hand, then goes on where it stopped. STRETCH is
# the slowing the cases count on: the engine's cushion control goes to 1 %
# (stream/cushion_control.h), and no stretch may go past RATE_LIMIT either way.
STRETCH = 0.01
RATE_LIMIT = 0.03
REFILL = 1.0
# The sound server's own share of a break: its stream stopped and started again.
SLACK = 0.3
# With no burst the first sound has nothing behind it: it runs dry at once and
# refills; one more such break is allowed for a resume that came a little early.
START_BREAKS = 2
# The recording must tell where nearly all of its sound came from, or "nothing
# skipped" would say little.
MIN_COVERAGE = 0.9
# Over a steady run the delay behind the server grows by STRETCH of the time
# played; at least this share of it must show.
GROWTH_SHARE = 0.5
# Against a slow server clock the delay may not shrink by more than this
# (it is measured to about 10 ms).
SHRINK_SLACK = 0.05
# Skips too small to stand out one by one still add up: over the run, jumps
# aside, the broadcast may go by no faster than RATE_LIMIT allows (nor slower),
# give or take what the rate is measured to.
RATE_SLACK = 0.005
# A connection that has sent nothing for this long is replaced
# (stream/gst_stream_engine.cc); a freeze shorter than this keeps its connection.
QUIET = 3.0
# After a stop: silent from the first of these (the sound server's own share) to the second.
STOP_SILENT = (0.3, 2.0)
# A cut's skip against the gap between the connections: the old one's
# unfinished frame (26 ms) goes with it, and the time code is read to 20 ms.
CUT_TOLERANCE = 0.05
# Windows the delay behind the server is taken over: from its first sound, and
# before the span's end.
EARLY = (0.5, 1.5)
LATE = 1.0


@dataclasses.dataclass(frozen=True)
class Case:
    key: str
    shape: Shape
    listen: float                   # seconds heard after the player connected
    cushion: Optional[str] = None   # "grows": by GROWTH_SHARE of the stretch; "holds": does not shrink
    connections: int = 1            # the player's connections over the span

    @property
    def replaced(self) -> bool:
        return self.connections > 1


CASES = [
    Case("steady", Shape(), 25, cushion="grows"),
    Case("freeze_2s_early", Shape(freezes=((5.0, 2.0),)), 20),
    # At 25 s the cushion has grown to 1.3 s at the most: the connection is
    # replaced after QUIET, and the burst of 1 s does not reach back to the
    # freeze: one cut, of the gap.
    Case("freeze_6s_at_25s", Shape(freezes=((25.0, 6.0),)), 35, connections=2),
    Case("two_freezes_2s", Shape(freezes=((5.0, 2.0), (13.0, 2.0))), 22),
    Case("thin_link", Shape(link=1.25), 20),
    Case("jitter", Shape(jitter=0.4), 20),
    Case("no_burst", Shape(burst=0), 20),
    Case("no_burst_with_jitter", Shape(burst=0, jitter=0.4), 20),
    # 0.7 %: past the 0.5 % a real server is off, so that a short run shows the
    # drift (0.14 s in 20 s), and within the STRETCH that holds it.
    Case("server_clock_fast", Shape(clock=1.007), 20),
    Case("server_clock_slow", Shape(clock=0.993), 20, cushion="holds"),
    # A connection dropped, or frozen for good, after steady playing: replaced
    # while the audio in hand plays. With Icecast's usual burst (64 KiB, 4 s)
    # the new connection is joined exactly where the old one ended; with none,
    # at its start, the gap skipped.
    Case("cut_with_burst", Shape(burst=65536, cut=12.0), 20, connections=2),
    Case("cut_no_burst", Shape(burst=0, cut=12.0), 20, connections=2),
    # Reset rather than closed: one new connection all the same, not a second
    # asking for the bytes from where the first stopped.
    Case("cut_by_reset", Shape(burst=65536, cut=12.0, reset=True), 20, connections=2),
    Case("freeze_10s", Shape(burst=65536, freezes=((12.0, 10.0),)), 22, connections=2),
]


def silence_allowed(shape: Shape, first_sound: float) -> "tuple[float, int, str]":
    """The most silence (s) and breaks a player that never skips needs on this
    network, its first sound first_sound seconds after the connection; and how
    that is made up.

    A freeze of d seconds at t is covered by the cushion then: the burst, and
    what slowing by STRETCH has added since the first sound (a player that slows
    more, or has paused before and so is further behind, holds more and needs
    less). What it does not cover is silence, and REFILL more in case the
    backlog that comes as the freeze ends falls short of what the player waits
    for before it goes on; jitter may hold that back by its own most. With no
    burst, START_BREAKS refills, each up to a chunk and the jitter late. SLACK is
    the sound server's share."""
    parts = [f"{SLACK:g} slack"]
    silence, breaks = SLACK, 0
    for at, d in shape.freezes:
        cushion = shape.burst_seconds + STRETCH * max(0.0, at - first_sound)
        # A freeze past QUIET is cut short: a new connection takes over then
        # (within a second, the player's look at its connection included).
        held = min(d, QUIET + 1)
        uncovered = held - cushion
        if uncovered > 0:
            silence += uncovered + REFILL + shape.jitter
            breaks += 1
            parts.append(f"freeze at {at:g} s: {held:g} - {cushion:.2f} cushion + {REFILL:g} refill")
    if shape.burst_seconds < REFILL:
        each = REFILL + shape.chunk + shape.jitter
        silence += START_BREAKS * each
        breaks += START_BREAKS
        parts.append(f"{START_BREAKS} refills of {each:.1f} with no burst")
    return silence, breaks, " + ".join(parts)


class NetworkTest(SoundCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        broadcast()     # the time-coded MP3, made before the first case's clock starts

    def check(self, case: Case):
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        station = stack.enter_context(ShapedStation(case.shape))
        rec = stack.enter_context(world.recorder(self.snd))

        clicked = self.click(PLAY)
        world.wait_until(station.listeners, CONNECT_TIMEOUT, "the player to connect")
        connected = station.listeners()[0].connected
        end = connected + case.listen
        rec.wait_recorded(end, "the case's span")
        self.assert_running("at the span's end")
        self.stop_player()
        rec.stop()
        samples, rate = timecode.read_wav(rec.path)
        heard = timecode.hear(samples, rate, rec.start_time, clicked, end)
        self.assertIsNotNone(heard.first_sound, f"{case.key}: no sound in {end - clicked:.0f} s")

        first = heard.first_sound - connected
        allowed, breaks, why = silence_allowed(case.shape, first)
        sent = station.sent_position
        early = heard.cushion_between(sent, heard.first_sound + EARLY[0], heard.first_sound + EARLY[1])
        late = heard.cushion_between(sent, end - LATE, end)
        self.report(case, heard, station, clicked, connected, allowed, breaks, why, early, late)

        listeners = station.listeners()
        with self.subTest("connections"):
            self.assertEqual(len(listeners), case.connections,
                             "connections made: the player left the station and came back"
                             if case.connections == 1 else "connections made")
        with self.subTest("heard"):
            self.assertGreaterEqual(heard.coverage, MIN_COVERAGE,
                                    "too little of the sound could be placed in the broadcast")
        jumps = [(round(t - connected, 1), round(j, 2)) for t, j in heard.jumps]
        gap = connections_gap(station, listeners) if case.replaced and len(listeners) > 1 else 0.0
        with self.subTest("nothing skipped but the gap between connections, in one cut"):
            if gap < CUT_TOLERANCE:
                self.assertEqual(heard.skipped, 0,
                                 f"skipped {heard.skipped:.2f} s: (s after connecting, jump) {jumps}")
            else:
                self.assertAlmostEqual(heard.skipped, gap, delta=CUT_TOLERANCE,
                                       msg=f"skipped {heard.skipped:.2f} s, the connections' gap {gap:.2f} s: "
                                           f"(s after connecting, jump) {jumps}")
                self.assertEqual(len(heard.jumps), 1, f"jumps {jumps}")
        with self.subTest("nothing repeated"):
            self.assertEqual(heard.repeated, 0,
                             f"repeated {heard.repeated:.2f} s: (s after connecting, jump) {jumps}")
        with self.subTest("played within the stretch"):
            self.assertIsNotNone(heard.rate)
            self.assertLessEqual(abs(heard.rate - 1), RATE_LIMIT + RATE_SLACK,
                                 f"the broadcast went by at {heard.rate:.4f} times the time played")
        with self.subTest("silence within what the cushion could not cover"):
            shown = [(round(t - connected, 1), round(d, 2)) for t, d in heard.breaks]
            self.assertLessEqual(heard.silence, allowed,
                                 f"{heard.silence:.2f} s of silence in breaks (s after connecting, length) {shown}; "
                                 f"allowed {allowed:.2f} s: {why}")
            self.assertLessEqual(len(heard.breaks), breaks, f"breaks {shown}, allowed {breaks}: {why}")
        if case.cushion:
            self.assertIsNotNone(early, "nothing heard at first to tell the delay behind the server by")
            self.assertIsNotNone(late, "nothing heard at the end to tell the delay behind the server by")
        if case.cushion == "grows":
            with self.subTest("the delay behind the server grows"):
                played = (end - LATE / 2) - (heard.first_sound + sum(EARLY) / 2)
                want = GROWTH_SHARE * STRETCH * played
                self.assertGreaterEqual(late - early, want,
                                        f"behind the server by {early:.2f} s at first, {late:.2f} s at the end: "
                                        f"it must grow by {want:.2f} s or more")
        if case.cushion == "holds":
            with self.subTest("the delay behind the server holds"):
                self.assertGreaterEqual(late, early - SHRINK_SLACK,
                                        f"behind the server by {early:.2f} s at first, {late:.2f} s at the end")

    def test_a_stop_while_reconnecting_silences_at_once_and_connects_no_more(self):
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        # Every connection of this station is dropped after 6 s: the player
        # connects again at once, and is stopped while that one is joined.
        station = stack.enter_context(ShapedStation(Shape(burst=65536, cut=6.0)))
        rec = stack.enter_context(world.recorder(self.snd))
        self.click(PLAY)
        world.wait_until(lambda: len(station.listeners()) >= 2, 6.0 + CONNECT_TIMEOUT, "a second connection")
        t = self.click(STOP)
        rec.wait_recorded(t + STOP_SILENT[1])
        level = rec.since(t).rms_dbfs(t + STOP_SILENT[0], t + STOP_SILENT[1])
        self.assertLess(level, -60, f"sound ({level:.1f} dBFS) after the stop")
        time.sleep(6.0)
        self.assertEqual(len(station.listeners()), 2, "a connection after the stop")
        self.assert_running("after the stop")

    def report(self, case, heard, station, clicked, connected, allowed, breaks, why, early, late):
        """Prints the case's numbers and keeps them, with the delay behind the
        server over time, in the log directory."""
        sent = station.sent_position
        marks = {}
        for mark in range(0, int(case.listen) + 1, 5):
            value = heard.cushion_between(sent, connected + mark - 0.5, connected + mark + 0.5)
            if value is not None:
                marks[mark] = round(value, 2)
        fmt = lambda v: "?" if v is None else f"{v:.2f}"  # noqa: E731
        print(f"\n{case.key}: connected {connected - clicked:.2f} s after the click; {heard.describe(clicked)}; "
              f"silence allowed {allowed:.2f} s in {breaks} breaks ({why}); behind the server "
              f"{fmt(early)} s at first, {fmt(late)} s at the end, by second: {marks}", file=sys.stderr)
        series = [(round(t - connected, 3), round(c, 3)) for t, c in heard.cushion(sent)]
        (world.log_dir() / f"network-{case.key}.json").write_text(json.dumps({
            "shape": dataclasses.asdict(case.shape), "listen": case.listen,
            "connected_after_click": connected - clicked, "connections": len(station.listeners()),
            "first_sound": heard.first_sound - connected,
            "breaks": [(t - connected, d) for t, d in heard.breaks], "silence": heard.silence,
            "silence_allowed": allowed, "breaks_allowed": breaks,
            "jumps": [(t - connected, j) for t, j in heard.jumps],
            "skipped": heard.skipped, "repeated": heard.repeated, "rate": heard.rate, "coverage": heard.coverage,
            "behind_early": early, "behind_late": late, "behind": series[::5],
            "sent": [(t - connected, b) for t, b in station.listeners()[0].log],
        }, indent=1))


def connections_gap(station: ShapedStation, listeners) -> float:
    """Broadcast seconds between the end of what the first connection sent and
    the start of the second: what a player that joins them can only skip."""
    old_end = station.broadcast.position_sent(listeners[0].log[-1][1])
    new_start = station.broadcast.position_sent(listeners[1].first_byte)
    return max(0.0, new_start - old_end)


for _case in CASES:
    setattr(NetworkTest, f"test_{_case.key}", lambda self, case=_case: self.check(case))


if __name__ == "__main__":
    unittest.main()
