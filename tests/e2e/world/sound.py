"""PulseAudio with a null sink, its recorder, and the audio it recorded."""

from __future__ import annotations


import array
import contextlib
import dataclasses
import math
import os
import signal
import subprocess
import threading
import time
import wave
from pathlib import Path
from typing import Iterator, Optional


from .base import (Proc, WorldError, _counter, _require_alive, environ_restored, log_dir, run, wait_until,
                   world_dir)

@dataclasses.dataclass(frozen=True)
class Pulse:
    server: str        # for PULSE_SERVER
    sink: str          # the null sink, also the default sink
    monitor: str       # its monitor source
    rate: int
    channels: int

    def pactl(self, *args: str) -> str:
        return run(["pactl", "--server", self.server, *args]).stdout

    def sink_inputs(self) -> "list[dict]":
        """The playback streams connected now, each as its property dict."""
        return self._listing("sink-inputs", "Sink Input #")

    def clients(self) -> "list[dict]":
        """The programs connected now, each as its property dict."""
        return self._listing("clients", "Client #")

    def _listing(self, kind: str, header: str) -> "list[dict]":
        out, cur = [], None
        for line in self.pactl("list", kind).splitlines():
            if line.startswith(header):
                cur = {"index": line.split("#", 1)[1].strip()}
                out.append(cur)
            elif cur is not None and "=" in line:
                k, _, v = line.strip().partition(" = ")
                cur[k] = v.strip('"')
            elif cur is not None and ":" in line:
                k, _, v = line.strip().partition(":")
                cur.setdefault(k, v.strip())
        return out


@contextlib.contextmanager
def pulse(rate: int = 48000, channels: int = 2) -> Iterator[Pulse]:
    """A private PulseAudio daemon whose only (so default) sink is a null sink.

    Sets PULSE_SERVER and PULSE_CLIENTCONFIG so clients find it and never
    autospawn another daemon."""
    d = world_dir() / "pulse"
    d.mkdir(exist_ok=True)
    os.chmod(d, 0o700)
    sock = d / "native"
    client_conf = d / "client.conf"
    client_conf.write_text(f"autospawn = no\ndefault-server = unix:{sock}\n")
    sink = "kelvo_null"
    env = dict(os.environ, PULSE_RUNTIME_PATH=str(d), PULSE_STATE_PATH=str(d / "state"),
               PULSE_CLIENTCONFIG=str(client_conf))
    env.pop("PULSE_SERVER", None)
    proc = Proc("pulseaudio", [
        "pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1",
        "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
        "--log-level=notice",
        f"--load=module-null-sink sink_name={sink} rate={rate} channels={channels} "
        f"format=s16le sink_properties=device.description=KelvoNull",
        f"--load=module-native-protocol-unix socket={sock} auth-anonymous=1",
    ], env=env)
    server = f"unix:{sock}"

    def ready():
        _require_alive(proc, "pulseaudio")
        return run(["pactl", "--server", server, "info"], check=False).returncode == 0
    try:
        with environ_restored("PULSE_SERVER", "PULSE_CLIENTCONFIG"):
            wait_until(ready, 15, "pulseaudio")
            os.environ["PULSE_SERVER"] = server
            os.environ["PULSE_CLIENTCONFIG"] = str(client_conf)
            p = Pulse(server, sink, f"{sink}.monitor", rate, channels)
            p.pactl("set-default-sink", sink)
            yield p
    finally:
        proc.stop()


def dbfs(rms: float) -> float:
    return 20 * math.log10(rms) if rms > 0 else -math.inf


