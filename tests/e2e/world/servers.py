"""The station's servers: Icecast with the live stream, a front that stands in its
place on the stream's HTTPS port (a SHOUTcast-style status line, redirects, HLS),
nginx with the pages."""

from __future__ import annotations


import base64
import contextlib
import dataclasses
import http.server
import math
import os
import posixpath
import pwd
import re
import socket
import ssl
import threading
import time
import urllib.request
from pathlib import Path
from typing import Callable, Iterator, Optional


from .base import (PAGES_ADDR, RELAY_ADDR, RELAY_HOST, STREAM_ADDR, STREAM_HOST, STREAM_MOUNT, Proc, WorldError,
                   _require_alive, pki_dir, run, tcp_open, wait_until, world_dir)
from .sound import dbfs


ICECAST_USER = "icecast2"
# Level change of the sine through lamemp3enc (128 kbit/s CBR) and GStreamer's
# mpg123 decoder, measured on the null sink's monitor.
MP3_ROUND_TRIP_DB = -0.45


@dataclasses.dataclass(frozen=True)
class Codec:
    """How the station's source encodes the sine, and what Icecast is told it is."""
    content_type: str
    encoder: str                 # gst-launch elements after the sine; {kbps} and {bps} are the bitrate
    rate: int = 44100            # of the sine fed to the encoder
    round_trip_db: float = 0.0   # level change through the encoder and the player's decoder

    def elements(self, kbps: int) -> "list[str]":
        return self.encoder.format(kbps=kbps, bps=kbps * 1000).split()

    def decoded_rms_dbfs(self, level: float) -> float:
        """What a decoder at unity gain delivers of a sine of peak `level` sent in this format."""
        return dbfs(level / math.sqrt(2)) + self.round_trip_db


_ADTS = "voaacenc bitrate={bps} ! audio/mpeg,stream-format=adts"
# Icecast hands Ogg types to its Ogg handler, which sends each new listener the
# codec's headers first; anything else goes out as it comes. Only MP3 changes
# the sine's level measurably (the others by less than 0.1 dB).
CODECS = {
    "mp3": Codec("audio/mpeg", "lamemp3enc target=bitrate bitrate={kbps} cbr=true",
                 round_trip_db=MP3_ROUND_TRIP_DB),
    "aac": Codec("audio/aac", _ADTS),
    "aacp": Codec("audio/aacp", _ADTS),
    "vorbis": Codec("audio/ogg", "vorbisenc bitrate={bps} ! oggmux"),
    "opus": Codec("audio/ogg", "opusenc bitrate={bps} ! oggmux", rate=48000),
    "flac": Codec("audio/ogg", "flacenc ! oggmux"),
}


def sine(freq: float, level: float, rate: int = 44100, seconds: Optional[float] = None) -> "list[str]":
    """gst-launch elements of a stereo sine: live and endless, or `seconds` long as fast as it goes."""
    length = [f"num-buffers={math.ceil(seconds * rate / 1024)}", "samplesperbuffer=1024"] if seconds else \
        ["is-live=true"]
    return ["audiotestsrc", "wave=sine", f"freq={freq}", f"volume={level}", *length,
            "!", f"audio/x-raw,rate={rate},channels=2", "!", "audioconvert"]


