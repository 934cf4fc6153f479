#!/usr/bin/python3
"""How clean the tempo stage is at the small rates the player would use, and what it
costs: GStreamer's `pitch` (SoundTouch; its `tempo` taken while playing) beside
`scaletempo` (which follows a seek's rate) and beside no stage at all, offline.

    /usr/bin/python3 bench/stretch_quality.py [--cost-minutes 10] [--cost-rounds 3]

Needs python3-numpy, gstreamer1.0-plugins-good (scaletempo, lamemp3enc, mpg123audiodec)
and gstreamer1.0-plugins-bad (pitch). No sound device: every pipeline renders into an
appsink or a fakesink as fast as it goes. About a minute on two cores, plus the cost runs
(about 10 s of CPU each at 10 minutes of audio).

The test signals are made here (44.1 kHz stereo, both channels alike) and heard two
ways: clean (a float WAV through wavparse) and as 128 kbit/s CBR MP3 (lamemp3enc,
then mpegaudioparse ! mpg123audiodec, the player's decoder). Each is rendered through

    <source> ! audioconvert ! [stage] ! audioconvert ! F32 ! appsink

where the stage is nothing, `pitch tempo=T` (T = 1.01, 1.005, 1, 0.995, 0.99, 0.98, 0.97, or the
ramp: 1 -> 0.97 -> 1 in steps of 0.001 every 100 ms of stream, set on the element
while it plays, as the player would), or `audio/x-raw,format=F32LE ! scaletempo`
after a flushing seek of rate T (scaletempo takes no other tempo, so no ramp).

What is measured (left channel; the first and last second of a tone left out):
- tones, 440 Hz and 3 kHz at -6 dBFS, 12 s steady (13 s for the ramp):
  - frequency: over an 8 s window (Blackman-Harris, peak interpolated), as an error
    against the source; and the worst 250 ms window;
  - wobble: the largest departure of the instantaneous frequency (phase of the
    analytic signal, averaged over 5 ms) from the source, in % (wow and flutter);
  - residual: the power from 20 Hz to 20 kHz outside +-1 Hz of the tone and of its
    harmonics, against the tone's (THD+N-like without the harmonics, dB); and the
    part of it farther than NEAR_HZ from the tone and its harmonics (what is not a
    slow modulation of the tone itself);
  - level swing: peak-to-valley of the tone's envelope (analytic signal, 2 ms), dB;
  - step detector: x[n] - 2cos(w)x[n-1] + x[n-2] cancels a steady sine of frequency
    w exactly, so its largest output against the tone's amplitude shows any
    discontinuity (dB re tone).
- clicks: single-sample impulses at -6 dBFS, 4 per second for 60 s (0.5 s of silence
  either side); the ramp repeats every 13 s over them. For each click: the share of
  the energy within +-20 ms of its peak that lies within +-1 ms (sharpness); the
  loudest sample 1 to 100 ms either side against the peak (echo: a doubled or smeared
  click), and its delay; the peak against the same click without the stage (a click
  caught in a cross-fade comes out weaker). Clicks are matched in order to the
  renders without the stage.
- the stage in the pipeline: input taken before its first output; samples held in
  it (input frames in less output frames times the tempo, seen at each input buffer
  after the first second); output timestamps against the output sample count; the
  latency it answers to a query at 11.5 s of input (min / max, after the ramp for
  the ramp); latency and duration-changed messages it posts.
- cost: user+sys CPU of a process rendering --cost-minutes of MP3 (pink noise and a
  tone) through the chain to a fakesink as fast as it goes, median of --cost-rounds
  rounds taken in turn, less the same chain without the stage.

Verdicts, per stage and tempo, on the thresholds named by the constants below:
- frequency more than FREQ_TOL_PCT off the source, steady or in any 250 ms window;
- wobble above WOBBLE_PCT (the hi-fi bar for wow and flutter);
- residual beyond NEAR_HZ above FAR_FLOOR_DB re tone and more than FAR_MARGIN_DB
  above the same source without the stage;
- level swing more than SWING_MARGIN_DB above the same source without the stage;
- step detector above STEP_FLOOR_DB re tone and more than STEP_MARGIN_DB above the
  same source without the stage;
- a click with an echo above ECHO_DB that is ECHO_MARGIN_DB above the same click's
  without the stage; a median sharpness SHARPNESS_DROP below; a click more than
  CLICK_LOSS_DB weaker than without the stage; a click lost or added.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Optional

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp  # noqa: E402,F401  (GstApp: appsink's methods)

try:
    import numpy as np
except ImportError:  # pragma: no cover
    sys.exit("needs numpy: apt-get install -y --no-install-recommends python3-numpy")

RATE = 44100
MS = RATE // 1000
TEMPOS = (1.01, 1.005, 1.0, 0.995, 0.99, 0.98, 0.97)
TONE_FREQS = (440.0, 3000.0)
AMPLITUDE = 0.5  # -6 dBFS
TONE_SECONDS = 12.0
CLICK_SECONDS = 60.0
CLICK_MARGIN = 0.5  # silence before the first click and after the last
CLICKS_PER_SECOND = 4
RAMP_STEP = 0.001  # tempo change per step
RAMP_PERIOD = 0.1  # seconds of stream between steps
RAMP_LOW = 0.97
# One ramp cycle, in seconds of input: 1.0 until DOWN, down to RAMP_LOW, held, up to 1.0.
RAMP_DOWN, RAMP_HOLD, RAMP_UP, RAMP_DONE, RAMP_CYCLE = 2.0, 5.0, 8.0, 11.0, 13.0

FREQ_TOL_PCT = 0.1
WOBBLE_PCT = 0.1
NEAR_HZ = 50.0
FAR_FLOOR_DB = -50.0
FAR_MARGIN_DB = 3.0
SWING_MARGIN_DB = 0.5
STEP_FLOOR_DB = -40.0
STEP_MARGIN_DB = 6.0
ECHO_DB = -30.0
ECHO_MARGIN_DB = 3.0
SHARPNESS_DROP = 0.05
CLICK_LOSS_DB = 3.0


# ---------------------------------------------------------------- signals


def ramp_tempo(t: float) -> float:
    """The ramp's tempo at t seconds of input, in RAMP_STEP steps every RAMP_PERIOD."""
    t %= RAMP_CYCLE
    steps = round((1.0 - RAMP_LOW) / RAMP_STEP)
    if RAMP_DOWN <= t < RAMP_HOLD:
        return round(1.0 - min(steps, int((t - RAMP_DOWN) / RAMP_PERIOD) + 1) * RAMP_STEP, 6)
    if RAMP_HOLD <= t < RAMP_UP:
        return RAMP_LOW
    if RAMP_UP <= t < RAMP_DONE:
        return round(RAMP_LOW + min(steps, int((t - RAMP_UP) / RAMP_PERIOD) + 1) * RAMP_STEP, 6)
    return 1.0