class Audio:
    """A recording as mono floats (channels averaged) with its wall-clock start."""

    def __init__(self, samples: "array.array", rate: int, start_time: float):
        self.samples = samples
        self.rate = rate
        self.start_time = start_time

    @classmethod
    def from_wav(cls, path: Path, start_time: float = 0.0) -> "Audio":
        with wave.open(str(path), "rb") as w:
            if w.getsampwidth() != 2:
                raise WorldError("only 16-bit WAV files are supported")
            ch, rate = w.getnchannels(), w.getframerate()
            raw = array.array("h", w.readframes(w.getnframes()))
        if ch == 1:
            mono = array.array("d", (s / 32768.0 for s in raw))
        else:
            mono = array.array("d", (sum(raw[i:i + ch]) / (32768.0 * ch)
                                     for i in range(0, len(raw) - ch + 1, ch)))
        return cls(mono, rate, start_time)

    def index(self, t: float) -> int:
        """Sample index for wall-clock time t, clamped to the recording."""
        return max(0, min(len(self.samples), round((t - self.start_time) * self.rate)))

    def window(self, t0: Optional[float] = None, t1: Optional[float] = None) -> "array.array":
        a = 0 if t0 is None else self.index(t0)
        b = len(self.samples) if t1 is None else self.index(t1)
        return self.samples[a:b]

    def rms_dbfs(self, t0: Optional[float] = None, t1: Optional[float] = None) -> float:
        w = self.window(t0, t1)
        if not w:
            raise WorldError("empty audio window")
        return dbfs(math.sqrt(sum(s * s for s in w) / len(w)))

    def tone_rms_dbfs(self, freq: float, t0: Optional[float] = None,
                      t1: Optional[float] = None) -> float:
        """RMS level of the component at freq (Goertzel over a Hann window)."""
        w = self.window(t0, t1)
        n = len(w)
        if n < 16:
            raise WorldError("audio window too short")
        coeff = 2 * math.cos(2 * math.pi * freq / self.rate)
        s1 = s2 = 0.0
        wsum = 0.0
        for i, x in enumerate(w):
            h = 0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1))
            wsum += h
            s0 = x * h + coeff * s1 - s2
            s2, s1 = s1, s0
        power = s1 * s1 + s2 * s2 - coeff * s1 * s2
        amplitude = 2 * math.sqrt(max(power, 0.0)) / wsum
        return dbfs(amplitude / math.sqrt(2))

    def dominant_frequency(self, t0: Optional[float] = None, t1: Optional[float] = None) -> float:
        """Frequency from the rate of upward zero crossings (good for one clean tone)."""
        w = self.window(t0, t1)
        crossings = [i + (-a / (b - a)) for i, (a, b) in enumerate(zip(w, w[1:])) if a < 0 <= b]
        if len(crossings) < 2:
            return 0.0
        return (len(crossings) - 1) * self.rate / (crossings[-1] - crossings[0])

    def is_tone(self, freq: float = 440, t0: Optional[float] = None, t1: Optional[float] = None,
                tolerance_hz: float = 5, purity_db: float = 1.0, min_dbfs: float = -60) -> bool:
        """True when the window holds an audible tone at freq and little else."""
        total = self.rms_dbfs(t0, t1)
        if total < min_dbfs:
            return False
        if abs(self.dominant_frequency(t0, t1) - freq) > tolerance_hz:
            return False
        return total - self.tone_rms_dbfs(freq, t0, t1) <= purity_db

    def is_silent(self, t0: Optional[float] = None, t1: Optional[float] = None,
                  threshold_dbfs: float = -60) -> bool:
        return self.rms_dbfs(t0, t1) < threshold_dbfs

    def first_audible(self, after: Optional[float] = None, threshold_dbfs: float = -50,
                      block: float = 0.010) -> Optional[float]:
        """Wall-clock start of the first block at or after `after` louder than threshold."""
        n = max(1, round(block * self.rate))
        start = 0 if after is None else self.index(after)
        limit = (10 ** (threshold_dbfs / 20)) ** 2 * n
        s = self.samples
        for a in range(start, len(s) - n + 1, n):
            if sum(x * x for x in s[a:a + n]) > limit:
                return self.start_time + a / self.rate
        return None

    def first_silent(self, after: float, threshold_dbfs: float = -60, block: float = 0.100) -> Optional[float]:
        """Wall-clock start of the first block at or after `after` below threshold."""
        n = max(1, round(block * self.rate))
        limit = (10 ** (threshold_dbfs / 20)) ** 2 * n
        s = self.samples
        for a in range(self.index(after), len(s) - n + 1, n):
            if sum(x * x for x in s[a:a + n]) <= limit:
                return self.start_time + a / self.rate
        return None

    def audible_blocks(self, threshold_dbfs: float = -50, block: float = 0.010) -> "list[bool]":
        """One flag per block from the start: was it louder than threshold."""
        n = max(1, round(block * self.rate))
        limit = (10 ** (threshold_dbfs / 20)) ** 2 * n
        s = self.samples
        return [sum(x * x for x in s[a:a + n]) > limit for a in range(0, len(s) - n + 1, n)]


