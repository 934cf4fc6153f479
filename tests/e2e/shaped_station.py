"""A live station in Icecast's place whose network misbehaves as a case asks.

The station streams the time code (timecode.py), encoded once per run as
128 kbit/s CBR MP3, as Icecast streams a live mount: a broadcast clock runs from
the moment the station opens, a listener gets the last `burst` bytes before
"now" at once on connecting, then the broadcast as it goes, in chunks every
0.1 s. Between the server and the player, the case's Shape: freezes of the
connection (nothing for a while, then the backlog at once), jitter, a thin link,
a server clock fast or slow, the connection dropped. Each send is logged, so the delay behind the server
can be told for any moment.

    with ShapedStation(Shape(freezes=((5, 2),))) as station:
        ...   # the player plays https://stream.radiokelvo.it/stream/9894
        station.listeners()[0].log       # (wall clock, file offset sent up to)
        station.sent_position(t)         # broadcast position the server had sent by t

It answers on the stream's address and port 443 with the world's trusted
certificate (faults.Responder), as Icecast answers: HTTP/1.0 200, audio/mpeg, no
length, and no ICY metadata (no icy-metaint, whatever the request asks).
"""

from __future__ import annotations

import bisect
import dataclasses
import random
import socket
import statistics
import struct
import threading
import time
from typing import Callable, Iterable, Iterator, Optional

import faults
import timecode
import world

BITRATE = 128_000
BYTES_PER_SECOND = BITRATE // 8     # CBR at 44.1 kHz: 417 and 418 byte frames average exactly this
SAMPLES_PER_FRAME = 1152
BROADCAST_SECONDS = 76.0            # in the MP3: the longest case hears about 45 s of it
HEAD_START = 3.0                    # the broadcast has run this long when a station opens
ICECAST_BURST = 16384               # bytes

HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nCache-Control: no-cache\r\nServer: Icecast 2.4.4\r\n\r\n"


@dataclasses.dataclass(frozen=True)
class Shape:
    """What the listener's connection does to the broadcast. Times are seconds
    after the connection."""
    burst: int = ICECAST_BURST              # bytes before "now" sent at once on connecting
    clock: float = 1.0                      # the server's clock against ours: 1.02 sends 2 % fast
    freezes: "tuple[tuple[float, float], ...]" = ()   # (at, seconds): nothing, then the backlog at once
    jitter: float = 0.0                     # each chunk held back up to this long (uniform), order kept
    link: Optional[float] = None            # a thin link's rate in bitrates, delivered in 1 s clumps
    chunk: float = 0.1                      # s between the server's sends
    cut: Optional[float] = None             # the server drops the connection then (a restart, a NAT's reset)
    reset: bool = False                     # and drops it with a TCP reset, not a close
    seed: int = 9894

    @property
    def burst_seconds(self) -> float:
        return self.burst / BYTES_PER_SECOND


LINK_CLUMP = 1.0    # s: a thin link hands over what it carried each second at once


def schedule(shape: Shape, produced: Callable[[float], int]) -> Iterator["tuple[float, int]"]:
    """(seconds after the connection, bytes of the listener's stream delivered by
    then), in order, without end. produced(t): the bytes the server has for the
    listener t seconds after the connection, the burst included."""
    events: Iterable[tuple[float, int]] = _server(shape, produced)
    if shape.jitter:
        events = _jittered(events, shape.jitter, random.Random(shape.seed))
    if shape.link:
        events = _thin(events, shape.link * BYTES_PER_SECOND * LINK_CLUMP)
    return _merged(events)


def _server(shape: Shape, produced: Callable[[float], int]) -> Iterator["tuple[float, int]"]:
    """The server's sends: the burst at once, then a chunk every shape.chunk; a
    chunk due within a freeze waits for its end, and goes with the rest of the backlog."""
    k = 0
    while True:
        t = due = round(k * shape.chunk, 6)
        for at, seconds in shape.freezes:
            if at <= due < at + seconds:
                due = at + seconds
        yield due, produced(t)
        k += 1


def _jittered(events: Iterable["tuple[float, int]"], most: float,
              rng: random.Random) -> Iterator["tuple[float, int]"]:
    """Each delivery late by a random 0..most s; none overtakes the one before it."""
    last = 0.0
    for t, total in events:
        last = max(last, t + rng.uniform(0.0, most))
        yield last, total


def _thin(events: Iterable["tuple[float, int]"], per_clump: float) -> Iterator["tuple[float, int]"]:
    """A link that carries per_clump bytes a clump and hands them over at each clump's end."""
    events = iter(events)
    pending = delivered = 0
    upcoming = next(events)
    clump = 1
    while True:
        end = clump * LINK_CLUMP
        while upcoming[0] <= end:
            pending = upcoming[1]
            upcoming = next(events)
        delivered = min(pending, int(delivered + per_clump))
        yield end, delivered
        clump += 1


def _merged(events: Iterable["tuple[float, int]"]) -> Iterator["tuple[float, int]"]:
    """Deliveries due at the same moment as one (a backlog goes in one send)."""
    held = None
    for t, total in events:
        if held is not None and t > held[0]:
            yield held
        held = (t, max(total, held[1]) if held else total)


# --------------------------------------------------------------------------
# the broadcast: the time code as MP3, made once per run


