"""A time code that tells, for each 50 ms the sink plays, where in the broadcast it
comes from; and what a recording of it shows: the first sound, breaks (silence
after the first sound), audio skipped and audio repeated, and the delay behind
the server.

The code is one sine that sweeps up at SWEEP Hz a second from F0 at broadcast
position 0, so that its frequency gives the position, (f - F0) / SWEEP, modulo
PERIOD. A single tone comes through 128 kbit/s MP3 unharmed; a resampler keeps
its frequency, and so does a time stretch that keeps the pitch: the stretch
splices the broadcast in pieces of tens of ms, and the position heard moves by
no more than a splice. Through lamemp3enc, mpg123 and `pitch` or `scaletempo`
at 0.97 or 1.03 the positions of 50 ms blocks lie within 13 ms of a straight
line (3 ms RMS), well inside RESOLUTION.

A block's frequency comes from its upward zero crossings, each placed between
two samples by linear interpolation: a quadratic fit of their times against
their count gives the period at the block's middle. A block cut by a jump or by
the edge of a silence fits badly and is left out.

A skip or a repeat is a step in what the sink plays ahead of the time it has
played: position minus audible time since the first sound. Silence does not
count as time played, so a player that pauses and resumes where it stopped
shows no step across its break, and one that drops what came late shows the
audio it dropped. A stretch only tilts the line, by 3 % at most.

Positions are broadcast seconds; times are wall-clock seconds (time.time()), a
recording's start_time giving its first sample's. No world is needed here: the
self-test (test_timecode.py) hears generated signals.
"""

from __future__ import annotations

import array
import bisect
import dataclasses
import math
import statistics
import subprocess
import wave
from pathlib import Path
from typing import Callable, Optional, Sequence

F0 = 300.0              # Hz at broadcast position 0
SWEEP = 40.0            # Hz per second of broadcast
PERIOD = 80.0           # s after which the code starts again; 3500 Hz at its top
LEVEL = 0.5             # the sine's peak, of full scale
SOURCE_RATE = 44100     # of the generated code, as the station's encoder takes it

BLOCK = 0.050           # s of audio each position is heard from
STEP = 0.010            # s, the grid on which silence is found (refined to the sample)
SILENT_DBFS = -50.0     # a step whose peak stays below this is silent; the code
                        # at volume 50 peaks at -24 dBFS
MIN_CROSSINGS = 8       # in a block: below 8 the fit says little (the code's lowest
                        # frequency gives 15)
FIT_RESIDUAL = 0.05     # periods (RMS): a block whose crossings stray more is not one
                        # clean piece of the code
STEADY = 10 ** (3 / 20)  # the most a block's 10 ms peaks may differ (3 dB): where sound
                        # starts, fades in or out, the code is not clean (the first
                        # decoded frame of a stream joined mid-way is not)
JUMP_WINDOW = 4         # blocks either side of a jump whose medians it is measured between
RESOLUTION = 0.100      # s: skips and repeats from here up are always found
JUMP_SEEN = 0.060       # s: jumps from here up are found and counted. A skip or a
                        # repeat of RESOLUTION measures within 20 ms of its size;
                        # on a clean run, stretched or not, steps stay under 20 ms.


# --------------------------------------------------------------------------
# the code


def frequency_at(position: float) -> float:
    return F0 + SWEEP * (position % PERIOD)


def position_of(frequency: float) -> Optional[float]:
    """Broadcast position (0 <= p < PERIOD) of a frequency of the code; None outside it."""
    p = (frequency - F0) / SWEEP
    return p if 0.0 <= p < PERIOD else None


def write_code(path: Path, seconds: float, start: float = 0.0, rate: int = SOURCE_RATE) -> None:
    """The code from broadcast position `start` on, `seconds` long, as a 16-bit
    stereo WAV (both channels alike). Within one period: it does not wrap."""
    if start < 0 or start + seconds > PERIOD:
        raise ValueError(f"{start}..{start + seconds} s is not within one period of {PERIOD} s")
    n = round(seconds * rate)
    frames = array.array("h", bytes(4 * n))
    amplitude = LEVEL * 32767
    for i in range(n):
        t = start + i / rate
        v = round(amplitude * math.sin(2 * math.pi * (F0 * t + 0.5 * SWEEP * t * t)))
        frames[2 * i] = frames[2 * i + 1] = v
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames.tobytes())


def encode_mp3(wav: Path, mp3: Path, kbps: int = 128) -> None:
    """The WAV as CBR MP3, as the station's encoder makes it."""
    subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={wav}", "!", "wavparse", "!", "audioconvert",
                    "!", "lamemp3enc", "target=bitrate", f"bitrate={kbps}", "cbr=true", "!",
                    "filesink", f"location={mp3}"], check=True, capture_output=True, timeout=120)


