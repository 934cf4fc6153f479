"""A front in Icecast's place on the station's HTTPS hosts: Icecast's mount
relayed under a status line of its own (as a SHOUTcast server answers),
redirects, and a live HLS playlist over AAC segments."""

from __future__ import annotations


import contextlib
import dataclasses
import http.server
import posixpath
import socket
import ssl
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, Optional


from .base import (RELAY_ADDR, RELAY_HOST, STREAM_ADDR, STREAM_HOST, STREAM_MOUNT, WorldError, pki_dir, run,
                   world_dir)
from .servers import CODECS, StreamServer, read_head, sine


class _FrontHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"   # one request a connection
    timeout = 10                    # a listener that stops reading is let go

    def setup(self) -> None:
        self.request.do_handshake()
        super().setup()

    def do_GET(self) -> None:  # noqa: N802 (the base class's name)
        front, host = self.server.front, self.server.host
        path = self.path.split("?", 1)[0]
        route = front.note(host, path, self.request)
        if route is None:
            self.send_error(404)
            return
        with contextlib.suppress(OSError):
            route(self)

    def send_body(self, content_type: str, body: bytes) -> None:
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args) -> None:
        pass


class _FrontServer(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, front: "StreamFront", host: str, addr: str, ctx: ssl.SSLContext):
        super().__init__((addr, 443), _FrontHandler)
        self.front, self.host = front, host
        # The handshake is each connection's own thread's job.
        self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request, client_address) -> None:
        pass   # a listener that hung up, a failed handshake


# How the front answers one request, given its handler (wfile, headers, send_*).
Route = Callable[[_FrontHandler], None]


class StreamFront:
    """HTTPS on port 443 of the stream host and the relay host, in Icecast's place
    (start Icecast with tls=False behind it): each (host, path) of routes is
    answered by its route (relay, redirect, hls below), anything else by a 404.
    requests() lists each (host, path) asked for, in order."""

    HOSTS = ((STREAM_HOST, STREAM_ADDR), (RELAY_HOST, RELAY_ADDR))

    def __init__(self, routes: "dict[tuple[str, str], Route]"):
        self.routes = dict(routes)
        self._lock = threading.Lock()
        self._requests: "list[tuple[str, str]]" = []
        self._open: "set[socket.socket]" = set()
        self._servers = []
        for host, addr in self.HOSTS:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            cert = pki_dir() / "good" / host
            ctx.load_cert_chain(f"{cert}.crt", f"{cert}.key")
            self._servers.append(_FrontServer(self, host, addr, ctx))
        for server in self._servers:
            threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def note(self, host: str, path: str, conn: socket.socket) -> Optional[Route]:
        with self._lock:
            self._requests.append((host, path))
            self._open.add(conn)
        return self.routes.get((host, path))

    def requests(self) -> "list[tuple[str, str]]":
        with self._lock:
            return list(self._requests)

    def close(self) -> None:
        """Stops listening and drops every open connection."""
        for server in self._servers:
            server.shutdown()
            server.server_close()
        with self._lock:
            conns = list(self._open)
        for conn in conns:
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RDWR)


@contextlib.contextmanager
def stream_front(routes: "dict[tuple[str, str], Route]") -> Iterator[StreamFront]:
    front = StreamFront(routes)
    try:
        yield front
    finally:
        front.close()


class Valve:
    """Freezes the listeners' connections through a relay: freeze() stops each one
    open now where it is, as the way to a server dies while the machine sleeps or
    its network changes: the connection stays open and nothing more comes over it,
    until the listener gives up on it. Connections made after the freeze flow as
    before. opened() counts the connections relayed so far."""

    def __init__(self):
        self._lock = threading.Lock()
        self._opened = 0
        self._frozen_below = 0      # connections numbered below this are frozen
        self._closed = threading.Event()

    def open(self) -> int:
        with self._lock:
            self._opened += 1
            return self._opened - 1

    def opened(self) -> int:
        with self._lock:
            return self._opened

    def freeze(self) -> None:
        with self._lock:
            self._frozen_below = self._opened

    def frozen(self, number: int) -> bool:
        with self._lock:
            return number < self._frozen_below

    def hold(self) -> None:
        """Blocks a frozen connection's relay until close()."""
        self._closed.wait()

    def close(self) -> None:
        """Lets the frozen connections' relays end."""
        self._closed.set()