@dataclasses.dataclass(frozen=True)
class Broadcast:
    data: bytes
    frame_ends: "list[int]"      # file offset just past each frame
    frame_starts: "list[int]"
    decode_delay: float          # s by which decoded audio lags the code it encodes

    def byte_at(self, position: float) -> int:
        """File offset of broadcast position `position` (s), at the CBR's average rate."""
        return min(len(self.data), self.frame_starts[0] + max(0, int(position * BYTES_PER_SECOND)))

    def frame_start_at_or_before(self, offset: int) -> int:
        return self.frame_starts[max(0, bisect.bisect_right(self.frame_starts, offset) - 1)]

    def position_sent(self, offset: int) -> float:
        """The broadcast position whole frames up to `offset` carry the code to."""
        frames = bisect.bisect_right(self.frame_ends, offset)
        return frames * SAMPLES_PER_FRAME / timecode.SOURCE_RATE - self.decode_delay


_broadcast: "list[Broadcast]" = []


def broadcast() -> Broadcast:
    """The time code as the station's MP3, in the world's directory; the decoder's
    delay measured by hearing the file decoded, which must hear clean."""
    if _broadcast:
        return _broadcast[0]
    d = world.world_dir() / "network"
    d.mkdir(exist_ok=True)
    wav, mp3, decoded = d / "timecode.wav", d / "timecode.mp3", d / "timecode-decoded.wav"
    if not mp3.exists():
        timecode.write_code(wav, BROADCAST_SECONDS)
        timecode.encode_mp3(wav, mp3, BITRATE // 1000)
        wav.unlink()
    data = mp3.read_bytes()
    frames = faults.mp3_frames(data)
    world.run(["gst-launch-1.0", "-q", "filesrc", f"location={mp3}", "!", "mpegaudioparse", "!",
               "mpg123audiodec", "!", "audioconvert", "!", "audio/x-raw,format=S16LE", "!", "wavenc", "!",
               "filesink", f"location={decoded}"], timeout=120)
    samples, rate = timecode.read_wav(decoded)
    decoded.unlink()
    heard = timecode.hear(samples, rate, 0.0, None, BROADCAST_SECONDS - 0.5)   # the encoder pads its end
    if heard.jumps or heard.breaks or heard.coverage < 0.99:
        raise world.WorldError(f"the time code does not come through MP3 clean: {heard.describe(0.0)}")
    delay = statistics.median(t - p for t, p in heard.positions)
    _broadcast.append(Broadcast(data, [o + n for o, n in frames], [o for o, _ in frames], delay))
    return _broadcast[0]


# --------------------------------------------------------------------------
# the station


def _send(conn, data: bytes) -> bool:
    """Whether data went out (False once the listener has hung up)."""
    try:
        conn.sendall(data)
        return True
    except OSError:
        return False


@dataclasses.dataclass
class Listener:
    connected: float                                 # wall clock
    first_byte: int                                  # file offset the stream started at
    log: "list[tuple[float, int]]" = dataclasses.field(default_factory=list)   # (wall clock, sent up to)


class ShapedStation:
    """The time-coded broadcast on the stream's address, shaped as `shape` says.
    Its clock starts when it is made."""

    def __init__(self, shape: Shape):
        self.shape = shape
        self.broadcast = broadcast()
        self._lock = threading.Lock()
        self._listeners: "list[Listener]" = []
        self.opened = time.time()
        self._responder = faults.Responder(self._answer)

    def position_now(self, t: float) -> float:
        """The broadcast position on air at wall-clock time t."""
        return HEAD_START + (t - self.opened) * self.shape.clock

    def _answer(self, conn, stop: threading.Event) -> None:
        connected = time.time()
        cast = self.broadcast
        first = cast.frame_start_at_or_before(cast.byte_at(self.position_now(connected)) - self.shape.burst)
        listener = Listener(connected, first)
        with self._lock:
            self._listeners.append(listener)
        if not _send(conn, HEAD):
            return

        def produced(t: float) -> int:
            return cast.byte_at(self.position_now(connected + t)) - first

        sent = 0
        for due, total in schedule(self.shape, produced):
            if self.shape.cut is not None and due >= self.shape.cut:
                if stop.wait(max(0.0, connected + self.shape.cut - time.time())):
                    return
                if self.shape.reset:    # closed with nothing lingering: the peer gets a reset
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return      # the connection closes
            if stop.wait(max(0.0, connected + due - time.time())):
                return
            if total > sent:
                if not _send(conn, cast.data[first + sent:first + total]):
                    return
                sent = total
                with self._lock:
                    listener.log.append((time.time(), first + sent))
            if first + sent >= len(cast.data):
                stop.wait()     # the broadcast is over; the connection stays until the end
                return

    def listeners(self) -> "list[Listener]":
        with self._lock:
            return [dataclasses.replace(x, log=list(x.log)) for x in self._listeners]

    def sent_position(self, t: float, listener: int = 0) -> Optional[float]:
        """The broadcast position the server had sent the listener by wall-clock t
        (None before it sent any audio)."""
        with self._lock:
            if listener >= len(self._listeners):
                return None
            log = self._listeners[listener].log
            n = bisect.bisect_right(log, (t, float("inf")))
            return self.broadcast.position_sent(log[n - 1][1]) if n else None

    def close(self) -> None:
        self._responder.close()

    def __enter__(self) -> "ShapedStation":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