def tone(freq: float, seconds: float) -> np.ndarray:
    n = np.arange(int(seconds * RATE))
    x = AMPLITUDE * np.sin(2 * np.pi * freq * n / RATE)
    fade = 10 * MS
    x[:fade] *= np.linspace(0, 1, fade)
    x[-fade:] *= np.linspace(1, 0, fade)
    return x


def clicks(seconds: float) -> np.ndarray:
    x = np.zeros(int((seconds + 2 * CLICK_MARGIN) * RATE))
    for k in range(int(seconds * CLICKS_PER_SECOND)):
        x[int((CLICK_MARGIN + k / CLICKS_PER_SECOND) * RATE)] = AMPLITUDE
    return x


def write_wav(path: Path, mono: np.ndarray) -> None:
    """A 32-bit float stereo WAV, both channels alike."""
    data = np.repeat(mono.astype("<f4")[:, None], 2, axis=1).tobytes()
    fmt = struct.pack("<HHIIHHH", 3, 2, RATE, RATE * 8, 8, 32, 0)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def run_to_eos(pipeline: Gst.Pipeline) -> None:
    pipeline.set_state(Gst.State.PLAYING)
    msg = pipeline.get_bus().timed_pop_filtered(Gst.CLOCK_TIME_NONE, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if msg.type == Gst.MessageType.ERROR:
        raise RuntimeError(f"{msg.src.get_name()}: {msg.parse_error()[0].message}")


def encode_mp3(wav: Path, mp3: Path) -> None:
    run_to_eos(Gst.parse_launch(
        f"filesrc location={wav} ! wavparse ! audioconvert ! "
        f"lamemp3enc target=bitrate bitrate=128 cbr=true ! filesink location={mp3}"))


@dataclasses.dataclass
class Source:
    name: str
    path: Path
    mp3: bool
    kind: str  # "tone", "ramp" or "clicks"
    freq: float = 0.0

    def launch(self) -> str:
        decoder = "mpegaudioparse ! mpg123audiodec name=dec" if self.mp3 else "wavparse name=dec"
        return f"filesrc location={self.path} ! {decoder}"


def make_sources(work: Path) -> "list[Source]":
    signals = [(kind, f, tone(f, seconds)) for kind, seconds in (("tone", TONE_SECONDS), ("ramp", RAMP_CYCLE))
               for f in TONE_FREQS]
    signals.append(("clicks", 0.0, clicks(CLICK_SECONDS)))
    sources = []
    for kind, freq, signal in signals:
        label = f"{kind} {freq:g} Hz" if freq else kind
        wav = work / f"{kind}-{int(freq)}.wav"
        write_wav(wav, signal)
        mp3 = wav.with_suffix(".mp3")
        encode_mp3(wav, mp3)
        sources.append(Source(f"{label}, clean", wav, False, kind, freq))
        sources.append(Source(f"{label}, MP3", mp3, True, kind, freq))
    return sources


# ---------------------------------------------------------------- stages and rendering


@dataclasses.dataclass(frozen=True)
class Stage:
    element: str  # "none", "pitch" or "scaletempo"
    tempo: float  # 0: the ramp

    @property
    def ramp(self) -> bool:
        return self.tempo == 0

    @property
    def label(self) -> str:
        if self.element == "none":
            return "none"
        return f"{self.element} {'ramp' if self.ramp else f'{self.tempo:g}'}"

    def launch(self) -> str:
        if self.element == "none":
            return ""
        if self.element == "pitch":
            return f"pitch name=stage tempo={1.0 if self.ramp else self.tempo} ! "
        return "audio/x-raw,format=F32LE ! scaletempo name=stage ! "

    def seek_rate(self) -> Optional[float]:
        return self.tempo if self.element == "scaletempo" and self.tempo != 1.0 else None


NONE = Stage("none", 1.0)
RAMP = Stage("pitch", 0)
STEADY = [NONE] + [Stage("pitch", t) for t in TEMPOS] + [Stage("scaletempo", t) for t in TEMPOS if t != 1.0]
STAGES = STEADY[:len(TEMPOS) + 1] + [RAMP] + STEADY[len(TEMPOS) + 1:]


@dataclasses.dataclass
class Render:
    audio: np.ndarray  # left channel
    first_output_ms: float  # input taken in before the stage's first output
    held_ms: "list[float]"  # inside the stage, at each input buffer after the first second
    pts_error_ms: float  # worst |output PTS - (first PTS + output frames / rate)|
    latency_messages: int
    duration_messages: int
    reported_latency_ms: "Optional[tuple[float, float]]"
    stage_caps: str
    decoder_caps: str


def caps_of(element: Optional[Gst.Element], pad: str) -> str:
    caps = element.get_static_pad(pad).get_current_caps() if element is not None else None
    return caps.to_string().split(", channel-mask")[0] if caps else ""


def render(source: Source, stage: Stage, ramp: Optional[Callable[[float], float]] = None) -> Render:
    pipeline = Gst.parse_launch(
        f"{source.launch()} ! audioconvert ! {stage.launch()}audioconvert ! "
        f"audio/x-raw,format=F32LE,rate={RATE},channels=2 ! appsink name=out sync=false")
    element = pipeline.get_by_name("stage")
    sink = pipeline.get_by_name("out")
    state = {"in": 0, "out": 0.0, "tempo": stage.tempo or 1.0, "first": None}
    held: "list[float]" = []
    reported: "list[tuple[float, float]]" = []

    if element is not None:
        def on_input(pad, info):
            buf = info.get_buffer()
            t = buf.pts / Gst.SECOND
            if state["in"] > RATE:
                held.append((state["in"] - state["out"]) / MS)
            if ramp is not None and ramp(t) != state["tempo"]:
                state["tempo"] = ramp(t)
                element.set_property("tempo", state["tempo"])
            if not reported and t >= 11.5:
                query = Gst.Query.new_latency()
                if element.get_static_pad("src").query(query):
                    _live, lo, hi = query.parse_latency()
                    # A negative latency kept in an unsigned clock time: shown as the negative.
                    lo = lo - 2 ** 64 if lo >= 2 ** 63 else lo
                    reported.append((lo / 1e6, hi / 1e6 if hi != Gst.CLOCK_TIME_NONE else math.inf))
            state["in"] += buf.get_size() // 8
            return Gst.PadProbeReturn.OK

        def on_output(pad, info):
            if state["first"] is None:
                state["first"] = state["in"] / MS
            state["out"] += info.get_buffer().get_size() // 8 * state["tempo"]
            return Gst.PadProbeReturn.OK

        element.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_input)
        element.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_output)

    bus = pipeline.get_bus()
    rate = stage.seek_rate()
    if rate is not None:
        pipeline.set_state(Gst.State.PAUSED)
        pipeline.get_state(10 * Gst.SECOND)
        if not pipeline.seek(rate, Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE,
                             Gst.SeekType.SET, 0, Gst.SeekType.NONE, -1):
            raise RuntimeError("seek refused")
    pipeline.set_state(Gst.State.PLAYING)
    chunks, pts_error, first_pts, count = [], 0.0, None, 0
    while True:
        sample = sink.try_pull_sample(5 * Gst.SECOND)
        if sample is None:
            if sink.is_eos():
                break
            msg = bus.pop_filtered(Gst.MessageType.ERROR)
            raise RuntimeError(f"{source.name} / {stage.label}: "
                               f"{msg.parse_error()[0].message if msg else 'stalled'}")
        buf = sample.get_buffer()
        data = np.frombuffer(buf.extract_dup(0, buf.get_size()), dtype="<f4")
        if first_pts is None:
            first_pts = buf.pts
        pts_error = max(pts_error, abs(buf.pts - first_pts - count * Gst.SECOND / RATE) / 1e6)
        count += len(data) // 2
        chunks.append(data[0::2])
    latency_messages = duration_messages = 0
    while (msg := bus.pop()) is not None:
        if element is not None and msg.src == element:
            latency_messages += msg.type == Gst.MessageType.LATENCY
            duration_messages += msg.type == Gst.MessageType.DURATION_CHANGED
    result = Render(np.concatenate(chunks).astype(np.float64), state["first"] or math.nan, held, pts_error,
                    latency_messages, duration_messages, reported[0] if reported else None,
                    caps_of(element, "sink"), caps_of(pipeline.get_by_name("dec"), "src"))
    pipeline.set_state(Gst.State.NULL)
    return result


