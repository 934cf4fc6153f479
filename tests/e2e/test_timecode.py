"""The tools test_network.py hears the player with, tried without the world: the
time code's analysis (timecode.py) on generated signals with known skips,
repeats and silences, through MP3 and a time stretch as the player's would be;
and the shaped station's schedule of sends (shaped_station.py).

    /usr/bin/python3 -m unittest -v test_timecode      (from tests/e2e; a few seconds)

The signals: a stretch of the code, encoded as the station's MP3, decoded with
mpg123 and stretched with GStreamer's `pitch` (at one tempo, or moving in steps
of 0.001 every 100 ms as a player would move it), resampled to the sink's 48 kHz;
then cut, repeated, paused or dropped here, sample by sample.
"""

import array
import dataclasses
import math
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Callable, Optional, Union

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import shaped_station  # noqa: E402
import timecode  # noqa: E402
from shaped_station import BYTES_PER_SECOND, Shape  # noqa: E402

SINK_RATE = 48000
CODE_START = 4.0        # broadcast position the signals start at: the code's low end, where
                        # the station's cases begin and a block has fewest crossings
CODE_SECONDS = 13.0
LEAD_OUT = 0.5          # s left off each render's start: the encoder's delay and the stretch's start-up
TAIL_OUT = 0.3          # and off its end: what the stretch held back
JUMP_TOLERANCE = 0.020  # s, on the size of a jump found
BREAK_TOLERANCE = 0.003  # s, on a break's length (its edges are found to the sample)


def tempo_ramp(position: float) -> float:
    """1 for a second, down to 0.97 in steps of 0.001 every 100 ms, held, up to
    1.03 the same way, held, back to 1: position is seconds into the input."""
    steps = int(position / 0.1)
    path = [1.0] * 10 + [1 - 0.001 * k for k in range(1, 31)] + [0.97] * 10 + \
        [0.97 + 0.001 * k for k in range(1, 61)] + [1.03] * 10 + [1.03 - 0.001 * k for k in range(1, 31)]
    return path[steps] if steps < len(path) else 1.0


Tempo = Union[float, Callable[[float], float]]