class Recorder:
    """Records the null sink's monitor to a WAV, keeping the wall-clock start.

    The start is estimated from chunk arrival times: a chunk that arrives at
    time t ends no later than t, so the earliest (arrival - audio so far)
    bounds the start from above and is within a few ms of it."""

    def __init__(self, snd: Pulse, path: Optional[Path] = None, latency_ms: int = 10):
        self.snd = snd
        self.path = path or log_dir() / f"{next(_counter):03d}-record.wav"
        self.frame_bytes = 2 * snd.channels
        self._wav = wave.open(str(self.path), "wb")
        self._wav.setnchannels(snd.channels)
        self._wav.setsampwidth(2)
        self._wav.setframerate(snd.rate)
        self._frames = 0
        self._start: Optional[float] = None
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(
            ["parec", "--server", snd.server, "-d", snd.monitor, "--raw", "--format=s16le",
             f"--rate={snd.rate}", f"--channels={snd.channels}",
             f"--latency-msec={latency_ms}", "--client-name=kelvo-e2e-recorder"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()
        self._closed = False

    def _pump(self) -> None:
        pending = b""
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            now = time.time()
            if not chunk:
                break
            pending += chunk
            whole = len(pending) - len(pending) % self.frame_bytes
            data, pending = pending[:whole], pending[whole:]
            with self._lock:
                self._wav.writeframesraw(data)
                self._frames += whole // self.frame_bytes
                est = now - self._frames / self.snd.rate
                if self._start is None or est < self._start:
                    self._start = est

    def wait_started(self, timeout: float = 5) -> None:
        wait_until(lambda: self._frames > 0, timeout, "the recorder's first samples")

    @property
    def start_time(self) -> float:
        if self._start is None:
            raise WorldError("nothing recorded yet")
        return self._start

    def now_offset(self) -> float:
        """Seconds of audio recorded so far."""
        return self._frames / self.snd.rate

    def stop(self) -> None:
        if self._closed:
            return
        self._closed = True
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(3)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(3)
        self._thread.join(3)
        self.proc.stdout.close()
        with self._lock:
            self._wav.close()

    def since(self, t0: float) -> Audio:
        """What the running recorder has on disk from wall-clock time t0 on.

        The WAV on disk is canonical PCM, so its frames follow a 44-byte
        header; the last few tens of ms may still be buffered."""
        frame_bytes = 2 * self.snd.channels
        with open(self.path, "rb") as f:
            header = f.read(44)
            if header[36:40] != b"data":
                return Audio(array.array("d"), self.snd.rate, self.start_time)
            skip = max(0, round((t0 - self.start_time) * self.snd.rate))
            f.seek(44 + skip * frame_bytes)
            data = f.read()
        data = data[:len(data) - len(data) % frame_bytes]
        raw = array.array("h", data)
        ch = self.snd.channels
        mono = array.array("d", (sum(raw[i:i + ch]) / (32768.0 * ch) for i in range(0, len(raw), ch)))
        return Audio(mono, self.snd.rate, self.start_time + skip / self.snd.rate)

    def recorded_until(self) -> float:
        """Wall-clock end of what has been recorded so far."""
        return self.start_time + self.now_offset()

    def wait_recorded(self, t: float, what: str = "the recording") -> None:
        """Waits until the recording reaches wall-clock time t (plus a margin for buffering)."""
        wait_until(lambda: self.recorded_until() >= t + 0.1, max(5, t - time.time() + 5),
                   f"{what} to reach {t - time.time():+.1f}s")

    def wait_audible(self, after: float, timeout: float, what: str = "sound on the sink") -> float:
        """Wall-clock start of the first audible 10 ms block at or after `after`."""
        return wait_until(lambda: self.since(after).first_audible(after), timeout, what, interval=0.1)

    def audio(self) -> Audio:
        """What has been recorded (stops the recorder first)."""
        self.stop()
        return Audio.from_wav(self.path, self.start_time)


@contextlib.contextmanager
def recorder(snd: Pulse, path: Optional[Path] = None) -> Iterator[Recorder]:
    """Records the sink's monitor from entry until audio() or the end of the block."""
    rec = Recorder(snd, path)
    try:
        rec.wait_started()
        yield rec
    finally:
        rec.stop()