def read_wav(path: Path) -> "tuple[array.array, int]":
    """The first channel of a 16-bit WAV, and its rate."""
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: not 16-bit")
        channels, rate = w.getnchannels(), w.getframerate()
        raw = array.array("h", w.readframes(w.getnframes()))
    return raw[0::channels], rate


# --------------------------------------------------------------------------
# hearing a recording


@dataclasses.dataclass
class Heard:
    """What a recording shows between `start` and `end` (wall clock)."""
    start: float
    end: float
    first_sound: Optional[float]
    breaks: "list[tuple[float, float]]"        # (wall clock, seconds) of each silence after the first sound
    positions: "list[tuple[float, float]]"     # (wall clock, broadcast position) of each block heard
    blocks: int                                # 50 ms blocks within sound, heard or not
    jumps: "list[tuple[float, float]]"         # (wall clock, seconds: + skipped, - repeated), JUMP_SEEN and up
    rate: Optional[float]                      # broadcast seconds a second played, jumps aside

    @property
    def silence(self) -> float:
        return sum(d for _, d in self.breaks)

    @property
    def skipped(self) -> float:
        return sum(j for _, j in self.jumps if j > 0)

    @property
    def repeated(self) -> float:
        return sum(-j for _, j in self.jumps if j < 0)

    @property
    def coverage(self) -> float:
        """The share of the blocks within sound whose position was heard."""
        return len(self.positions) / self.blocks if self.blocks else 0.0

    def cushion(self, sent: Callable[[float], Optional[float]]) -> "list[tuple[float, float]]":
        """The delay behind the server at each block heard: the broadcast position
        the server had sent by then (sent(t), None before it sent any) less the one
        the sink plays."""
        out = []
        for t, p in self.positions:
            s = sent(t)
            if s is not None:
                out.append((t, s - p))
        return out

    def cushion_between(self, sent: Callable[[float], Optional[float]], t0: float, t1: float) -> Optional[float]:
        """The median delay behind the server from t0 to t1 (None where nothing was heard)."""
        values = [c for t, c in self.cushion(sent) if t0 <= t < t1]
        return statistics.median(values) if values else None

    def describe(self, since: float) -> str:
        """One line of the numbers, times in seconds after `since`."""
        first = "never" if self.first_sound is None else f"{self.first_sound - since:.2f} s"
        breaks = ", ".join(f"{d:.2f} s at {t - since:.1f}" for t, d in self.breaks) or "none"
        jumps = ", ".join(f"{j:+.2f} s at {t - since:.1f}" for t, j in self.jumps) or "none"
        rate = "?" if self.rate is None else f"{self.rate:.4f}"
        return (f"first sound {first}; breaks {breaks}; silence {self.silence:.2f} s; skipped "
                f"{self.skipped:.2f} s; repeated {self.repeated:.2f} s; jumps {jumps}; rate {rate}; "
                f"heard {self.coverage:.0%} of {self.blocks} blocks")