def relay(upstream: StreamServer, status_line: str = "", valve: Optional[Valve] = None) -> Route:
    """Icecast's mount, fetched from its plain port for each listener and passed on
    as it comes, with its song titles when the listener asks for them
    (Icy-MetaData); status_line, when given, stands in for Icecast's own (as
    "ICY 200 OK" a SHOUTcast server's); valve, when given, can freeze it."""
    def route(h: _FrontHandler) -> None:
        number = valve.open() if valve else 0
        icy = h.headers.get("Icy-MetaData")
        titles = f"Icy-MetaData: {icy}\r\n" if icy else ""
        with socket.create_connection((STREAM_ADDR, upstream.plain_port), timeout=10) as up:
            up.sendall(f"GET {upstream.mount} HTTP/1.0\r\nHost: {STREAM_HOST}\r\n"
                       f"User-Agent: {h.headers.get('User-Agent', '')}\r\n{titles}\r\n".encode())
            head, data = read_head(up)
            if status_line:
                head = status_line.encode() + head[head.index(b"\r\n"):]
            h.wfile.write(head)
            while True:
                if valve and valve.frozen(number):
                    # Icecast sees its listener go; the listener sees nothing at all.
                    up.close()
                    valve.hold()
                    return
                if data:
                    h.wfile.write(data)
                data = up.recv(65536)
                if not data:
                    return
    return route


def redirect(url: str) -> Route:
    """A 302 to url."""
    def route(h: _FrontHandler) -> None:
        h.send_response(302)
        h.send_header("Location", url)
        h.send_header("Content-Length", "0")
        h.end_headers()
    return route


# HLS: a live playlist over segments of AAC made before the listener comes.

HLS_SEGMENT_TYPES = {"ts": "video/mp2t", "aac": "audio/aac"}
HLS_SEGMENT_SECONDS = 2


@dataclasses.dataclass(frozen=True)
class Segment:
    name: str        # relative to the playlist
    data: bytes
    seconds: float


def _timed_segments(ext: str, pieces: "list[tuple[int, bytes]]", end_pts: int) -> "list[Segment]":
    """Segments of (start time in 90 kHz ticks, bytes) pieces, the last ending at end_pts."""
    ends = [pts for pts, _ in pieces[1:]] + [end_pts]
    return [Segment(f"seg{i:05d}.{ext}", data, (end - pts) / 90000)
            for i, ((pts, data), end) in enumerate(zip(pieces, ends))]