# ---------------------------------------------------------------- analysis


def blackman_harris(n: int) -> np.ndarray:
    k = 2 * np.pi * np.arange(n) / (n - 1)
    return 0.35875 - 0.48829 * np.cos(k) + 0.14128 * np.cos(2 * k) - 0.01168 * np.cos(3 * k)


def peak_frequency(x: np.ndarray, near: float, pad: int = 1) -> "tuple[float, np.ndarray, float]":
    """The tone's frequency near `near` (peak of a Blackman-Harris power spectrum,
    interpolated on its logarithm), the spectrum and its bin width."""
    n = len(x)
    spectrum = np.abs(np.fft.rfft(x * blackman_harris(n), n * pad)) ** 2
    width = RATE / (n * pad)
    lo, hi = int((near - 20) / width), int((near + 20) / width)
    k = lo + int(np.argmax(spectrum[lo:hi]))
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-300)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * width, spectrum, width


def analytic(x: np.ndarray) -> np.ndarray:
    n = len(x)
    h = np.zeros(n)
    h[0] = 1
    h[1:(n + 1) // 2] = 2
    if n % 2 == 0:
        h[n // 2] = 1
    return np.fft.ifft(np.fft.fft(x) * h)


def moving_average(x: np.ndarray, width: int) -> np.ndarray:
    return np.convolve(x, np.ones(width) / width, mode="valid")


def db(power_ratio: float) -> float:
    return 10 * math.log10(power_ratio) if power_ratio > 0 else -math.inf


@dataclasses.dataclass
class ToneFigures:
    freq_error_pct: float  # 8 s window; nan for the ramp
    window_error_pct: float  # worst 250 ms window
    wobble_pct: float
    residual_db: float  # nan for the ramp
    far_residual_db: float  # nan for the ramp
    swing_db: float
    step_db: float


def tone_figures(x: np.ndarray, freq: float, steady: bool) -> ToneFigures:
    freq_error = residual = far = math.nan
    if steady:
        found, spectrum, width = peak_frequency(x[2 * RATE:10 * RATE], freq)
        band = np.zeros(len(spectrum), bool)
        band[int(20 / width):int(20000 / width)] = True
        far_band = band.copy()
        for h in range(1, int(20000 / found) + 1):
            centre = h * found / width
            band[max(0, int(centre - 1 / width)):int(centre + 1 / width) + 2] = False
            far_band[max(0, int(centre - NEAR_HZ / width)):int(centre + NEAR_HZ / width) + 2] = False
        power = spectrum[int((found - 1) / width):int((found + 1) / width) + 2].sum()
        residual = db(spectrum[band].sum() / power)
        far = db(spectrum[far_band].sum() / power)
        freq_error = (found - freq) / freq * 100
    body = x[RATE:-RATE]
    span = RATE // 4
    worst = max(abs(peak_frequency(body[s:s + span], freq, pad=8)[0] - freq) / freq * 100
                for s in range(0, len(body) - span, span))
    a = analytic(body)
    edge = RATE // 20
    env = moving_average(np.abs(a), 2 * MS)[edge:-edge]
    inst = np.diff(np.unwrap(np.angle(a))) * RATE / (2 * np.pi)
    wobble = np.abs(moving_average(inst, 5 * MS)[edge:-edge] - freq).max() / freq * 100
    w = 2 * np.pi * freq / RATE
    step = body[2:] - 2 * math.cos(w) * body[1:-1] + body[:-2]
    return ToneFigures(freq_error, worst, wobble, residual, far, 20 * math.log10(env.max() / env.min()),
                       20 * math.log10(np.abs(step[edge:-edge]).max() / np.median(env)))


@dataclasses.dataclass
class ClickFigures:
    peaks: np.ndarray  # each click's peak, in order
    echoes: np.ndarray  # each click's loudest echo, dB re its peak
    delays: np.ndarray  # and its delay, ms (negative: before the click)
    sharpness: np.ndarray


def click_peaks(x: np.ndarray) -> "list[int]":
    """The peak of each click: greedy on |x|, one peak within 120 ms."""
    mag = np.abs(x)
    candidates = np.flatnonzero(mag > 0.1 * mag.max())
    candidates = candidates[np.argsort(-mag[candidates])]
    taken = np.zeros(len(x), bool)
    guard = 120 * MS
    peaks = []
    for i in candidates:
        if not taken[i]:
            peaks.append(int(i))
            taken[max(0, i - guard):i + guard] = True
    return sorted(peaks)


def click_figures(x: np.ndarray) -> ClickFigures:
    peaks, echoes, delays, sharp = [], [], [], []
    energy = x ** 2
    for p in click_peaks(x):
        if not 100 * MS <= p < len(x) - 100 * MS:
            continue
        sharp.append(energy[p - MS:p + MS + 1].sum() / energy[p - 20 * MS:p + 20 * MS + 1].sum())
        around = np.abs(x[p - 100 * MS:p + 100 * MS + 1]).copy()
        around[100 * MS - MS:100 * MS + MS + 1] = 0
        k = int(np.argmax(around))
        echoes.append(20 * math.log10(max(around[k], 1e-12) / abs(x[p])))
        delays.append((k - 100 * MS) / MS)
        peaks.append(abs(x[p]))
    return ClickFigures(np.array(peaks), np.array(echoes), np.array(delays), np.array(sharp))


@dataclasses.dataclass
class ClickComparison:
    found: int
    expected: int
    sharpness_median: float
    sharpness_min: float
    echo_worst_db: float
    echo_worst_delay_ms: float
    new_echoes: int  # clicks whose echo is above ECHO_DB and ECHO_MARGIN_DB above the reference's
    weakest_db: float  # the click that lost most against the reference


def compare_clicks(c: ClickFigures, ref: ClickFigures, expected: int) -> ClickComparison:
    n = min(len(c.peaks), len(ref.peaks))
    worst = int(np.argmax(c.echoes))
    return ClickComparison(
        found=len(c.peaks), expected=expected, sharpness_median=float(np.median(c.sharpness)),
        sharpness_min=float(c.sharpness.min()), echo_worst_db=float(c.echoes[worst]),
        echo_worst_delay_ms=float(c.delays[worst]),
        new_echoes=int(np.sum((c.echoes[:n] > ECHO_DB) & (c.echoes[:n] > ref.echoes[:n] + ECHO_MARGIN_DB))),
        weakest_db=float(20 * np.log10(c.peaks[:n] / ref.peaks[:n]).min()))


# ---------------------------------------------------------------- cost


def cost_child(element: str, tempo: float, path: str) -> None:
    """Renders the MP3 at path through the chain as fast as it goes (in a child process)."""
    Gst.init(None)
    stage = Stage(element, tempo)
    pipeline = Gst.parse_launch(
        f"filesrc location={path} ! mpegaudioparse ! mpg123audiodec ! audioconvert ! "
        f"{stage.launch()}audioconvert ! fakesink sync=false")
    rate = stage.seek_rate()
    if rate is not None:
        pipeline.set_state(Gst.State.PAUSED)
        pipeline.get_state(10 * Gst.SECOND)
        pipeline.seek(rate, Gst.Format.TIME, Gst.SeekFlags.FLUSH, Gst.SeekType.SET, 0, Gst.SeekType.NONE, -1)
    run_to_eos(pipeline)


def cpu_of(element: str, tempo: float, path: Path) -> float:
    proc = subprocess.Popen([sys.executable, __file__, "--cost-child", element, str(tempo), str(path)])
    _pid, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"cost child {element} {tempo} failed: {proc.returncode}")
    return usage.ru_utime + usage.ru_stime


def make_cost_mp3(work: Path, minutes: float) -> Path:
    mp3 = work / "cost.mp3"
    buffers = int(minutes * 60 * RATE / 1024)
    caps = f"samplesperbuffer=1024 num-buffers={buffers} ! audio/x-raw,rate={RATE},channels=2 ! mix."
    run_to_eos(Gst.parse_launch(
        f"audiotestsrc wave=pink-noise volume=0.3 {caps} audiotestsrc freq=440 volume=0.2 {caps} "
        f"audiomixer name=mix ! audioconvert ! lamemp3enc target=bitrate bitrate=128 cbr=true ! "
        f"filesink location={mp3}"))
    return mp3


# ---------------------------------------------------------------- report


def fmt(value: Optional[float], digits: int = 1) -> str:
    if value is None or math.isnan(value):
        return "-"
    if math.isinf(value):
        return "-inf" if value < 0 else "inf"
    return f"{value:.{digits}f}"


def table(header: "list[str]", rows: "list[list[str]]", left: int = 1) -> str:
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]

    def line(r: "list[str]") -> str:
        return "| " + " | ".join(c.ljust(w) if i < left else c.rjust(w)
                                 for i, (c, w) in enumerate(zip(r, widths))) + " |"

    rule = "|" + "|".join("-" * (w + 2) if i < left else "-" * (w + 1) + ":" for i, w in enumerate(widths)) + "|"
    return "\n".join([line(header), rule] + [line(r) for r in rows])