def hear(samples: Sequence[int], rate: int, start_time: float,
         t0: Optional[float] = None, t1: Optional[float] = None) -> Heard:
    """Hears 16-bit samples (one channel) recorded from wall-clock start_time,
    from t0 to t1 (the whole recording by default)."""
    step = round(STEP * rate)
    per_block = round(BLOCK / STEP)
    a = 0 if t0 is None else min(len(samples), max(0, round((t0 - start_time) * rate)))
    b = len(samples) if t1 is None else min(len(samples), max(a, round((t1 - start_time) * rate)))
    b = a + (b - a) // step * step
    at = lambda i: start_time + i / rate  # noqa: E731 (wall clock of a sample index)
    limit = 32768 * 10 ** (SILENT_DBFS / 20)

    def loud(i: int) -> bool:
        return abs(samples[i]) >= limit

    peaks = [max(max(samples[i:i + step]), -min(samples[i:i + step])) for i in range(a, b, step)]
    steps = [peak >= limit for peak in peaks]
    if True not in steps:
        return Heard(at(a), at(b), None, [], [], 0, [], None)
    first_step = steps.index(True)
    i_first = next(i for i in range(a + first_step * step, b) if loud(i))

    # Runs of sound and of silence after the first sound, on the step grid;
    # each silence's edges then found to the sample.
    runs, silences = [], []
    j = first_step
    while j < len(steps):
        k = j
        while k < len(steps) and steps[k] == steps[j]:
            k += 1
        (runs if steps[j] else silences).append((j, k))
        j = k
    breaks_at = []      # sample indices [from, to) of each silence
    for j, k in silences:
        lo = a + j * step
        begin = next((i + 1 for i in range(lo - 1, lo - step - 1, -1) if loud(i)), lo)
        hi = a + k * step
        end = next((i for i in range(hi, min(b, hi + step)) if loud(i)), hi)
        breaks_at.append((begin, end))

    def played(i: float) -> float:
        """Audible time from the first sound to sample index i."""
        quiet = sum(max(0.0, min(i, e) - s) for s, e in breaks_at)
        return (i - i_first - quiet) / rate

    # Each block within a run of sound, its grid laid from the run's start.
    segment = samples[a:b]
    crossings = [a + i + x / (x - y) for i, (x, y) in enumerate(zip(segment, segment[1:])) if x < 0 <= y]
    blocks, heard = 0, []       # heard: (sample index of the middle, position)
    for j, k in runs:
        for m in range(j, k - per_block + 1, per_block):
            blocks += 1
            if max(peaks[m:m + per_block]) > STEADY * min(peaks[m:m + per_block]):
                continue    # sound starting or ending, whose first and last ms are not the code's
            lo, hi = a + m * step, a + (m + per_block) * step
            found = _fit(crossings[bisect.bisect_left(crossings, lo):bisect.bisect_left(crossings, hi)])
            if found is None:
                continue
            middle, period = found
            p = position_of(rate / period)
            if p is not None:
                heard.append((middle, p))
    # Where the code starts its period again, the positions run on past it.
    unwrapped = []
    for i, p in heard:
        if unwrapped:
            p += PERIOD * round((unwrapped[-1][1] - p) / PERIOD)
        unwrapped.append((i, p))

    ahead = [p - played(i) for i, p in unwrapped]
    jumps = _jumps(ahead)
    jump_list = [((at(unwrapped[n - 1][0]) + at(unwrapped[n][0])) / 2, size) for n, size in jumps]
    return Heard(at(a), at(b), at(i_first),
                 [(at(s), (e - s) / rate) for s, e in breaks_at],
                 [(at(i), p) for i, p in unwrapped], blocks, jump_list,
                 _rate(unwrapped, jumps, played))


def _fit(times: "list[float]") -> "Optional[tuple[float, float]]":
    """(time, period) at the middle of a block's crossings, both in samples, from a
    quadratic fit of their times against their count; None for a bad fit."""
    n = len(times)
    if n < MIN_CROSSINGS:
        return None
    centre = (n - 1) / 2
    xs = [k - centre for k in range(n)]
    s2 = sum(x * x for x in xs)
    s4 = sum(x ** 4 for x in xs)
    t0 = sum(times)
    t1 = sum(x * t for x, t in zip(xs, times))
    t2 = sum(x * x * t for x, t in zip(xs, times))
    # Symmetric about the middle, the linear term stands apart from the other two.
    period = t1 / s2
    det = n * s4 - s2 * s2
    middle = (t0 * s4 - s2 * t2) / det
    curve = (n * t2 - s2 * t0) / det
    if period <= 0:
        return None
    residual = math.sqrt(sum((t - middle - period * x - curve * x * x) ** 2 for x, t in zip(xs, times)) / n)
    return (middle, period) if residual <= FIT_RESIDUAL * period else None


def _jumps(ahead: "list[float]") -> "list[tuple[int, float]]":
    """(index of the first block after it, size) of each step of JUMP_SEEN or more
    in how far the sink is ahead of its own audible time.

    Between each two neighbouring blocks the step is the median of up to
    JUMP_WINDOW blocks after less that of up to JUMP_WINDOW before (3 at least),
    so a stray block moves neither. A step shows in a few neighbouring boundaries; the
    largest stands for them."""
    half = 3    # blocks either side at least, so that one stray block moves no median
    steps = []
    for n in range(half, len(ahead) - half + 1):
        before = ahead[max(0, n - JUMP_WINDOW):n]
        after = ahead[n:n + JUMP_WINDOW]
        steps.append((n, statistics.median(after) - statistics.median(before)))
    found: "list[tuple[int, float]]" = []
    for n, size in steps:
        if abs(size) < JUMP_SEEN:
            continue
        if found and n - found[-1][0] < JUMP_WINDOW and (size > 0) == (found[-1][1] > 0):
            if abs(size) > abs(found[-1][1]):
                found[-1] = (n, size)
            continue
        found.append((n, size))
    return found


def _rate(heard: "list[tuple[float, float]]", jumps: "list[tuple[int, float]]",
          played: Callable[[float], float]) -> Optional[float]:
    """Least-squares slope of position against audible time, each jump taken out."""
    if len(heard) < 2:
        return None
    xs, ys, offset, pending = [], [], 0.0, list(jumps)
    for n, (i, p) in enumerate(heard):
        while pending and pending[0][0] <= n:
            offset += pending.pop(0)[1]
        xs.append(played(i))
        ys.append(p - offset)
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else None