def read_head(sock: socket.socket) -> "tuple[bytes, bytes]":
    """Reads an HTTP head from sock: the head up to its blank line, and what came after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk or len(data) > 65536:
            raise WorldError(f"no complete HTTP head: {data[:200]!r}")
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


class StreamServer:
    """Icecast with TLS on stream.radiokelvo.it:443, fed a live sine by GStreamer.

    ca: "good" (the test CA the bundle trusts) or "rogue" (an untrusted CA).
    level: the source sine's peak amplitude (0..1); source_rms_dbfs is its RMS.
    burst_size: bytes Icecast sends a new listener at once (its default is 64 KiB).
    codec: a key of CODECS, the format the mount carries.
    tls: False leaves port 443 to a StreamFront; Icecast then listens on its plain port only.
    """

    source_password = "kelvo-source"
    admin_password = "kelvo-admin"
    plain_port = 8000

    def __init__(self, ca: str = "good", level: float = 0.5, freq: float = 440,
                 burst_size: int = 65536, bitrate: int = 128, mount: str = STREAM_MOUNT,
                 codec: str = "mp3", tls: bool = True):
        if ca not in ("good", "rogue"):
            raise ValueError(ca)
        self.codec = CODECS[codec]
        self.tls = tls
        self.ca = ca
        self.level = level
        self.freq = freq
        self.burst_size = burst_size
        self.bitrate = bitrate
        self.mount = mount
        self.dir = world_dir() / "icecast"
        self.icecast: Optional[Proc] = None
        self.source: Optional[Proc] = None

    @property
    def url(self) -> str:
        return f"https://{STREAM_HOST}{self.mount}"

    @property
    def source_rms_dbfs(self) -> float:
        """RMS level of the sine fed to the encoder."""
        return dbfs(self.level / math.sqrt(2))

    @property
    def decoded_rms_dbfs(self) -> float:
        """What a decoder playing at unity gain delivers: the source less the codec's loss."""
        return self.codec.decoded_rms_dbfs(self.level)

    def ports(self) -> "tuple[int, ...]":
        return (443, self.plain_port) if self.tls else (self.plain_port,)

    def _write_config(self) -> Path:
        d = self.dir
        (d / "log").mkdir(parents=True, exist_ok=True)
        cert = pki_dir() / self.ca / f"{STREAM_HOST}.pem"
        conf = d / "icecast.xml"
        tls_socket = f"<listen-socket><port>443</port><bind-address>{STREAM_ADDR}</bind-address><ssl>1</ssl>" \
                     "</listen-socket>" if self.tls else ""
        conf.write_text(f"""<icecast>
  <location>Kelvo test world</location>
  <admin>nobody@invalid</admin>
  <hostname>{STREAM_HOST}</hostname>
  <limits>
    <clients>50</clients><sources>4</sources><queue-size>524288</queue-size>
    <client-timeout>30</client-timeout><header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout><burst-on-connect>{1 if self.burst_size else 0}</burst-on-connect>
    <burst-size>{self.burst_size}</burst-size>
  </limits>
  <authentication>
    <source-password>{self.source_password}</source-password>
    <admin-user>admin</admin-user><admin-password>{self.admin_password}</admin-password>
  </authentication>
  {tls_socket}
  <listen-socket><port>{self.plain_port}</port><bind-address>{STREAM_ADDR}</bind-address></listen-socket>
  <paths>
    <basedir>{d}</basedir><logdir>{d}/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
    <ssl-certificate>{cert}</ssl-certificate>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot>
    <changeowner><user>{ICECAST_USER}</user><group>icecast</group></changeowner>
  </security>
</icecast>
""")
        pw = pwd.getpwnam(ICECAST_USER)
        for p in (d, d / "log", *(d / "log").iterdir()):
            os.chown(p, pw.pw_uid, pw.pw_gid)
        return conf

    # -- Icecast itself
    def start(self, with_source: bool = True) -> None:
        """Starts Icecast (and the source unless told not to); waits until served."""
        if self.icecast and self.icecast.running():
            raise WorldError("Icecast already running")
        conf = self._write_config()
        self.icecast = Proc("icecast", ["icecast2", "-c", str(conf)])
        wait_until(lambda: (_require_alive(self.icecast, "icecast"),
                            all(tcp_open(STREAM_ADDR, port) for port in self.ports()))[1],
                   10, "Icecast to listen")
        if with_source:
            self.start_source()

    def stop(self) -> None:
        """Orderly stop of source and server (listeners see the stream end)."""
        self.stop_source()
        if self.icecast:
            self.icecast.stop()
            self.icecast = None
        wait_until(lambda: not any(tcp_open(STREAM_ADDR, port) for port in self.ports()), 5,
                   "Icecast's ports to close")

    def kill(self) -> None:
        """SIGKILL to Icecast: connections drop without a goodbye."""
        if self.icecast:
            self.icecast.kill()
            self.icecast = None
        self.stop_source()

    def restart(self, with_source: bool = True) -> None:
        self.stop()
        self.start(with_source)

    def running(self) -> bool:
        return bool(self.icecast and self.icecast.running())

    # -- the source
    def start_source(self) -> None:
        """GStreamer encodes the live sine straight into a source connection to Icecast."""
        if self.source and self.source.running():
            return
        with self._source_connection() as sock:
            fd = sock.fileno()
            self.source = Proc("stream-source", [
                "gst-launch-1.0", "-q", *sine(self.freq, self.level, self.codec.rate),
                "!", *self.codec.elements(self.bitrate), "!", "fdsink", f"fd={fd}",
            ], pass_fds=(fd,))
        wait_until(self._source_live, 10, f"mount {self.mount} to go live")

    def _source_live(self) -> bool:
        if not self.source.running():
            # Its own output is empty when Icecast hung up on it (SIGPIPE): say why.
            log = "\n".join(self._log("error.log").splitlines()[-10:])
            raise WorldError(f"the stream source exited with {self.source.returncode()}:\n"
                             f"{self.source.tail()}\nIcecast's error log ends:\n{log}")
        return self.mount_live()

    def _source_connection(self) -> socket.socket:
        """A connection Icecast took as the mount's source: an HTTP PUT of the codec's type."""
        sock = socket.create_connection((STREAM_ADDR, self.plain_port), timeout=5)
        token = base64.b64encode(f"source:{self.source_password}".encode()).decode()
        sock.sendall((f"PUT {self.mount} HTTP/1.1\r\nHost: {STREAM_HOST}\r\n"
                      f"Authorization: Basic {token}\r\nContent-Type: {self.codec.content_type}\r\n"
                      "Ice-Public: 0\r\n\r\n").encode())
        try:
            status = read_head(sock)[0].split(b"\r\n", 1)[0].decode(errors="replace")
        except (OSError, WorldError) as e:
            sock.close()
            raise WorldError(f"Icecast did not take the source: {e}") from None
        if status.split()[1:2] != ["200"]:
            sock.close()
            raise WorldError(f"Icecast refused the source: {status}")
        sock.settimeout(None)   # GStreamer writes to it blocking
        return sock

    def stop_source(self) -> None:
        if self.source:
            self.source.stop()
            self.source = None

    # -- status
    def stats(self) -> str:
        """Icecast's admin statistics XML ('' when it does not answer)."""
        req = urllib.request.Request(f"http://{STREAM_ADDR}:{self.plain_port}/admin/stats")
        token = base64.b64encode(f"admin:{self.admin_password}".encode()).decode()
        req.add_header("Authorization", f"Basic {token}")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=2) as r:
                return r.read().decode(errors="replace")
        except OSError:
            return ""

    def mount_live(self) -> bool:
        return f'<source mount="{self.mount}">' in self.stats()

    def listeners(self) -> int:
        """Listeners connected to the mount now (0 when it is not live)."""
        xml = self.stats()
        m = re.search(rf'<source mount="{re.escape(self.mount)}">(.*?)</source>', xml, re.S)
        if not m:
            return 0
        n = re.search(r"<listeners>(\d+)</listeners>", m.group(1))
        return int(n.group(1)) if n else 0

    def _log(self, name: str) -> str:
        p = self.dir / "log" / name
        return p.read_text(errors="replace") if p.exists() else ""

    def access_log(self) -> str:
        return self._log("access.log")