def tone_faults(name: str, f: ToneFigures, ref: ToneFigures) -> "list[str]":
    faults = []
    if abs(f.freq_error_pct) > FREQ_TOL_PCT:
        faults.append(f"{name}: frequency {f.freq_error_pct:+.3f} %")
    if f.window_error_pct > FREQ_TOL_PCT:
        faults.append(f"{name}: a 250 ms window {f.window_error_pct:.3f} % off")
    if f.wobble_pct > WOBBLE_PCT:
        faults.append(f"{name}: wobble {f.wobble_pct:.3f} %")
    if f.far_residual_db > FAR_FLOOR_DB and f.far_residual_db > ref.far_residual_db + FAR_MARGIN_DB:
        faults.append(f"{name}: residual beyond {NEAR_HZ:g} Hz {f.far_residual_db:.1f} dB "
                      f"(none {ref.far_residual_db:.1f})")
    if f.swing_db > ref.swing_db + SWING_MARGIN_DB:
        faults.append(f"{name}: level swing {f.swing_db:.2f} dB (none {ref.swing_db:.2f})")
    if f.step_db > STEP_FLOOR_DB and f.step_db > ref.step_db + STEP_MARGIN_DB:
        faults.append(f"{name}: step {f.step_db:.1f} dB (none {ref.step_db:.1f})")
    return faults