def render(mp3: Path, out: Path, tempo: Tempo) -> array.array:
    """The MP3 decoded as the player decodes it, through `pitch` at tempo, at the
    sink's rate: the first channel, lead-in and tail left off."""
    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"filesrc location={mp3} ! mpegaudioparse ! mpg123audiodec ! audioconvert ! pitch name=stretch ! "
        f"audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate={SINK_RATE},channels=2 ! wavenc ! "
        f"filesink location={out}")
    stretch = pipeline.get_by_name("stretch")
    if callable(tempo):
        # As a player sets it while playing: on the streaming thread, between buffers.
        def on_buffer(pad, info):
            stretch.set_property("tempo", tempo(info.get_buffer().pts / Gst.SECOND))
            return Gst.PadProbeReturn.OK
        stretch.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_buffer)
    else:
        stretch.set_property("tempo", tempo)
    pipeline.set_state(Gst.State.PLAYING)
    msg = pipeline.get_bus().timed_pop_filtered(60 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if msg is None or msg.type != Gst.MessageType.EOS:
        raise RuntimeError(f"rendering {mp3} at {tempo}: {msg.parse_error() if msg else 'no end'}")
    samples, rate = timecode.read_wav(out)
    assert rate == SINK_RATE
    return samples[round(LEAD_OUT * rate):len(samples) - round(TAIL_OUT * rate)]


# -- what a player may do to the audio, at `at` s into a render


def _n(seconds: float) -> int:
    return round(seconds * SINK_RATE)


def cut(at: float, seconds: float):
    """Skips `seconds` of the broadcast."""
    return at, lambda s, i: s[:i] + s[i + _n(seconds):]


def repeat(at: float, seconds: float):
    """Plays the last `seconds` again."""
    return at, lambda s, i: s[:i] + s[i - _n(seconds):i] + s[i:]


def pause(at: float, seconds: float):
    """Stops for `seconds` and goes on where it stopped."""
    return at, lambda s, i: s[:i] + array.array("h", bytes(2 * _n(seconds))) + s[i:]


def drop(at: float, seconds: float):
    """Falls silent for `seconds` and goes on at the broadcast's "now": the audio that
    came late is lost, as a sink whose clock ran on drops it."""
    return at, lambda s, i: s[:i] + array.array("h", bytes(2 * _n(seconds))) + s[i + _n(seconds):]


def stray_onset(at: float):
    """The 20 ms from `at` on replaced by sound that is not the code's, as a stream
    joined mid-way may begin: its first MP3 frame, decoded without the data it
    leans on, comes out quieter and sharp (6 % here), running smoothly into what
    follows. Heard as a block, it places the sound's start 0.27 s late."""
    def edit(s, i):
        n = _n(0.020)
        rise = next(k for k in range(i + n, len(s)) if s[k - 1] < 0 <= s[k])   # an upward crossing
        period = next(k for k in range(rise + 1, len(s)) if s[k - 1] < 0 <= s[k]) - rise
        peak = max(s[i + n:i + n + 4 * period])
        join = 2 * math.pi * (i + n - rise) / period     # the code's phase where the onset ends
        onset = array.array("h", (round(peak * (0.25 + 0.75 * k / n) *
                                        math.sin(join + 2 * math.pi * 1.06 * (k - n) / period)) for k in range(n)))
        return s[:i] + onset + s[i + n:]
    return at, edit


def edited(samples: array.array, edits) -> array.array:
    """The edits made, the latest first, so that each one's time is the render's;
    of two at one moment, the one listed first ends up after the other."""
    for at, edit in sorted(edits, key=lambda e: -e[0]):
        samples = edit(samples, _n(at))
    return samples


@dataclasses.dataclass(frozen=True)
class Signal:
    name: str
    tempo: str                      # a key of TEMPOS
    edits: tuple = ()
    jumps: tuple = ()               # the jumps expected, in order: + skipped, - repeated
    breaks: tuple = ()              # the silences expected, in order (s)
    behind: Optional[float] = None  # how much further behind a server sending in real time
                                    # the sink ends than it starts (s)


TEMPOS = {"1": 1.0, "0.97": 0.97, "1.03": 1.03, "ramp": tempo_ramp}

# Twelve skips and repeats of the resolution, in turn, between 0.6 and 10 s at
# uneven spacing: each must be found, at its size.
AT_THE_RESOLUTION = tuple((cut if k % 2 == 0 else repeat)(0.6 + 0.79 * k + 0.013 * k * k, timecode.RESOLUTION)
                          for k in range(12))

SIGNALS = [
    Signal("clean", "1", behind=0.0),
    Signal("3 % slower", "0.97"),
    Signal("3 % faster", "1.03"),
    Signal("a tempo moving between 0.97 and 1.03", "ramp"),
    Signal("skips and repeats of 100 ms, tempo moving", "ramp", AT_THE_RESOLUTION,
           jumps=tuple(timecode.RESOLUTION * (1 if k % 2 == 0 else -1) for k in range(12))),
    Signal("a skip of 150 ms, then a repeat of 400 ms, 3 % slower", "0.97",
           (cut(3.0, 0.150), repeat(7.0, 0.400)), jumps=(0.150, -0.400)),
    Signal("a pause that goes on where it stopped", "1", (pause(4.0, 0.700),), breaks=(0.700,), behind=0.700),
    Signal("two pauses, 3 % slower", "0.97", (pause(3.0, 1.100), pause(8.0, 0.250)), breaks=(1.100, 0.250)),
    Signal("silence where the late audio was dropped", "1", (drop(4.0, 0.800),), jumps=(0.800,),
           breaks=(0.800,), behind=0.0),
    Signal("a first sound that is not the code's", "1", (stray_onset(0.0),)),
    Signal("a pause whose resume plays 100 ms again", "1", (repeat(4.0, 0.100), pause(4.0, 0.500)),
           jumps=(-0.100,), breaks=(0.500,), behind=0.600),
]


class TimeCodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Path(cls.enterClassContext(tempfile.TemporaryDirectory(prefix="kelvo-timecode-")))
        wav, mp3 = cls.dir / "code.wav", cls.dir / "code.mp3"
        timecode.write_code(wav, CODE_SECONDS, start=CODE_START)
        timecode.encode_mp3(wav, mp3)
        cls.renders = {key: render(mp3, cls.dir / f"render-{i}.wav", tempo)
                       for i, (key, tempo) in enumerate(TEMPOS.items())}

    def check(self, signal: Signal):
        samples = edited(self.renders[signal.tempo], signal.edits)
        start = 1000.0      # the recording's wall clock: any will do
        heard = timecode.hear(samples, SINK_RATE, start)
        report = heard.describe(start)

        self.assertGreaterEqual(heard.coverage, 0.95, report)
        self.assertAlmostEqual(heard.first_sound, start, delta=0.002, msg=report)
        self.assertEqual(len(heard.jumps), len(signal.jumps), report)
        for (_, found), meant in zip(heard.jumps, signal.jumps):
            self.assertAlmostEqual(found, meant, delta=JUMP_TOLERANCE, msg=report)
        self.assertAlmostEqual(heard.skipped, sum(j for j in signal.jumps if j > 0), delta=0.05, msg=report)
        self.assertAlmostEqual(heard.repeated, -sum(j for j in signal.jumps if j < 0), delta=0.05, msg=report)
        self.assertEqual(len(heard.breaks), len(signal.breaks), report)
        for (_, found), meant in zip(heard.breaks, signal.breaks):
            self.assertAlmostEqual(found, meant, delta=BREAK_TOLERANCE, msg=report)
        if isinstance(TEMPOS[signal.tempo], float):
            self.assertAlmostEqual(heard.rate, TEMPOS[signal.tempo], delta=0.003, msg=report)
        if signal.behind is not None:
            # A server that sends one broadcast second a second: what it has sent
            # by t is t plus a constant, which the difference takes out.
            end = heard.end
            first = heard.cushion_between(lambda t: t, start, start + 1)
            last = heard.cushion_between(lambda t: t, end - 1, end)
            self.assertAlmostEqual(last - first, signal.behind, delta=0.015, msg=report)

    def test_positions_follow_the_broadcast_through_a_time_stretch(self):
        # The delay behind a server that sends in real time grows by what the
        # sink plays slower: 3 % of the time it plays.
        samples = self.renders["0.97"]
        heard = timecode.hear(samples, SINK_RATE, 0.0)
        (t0, p0), (t1, p1) = heard.positions[0], heard.positions[-1]
        self.assertAlmostEqual(p0, CODE_START + LEAD_OUT * 0.97, delta=0.05)
        self.assertAlmostEqual((p1 - p0) / (t1 - t0), 0.97, delta=0.002)
        grown = heard.cushion_between(lambda t: t, t1 - 1, t1 + 1) - heard.cushion_between(lambda t: t, t0, t0 + 1)
        self.assertAlmostEqual(grown, 0.03 * (t1 - t0 - 0.5), delta=0.02)

    def test_first_sound_and_the_silence_at_the_end(self):
        quiet = array.array("h", bytes(2 * _n(0.3)))
        samples = quiet + self.renders["1"][:_n(3.0)] + quiet
        heard = timecode.hear(samples, SINK_RATE, 50.0)
        self.assertAlmostEqual(heard.first_sound, 50.3, delta=0.002)
        # The window ends in silence: a break that lasts to its end.
        self.assertEqual(len(heard.breaks), 1, heard.describe(50.0))
        self.assertAlmostEqual(heard.breaks[0][0], 53.3, delta=0.002)
        self.assertAlmostEqual(heard.breaks[0][1], 0.3, delta=0.002)
        self.assertEqual(heard.jumps, [])

    def test_nothing_heard_in_silence(self):
        heard = timecode.hear(array.array("h", bytes(2 * SINK_RATE)), SINK_RATE, 0.0)
        self.assertIsNone(heard.first_sound)
        self.assertEqual((heard.breaks, heard.positions, heard.jumps), ([], [], []))


for _signal in SIGNALS:
    setattr(TimeCodeTest, "test_" + "".join(c if c.isalnum() else "_" for c in _signal.name).strip("_"),
            lambda self, signal=_signal: self.check(signal))


class ShapedScheduleTest(unittest.TestCase):
    """When the shaped station's sends go out, and how much each carries."""

    @staticmethod
    def sends(shape: Shape, seconds: float):
        """The schedule's sends up to `seconds`, for a broadcast of BYTES_PER_SECOND
        times the clock, the burst first."""
        out = []
        for t, total in shaped_station.schedule(shape, lambda t: shape.burst + int(
                t * BYTES_PER_SECOND * shape.clock)):
            if t > seconds:
                return out
            out.append((t, total))

    def test_each_shape_delivers_the_broadcast_no_sooner_than_made_and_in_order(self):
        shapes = {
            "steady": Shape(),
            "freezes": Shape(freezes=((2.0, 1.5), (6.0, 3.0))),
            "jitter": Shape(jitter=0.4),
            "thin link": Shape(link=1.25),
            "no burst, jitter": Shape(burst=0, jitter=0.4),
            "fast clock": Shape(clock=1.02),
        }
        for name, shape in shapes.items():
            with self.subTest(name):
                sends = self.sends(shape, 20.0)
                times = [t for t, _ in sends]
                totals = [n for _, n in sends]
                self.assertEqual(times, sorted(set(times)))
                self.assertEqual(totals, sorted(totals))
                for t, total in sends:
                    self.assertLessEqual(total, shape.burst + t * BYTES_PER_SECOND * shape.clock + 1)
                # Whatever the shape, the broadcast keeps coming: the last second's is there.
                self.assertGreaterEqual(totals[-1], shape.burst + 18.0 * BYTES_PER_SECOND * shape.clock)

    def test_a_freeze_sends_nothing_then_its_backlog_at_once(self):
        sends = self.sends(Shape(freezes=((2.0, 1.5),)), 5.0)
        self.assertEqual([t for t, _ in sends if 2.0 <= t < 3.5], [])
        # The backlog goes with the chunk due as the freeze ends.
        (t, total), = [(t, n) for t, n in sends if t == 3.5]
        self.assertEqual(total, Shape().burst + int(3.5 * BYTES_PER_SECOND))
        self.assertEqual(sends[0], (0.0, Shape().burst))

    def test_a_thin_link_carries_its_rate_in_clumps_a_second_apart(self):
        shape = Shape(link=1.25)
        sends = self.sends(shape, 10.0)
        self.assertEqual([t for t, _ in sends], [float(s) for s in range(1, 11)])
        carried = [b - a for (_, a), (_, b) in zip([(0, 0)] + sends, sends)]
        # Full clumps while the burst's backlog lasts, then what the broadcast brings.
        self.assertEqual(carried[:4], [int(1.25 * BYTES_PER_SECOND)] * 4)
        self.assertTrue(all(abs(c - BYTES_PER_SECOND) <= 2000 for c in carried[6:]), carried)


if __name__ == "__main__":
    unittest.main()