def _ts_cuts(data: bytes) -> "list[tuple[int, int]]":
    """Where an MPEG-TS may be cut: (offset, pts) of each PAT whose tables are followed
    by the start of a PES, with that PES's timestamp (90 kHz)."""
    cuts, pat = [], None
    for pos in range(0, len(data) - 187, 188):
        packet = data[pos:pos + 188]
        pid, starts = (packet[1] & 0x1F) << 8 | packet[2], packet[1] & 0x40
        payload = packet[4 + (1 + packet[4] if packet[3] & 0x20 else 0):]
        if pid == 0 and starts:
            pat = pos
        elif pat is not None and starts and payload[:3] == b"\0\0\1" and payload[7] & 0x80:
            b = payload[9:14]
            pts = (b[0] >> 1 & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1
            cuts.append((pat, pts))
            pat = None
    return cuts


def _hls_ts(whole: Path, elements: "list[str]", rate: int) -> "list[Segment]":
    """MPEG-TS segments of mpegtsmux's stream, cut before the tables that open
    the first audio packet of each 2 s."""
    run(["gst-launch-1.0", "-q", *elements, "!", "aacparse", "!", "mpegtsmux", "!", "filesink",
         f"location={whole}"], timeout=60)
    data = whole.read_bytes()
    cuts = _ts_cuts(data)
    starts = [cuts[0]]
    for offset, pts in cuts:
        if pts - starts[-1][1] >= HLS_SEGMENT_SECONDS * 90000:
            starts.append((offset, pts))
    offsets = [offset for offset, _ in starts[1:]] + [len(data)]
    pieces = [(pts, data[offset:end]) for (offset, pts), end in zip(starts, offsets)]
    return _timed_segments("ts", pieces, cuts[-1][1] + 1024 * 90000 // rate)


def adts_frames(data: bytes) -> "list[bytes]":
    """The ADTS frames of an AAC stream, in order."""
    frames, pos = [], 0
    while pos + 7 <= len(data):
        if data[pos] != 0xFF or data[pos + 1] & 0xF6 != 0xF0:
            raise WorldError(f"no ADTS frame at byte {pos}")
        length = (data[pos + 3] & 3) << 11 | data[pos + 4] << 3 | data[pos + 5] >> 5
        frames.append(data[pos:pos + length])
        pos += length
    return frames


def _syncsafe(n: int) -> bytes:
    return bytes((n >> shift) & 0x7F for shift in (21, 14, 7, 0))


def id3_timestamp(pts: int) -> bytes:
    """The ID3 tag a packed audio segment of HLS opens with: its first sample's
    time as an MPEG-TS timestamp (90 kHz) in Apple's PRIV frame."""
    body = b"com.apple.streaming.transportStreamTimestamp\0" + pts.to_bytes(8, "big")
    frame = b"PRIV" + _syncsafe(len(body)) + b"\0\0" + body
    return b"ID3\x04\0\0" + _syncsafe(len(frame)) + frame


def _hls_packed_aac(whole: Path, elements: "list[str]", rate: int) -> "list[Segment]":
    """Packed ADTS segments, cut at frame boundaries, each opening with its ID3 timestamp."""
    run(["gst-launch-1.0", "-q", *elements, "!", "filesink", f"location={whole}"], timeout=60)
    frames = adts_frames(whole.read_bytes())
    per = round(HLS_SEGMENT_SECONDS * rate / 1024)
    pts = [first * 1024 * 90000 // rate for first in range(0, len(frames), per)]
    pieces = [(t, id3_timestamp(t) + b"".join(frames[i * per:(i + 1) * per])) for i, t in enumerate(pts)]
    return _timed_segments("aac", pieces, len(frames) * 1024 * 90000 // rate)


def hls_segments(container: str, freq: float, level: float, seconds: float = 60) -> "list[Segment]":
    """`seconds` of the sine as AAC-LC in HLS segments of about 2 s: "ts" for
    MPEG-TS, "aac" for packed ADTS with ID3 timestamps."""
    d = world_dir() / "hls"
    d.mkdir(exist_ok=True)
    whole = d / f"{freq:g}-{level:g}.{container}"
    codec = CODECS["aac"]
    elements = [*sine(freq, level, codec.rate, seconds), "!", *codec.elements(128)]
    if container == "ts":
        return _hls_ts(whole, elements, codec.rate)
    if container == "aac":
        return _hls_packed_aac(whole, elements, codec.rate)
    raise ValueError(container)


def hls(container: str, freq: float, level: float, window: int = 3) -> "dict[tuple[str, str], Route]":
    """Routes of a live HLS stream at the station's mount: a playlist of `window`
    segments that moves on one segment every 2 s from the first time it is asked
    for, and the segments beside it."""
    segments = hls_segments(container, freq, level)
    started: "list[float]" = []

    def playlist(h: _FrontHandler) -> None:
        started[:] = started or [time.monotonic()]
        first = min(int((time.monotonic() - started[0]) / HLS_SEGMENT_SECONDS), len(segments) - window)
        lines = ["#EXTM3U", "#EXT-X-VERSION:3", f"#EXT-X-TARGETDURATION:{HLS_SEGMENT_SECONDS}",
                 f"#EXT-X-MEDIA-SEQUENCE:{first}"]
        for seg in segments[first:first + window]:
            lines += [f"#EXTINF:{seg.seconds:.3f},", seg.name]
        h.send_body("application/vnd.apple.mpegurl", ("\n".join(lines) + "\n").encode())

    def segment(seg: Segment) -> Route:
        return lambda h: h.send_body(HLS_SEGMENT_TYPES[container], seg.data)

    folder = posixpath.dirname(STREAM_MOUNT)
    routes = {(STREAM_HOST, f"{folder}/{seg.name}"): segment(seg) for seg in segments}
    routes[(STREAM_HOST, STREAM_MOUNT)] = playlist
    return routes