def click_faults(name: str, c: ClickComparison, ref: ClickComparison) -> "list[str]":
    faults = []
    if c.found != ref.found:
        faults.append(f"{name}: {c.found} clicks found, none {ref.found}")
    if c.new_echoes:
        faults.append(f"{name}: {c.new_echoes} of {c.found} with an echo > {ECHO_DB:g} dB, worst "
                      f"{c.echo_worst_db:.1f} dB at {c.echo_worst_delay_ms:+.1f} ms")
    if c.sharpness_median < ref.sharpness_median - SHARPNESS_DROP:
        faults.append(f"{name}: sharpness {c.sharpness_median:.3f} (none {ref.sharpness_median:.3f})")
    if c.weakest_db < -CLICK_LOSS_DB:
        faults.append(f"{name}: a click {c.weakest_db:.1f} dB weaker")
    return faults


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--cost-child":
        cost_child(sys.argv[2], float(sys.argv[3]), sys.argv[4])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cost-minutes", type=float, default=10.0, help="minutes of audio per cost run")
    parser.add_argument("--cost-rounds", type=int, default=3, help="cost runs per chain, taken in turn")
    args = parser.parse_args()
    Gst.init(None)
    for name in ("pitch", "scaletempo", "lamemp3enc", "mpg123audiodec", "wavparse"):
        if Gst.ElementFactory.find(name) is None:
            sys.exit(f"missing GStreamer element {name}")
    print(f"{Gst.version_string()}; load average {os.getloadavg()[0]:.2f}", flush=True)

    with tempfile.TemporaryDirectory(prefix="stretch-quality-") as tmp:
        work = Path(tmp)
        started = time.monotonic()
        sources = make_sources(work)
        renders: "dict[tuple[str, str], Render]" = {}
        tone_rows: "list[tuple[Source, Stage, ToneFigures]]" = []
        tones: "dict[tuple[str, str], ToneFigures]" = {}
        clicks_of: "dict[tuple[str, str], ClickComparison]" = {}
        for source in sources:
            stages = {"tone": STEADY, "ramp": [NONE, RAMP], "clicks": STAGES}[source.kind]
            reference = None
            for stage in stages:
                r = render(source, stage, ramp_tempo if stage.ramp else None)
                renders[(source.name, stage.label)] = r
                if source.kind == "clicks":
                    figures = click_figures(r.audio)
                    reference = reference or figures
                    clicks_of[(source.name, stage.label)] = compare_clicks(
                        figures, reference, int(CLICK_SECONDS * CLICKS_PER_SECOND))
                else:
                    f = tone_figures(r.audio, source.freq, steady=source.kind == "tone")
                    tones[(source.name, stage.label)] = f
                    tone_rows.append((source, stage, f))
        print(f"quality renders: {time.monotonic() - started:.0f} s", flush=True)

        print(f"\n## Tones (-6 dBFS): frequency error, worst 250 ms window, wobble (%); residual and its "
              f"part beyond {NEAR_HZ:g} Hz (dB re tone); level swing (dB); step detector (dB re tone)\n")
        header = ["source", "stage", "freq err %", "250 ms %", "wobble %", "residual", f">{NEAR_HZ:g} Hz",
                  "swing", "step"]
        print(table(header, [[s.name if st == NONE else "", st.label, fmt(f.freq_error_pct, 4),
                              fmt(f.window_error_pct, 4), fmt(f.wobble_pct, 4), fmt(f.residual_db),
                              fmt(f.far_residual_db), fmt(f.swing_db, 2), fmt(f.step_db)]
                             for s, st, f in tone_rows], left=2))

        trains = [s for s in sources if s.kind == "clicks"]
        print(f"\n## Clicks ({CLICKS_PER_SECOND}/s for {CLICK_SECONDS:g} s; the ramp repeats every "
              f"{RAMP_CYCLE:g} s): sharpness (energy +-1 ms / +-20 ms), worst echo 1-100 ms (dB re peak) "
              f"and its delay, clicks with a new echo > {ECHO_DB:g} dB, the weakest click against "
              f"the same without the stage\n")
        header = ["source", "stage", "found", "sharp median", "sharp least", "echo worst", "at ms",
                  f"new echo>{ECHO_DB:g}", "weakest dB"]
        rows = []
        for s in trains:
            for st in STAGES:
                c = clicks_of[(s.name, st.label)]
                silent = c.echo_worst_db < -150  # nothing but digital silence around every click
                rows.append([s.name if st == NONE else "", st.label, f"{c.found}/{c.expected}",
                             fmt(c.sharpness_median, 3), fmt(c.sharpness_min, 3),
                             "none" if silent else fmt(c.echo_worst_db),
                             "-" if silent else fmt(c.echo_worst_delay_ms), str(c.new_echoes), fmt(c.weakest_db)])
        print(table(header, rows, left=2))

        print("\n## The stage in the pipeline (clean 440 Hz tone; the ramp: its 13 s run)\n")
        header = ["stage", "first output after ms", "held ms median", "held ms max", "PTS vs samples ms",
                  "latency answered ms", "latency msgs", "duration msgs"]
        rows = []
        for st in STAGES:
            r = renders[(f"{'ramp' if st.ramp else 'tone'} 440 Hz, clean", st.label)]
            rep = r.reported_latency_ms
            rows.append([st.label, fmt(r.first_output_ms), fmt(statistics.median(r.held_ms)) if r.held_ms else "-",
                         fmt(max(r.held_ms)) if r.held_ms else "-", fmt(r.pts_error_ms, 2),
                         f"{fmt(rep[0])} / {fmt(rep[1])}" if rep else "-",
                         str(r.latency_messages), str(r.duration_messages)])
        print(table(header, rows))
        r = renders[("tone 440 Hz, MP3", "pitch 1")]
        print(f"\nMP3 decoder output: {r.decoder_caps}\ninto pitch: {r.stage_caps}")

        print(f"\n## Verdicts (thresholds: frequency {FREQ_TOL_PCT:g} %, wobble {WOBBLE_PCT:g} %, residual "
              f"beyond {NEAR_HZ:g} Hz {FAR_FLOOR_DB:g} dB and +{FAR_MARGIN_DB:g} dB, swing "
              f"+{SWING_MARGIN_DB:g} dB, step {STEP_FLOOR_DB:g} dB and +{STEP_MARGIN_DB:g} dB, echo "
              f"{ECHO_DB:g} dB and +{ECHO_MARGIN_DB:g} dB, sharpness -{SHARPNESS_DROP:g}, click "
              f"-{CLICK_LOSS_DB:g} dB; against the same source without the stage)\n")
        for st in STAGES[1:]:
            faults = []
            for s in sources:
                if s.kind in ("tone", "ramp") and (s.name, st.label) in tones:
                    faults += tone_faults(s.name, tones[(s.name, st.label)], tones[(s.name, "none")])
                elif s.kind == "clicks":
                    faults += click_faults(s.name, clicks_of[(s.name, st.label)], clicks_of[(s.name, "none")])
            print(f"{st.label:16} {'ARTEFACTS: ' + '; '.join(faults) if faults else 'clean'}")

        print(f"\n## Cost: user+sys CPU of a process rendering {args.cost_minutes:g} min of 128 kbit/s MP3 "
              f"to a fakesink (median of {args.cost_rounds}, min, max)\n", flush=True)
        started = time.monotonic()
        mp3 = make_cost_mp3(work, args.cost_minutes)
        chains = [NONE, Stage("pitch", 1.0), Stage("pitch", 0.97), Stage("scaletempo", 0.97)]
        cpu: "dict[Stage, list[float]]" = {c: [] for c in chains}
        cpu_of(NONE.element, NONE.tempo, mp3)  # warm-up: registry, page cache
        for _ in range(args.cost_rounds):
            for chain in chains:
                cpu[chain].append(cpu_of(chain.element, chain.tempo, mp3))
        base = statistics.median(cpu[NONE])
        header = ["chain", "CPU s", "min", "max", "stage: ms CPU per min of audio", "stage: % of a core playing"]
        rows = []
        for chain in chains:
            med = statistics.median(cpu[chain])
            added = (med - base) / args.cost_minutes * 1000
            rows.append([chain.label, fmt(med, 2), fmt(min(cpu[chain]), 2), fmt(max(cpu[chain]), 2),
                         fmt(added, 0) if chain != NONE else "-",
                         fmt(added / 60000 * 100, 3) if chain != NONE else "-"])
        print(table(header, rows))
        print(f"\ncost runs: {time.monotonic() - started:.0f} s; load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