@contextlib.contextmanager
def stream_server(**kw) -> Iterator[StreamServer]:
    """A running StreamServer (see its parameters), stopped at the end."""
    srv = StreamServer(**kw)
    try:
        srv.start()
        yield srv
    finally:
        srv.stop_source()
        if srv.icecast:
            srv.icecast.stop()


# --------------------------------------------------------------------------
# a front in Icecast's place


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


def relay(upstream: StreamServer, status_line: str = "") -> Route:
    """Icecast's mount, fetched from its plain port for each listener and passed on
    as it comes; status_line, when given, stands in for Icecast's own (as
    "ICY 200 OK" a SHOUTcast server's)."""
    def route(h: _FrontHandler) -> None:
        with socket.create_connection((STREAM_ADDR, upstream.plain_port), timeout=10) as up:
            up.sendall(f"GET {upstream.mount} HTTP/1.0\r\nHost: {STREAM_HOST}\r\n"
                       f"User-Agent: {h.headers.get('User-Agent', '')}\r\n\r\n".encode())
            head, data = read_head(up)
            if status_line:
                head = status_line.encode() + head[head.index(b"\r\n"):]
            h.wfile.write(head)
            while True:
                if data:
                    h.wfile.write(data)
                data = up.recv(65536)
                if not data:
                    break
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


# --------------------------------------------------------------------------
# the page server


@dataclasses.dataclass(frozen=True)
class Page:
    host: str
    path: str
    scheme: str                         # the scheme the player uses for it
    colour: "tuple[int, int, int]"      # fills the whole viewport

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.host}{self.path}"

    def html(self, key: str) -> str:
        """The page as served: its colour over the whole viewport, titled and marked with its key."""
        r, g, b = self.colour
        return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                f"<title>{key}</title><style>html,body{{margin:0;padding:0;width:100%;"
                f"height:100%;overflow:hidden;background:#{r:02x}{g:02x}{b:02x}}}</style>"
                f"</head><body><!-- kelvo-test-page:{key} --></body></html>\n")


PAGES = {
    "facebook": Page("www.facebook.com", "/ZAZEZIVORAVARADARUZERU/", "https", (0x24, 0x48, 0xC8)),
    "live": Page("www.radiokelvo.it", "/Public/Modulo_Live.htm", "http", (0xC8, 0x24, 0x24)),
    "podcast": Page("www.radiokelvo.it", "/podcast.html", "http", (0x24, 0xA8, 0x48)),
    "kelvoxte": Page("www.radiokelvo.it", "/kelvoxte.html", "http", (0xE8, 0xA8, 0x10)),
    "airplay": Page("www.radiokelvo.it", "/airplay.html", "http", (0x88, 0x28, 0xA8)),
}
WEB_HOSTS = ("www.radiokelvo.it", "www.facebook.com")


@dataclasses.dataclass(frozen=True)
class Request:
    time: float
    scheme: str
    host: str
    method: str
    path: str
    status: int


class PageServer:
    """nginx on 80 and 443 for the web hosts, serving every page on both schemes.

    ca: "good", "rogue", or a dict host -> "good"/"rogue".
    files: extra files as {(host, path): text or bytes}, written after PAGES, so
    a test can put a page of its own at one of the station's paths (a path
    ending in "/" means its index.html). Served with nginx's types: html, htm,
    css, png, mp4 and webm by name, anything else as application/octet-stream."""

    def __init__(self, ca="good", files: Optional[dict] = None):
        self.ca = ca
        self.files = dict(files or {})
        self.dir = world_dir() / "nginx"
        self.proc: Optional[Proc] = None

    def _ca_for(self, host: str) -> str:
        return self.ca.get(host, "good") if isinstance(self.ca, dict) else self.ca

    def _write(self) -> Path:
        d = self.dir
        for sub in ("tmp", "logs"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        for key, page in PAGES.items():
            target = d / "www" / page.host / page.path.lstrip("/")
            if page.path.endswith("/"):
                target = target / "index.html"
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(page.html(key))
        for (host, path), content in self.files.items():
            target = d / "www" / host / path.lstrip("/")
            if path.endswith("/"):
                target = target / "index.html"
            target.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                target.write_bytes(content)
            else:
                target.write_text(content)
        servers = []
        for host in WEB_HOSTS:
            (d / "www" / host).mkdir(parents=True, exist_ok=True)
            cert = pki_dir() / self._ca_for(host) / host
            servers.append(f"""
  server {{
    listen {PAGES_ADDR}:80;
    listen {PAGES_ADDR}:443 ssl;
    server_name {host};
    ssl_certificate {cert}.crt;
    ssl_certificate_key {cert}.key;
    root {d}/www/{host};
  }}""")
        conf = d / "nginx.conf"
        conf.write_text(f"""user nobody nogroup;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/logs/error.log info;
events {{ worker_connections 128; }}
http {{
  types {{ text/html html htm; text/css css; image/png png; video/mp4 mp4; video/webm webm; }}
  default_type application/octet-stream;
  log_format kelvo '$msec $scheme $host $request_method "$request_uri" $status';
  access_log {d}/logs/access.log kelvo;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  keepalive_timeout 5;
  add_header Cache-Control no-store;
  server {{
    listen {PAGES_ADDR}:80 default_server;
    listen {PAGES_ADDR}:443 ssl default_server;
    ssl_certificate {pki_dir()}/{self._ca_for(WEB_HOSTS[0])}/{WEB_HOSTS[0]}.crt;
    ssl_certificate_key {pki_dir()}/{self._ca_for(WEB_HOSTS[0])}/{WEB_HOSTS[0]}.key;
    return 404;
  }}{''.join(servers)}
}}
""")
        return conf

    def start(self) -> None:
        conf = self._write()
        self.proc = Proc("nginx", ["nginx", "-p", str(self.dir), "-e", str(self.dir / "logs/error.log"),
                                   "-c", str(conf), "-g", "daemon off;"])
        wait_until(lambda: (_require_alive(self.proc, "nginx"),
                            tcp_open(PAGES_ADDR, 80) and tcp_open(PAGES_ADDR, 443))[1],
                   10, "nginx to listen")

    def stop(self) -> None:
        if self.proc:
            self.proc.stop()
            self.proc = None

    def requests(self) -> "list[Request]":
        """Every request served so far, oldest first."""
        p = self.dir / "logs" / "access.log"
        if not p.exists():
            return []
        out = []
        for line in p.read_text(errors="replace").splitlines():
            m = re.match(r'(\S+) (\S+) (\S+) (\S+) "(.*)" (\d+)$', line)
            if m:
                out.append(Request(float(m.group(1)), m.group(2), m.group(3), m.group(4),
                                   m.group(5), int(m.group(6))))
        return out

    def requested_paths(self, host: Optional[str] = None) -> "list[str]":
        return [r.path for r in self.requests() if host is None or r.host == host]


@contextlib.contextmanager
def page_server(ca="good", files: Optional[dict] = None) -> Iterator[PageServer]:
    """A running PageServer (see its parameters), stopped at the end."""
    srv = PageServer(ca, files)
    try:
        srv.start()
        yield srv
    finally:
        srv.stop()
