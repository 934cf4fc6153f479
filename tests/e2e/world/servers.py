"""The station's servers: Icecast with the live stream, nginx with the pages."""

from __future__ import annotations


import base64
import contextlib
import dataclasses
import math
import os
import pwd
import re
import socket
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Iterator, Optional


from .base import (PAGES_ADDR, STREAM_ADDR, STREAM_HOST, STREAM_MOUNT, Proc, WorldError, _require_alive, pki_dir,
                   tcp_open, wait_until, world_dir)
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

    # -- the admin interface
    def _admin(self, path_and_query: str) -> bytes:
        req = urllib.request.Request(f"http://{STREAM_ADDR}:{self.plain_port}/admin/{path_and_query}")
        token = base64.b64encode(f"admin:{self.admin_password}".encode()).decode()
        req.add_header("Authorization", f"Basic {token}")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=2) as r:
            return r.read()

    def set_song(self, title: "str | bytes") -> None:
        """Puts title on air as the song's name, as a station's playout does through
        Icecast's admin interface (MP3 mounts). Listeners that asked for metadata get
        it in the stream as the ICY StreamTitle, byte for byte (a str as UTF-8), at
        the next metadata interval. Icecast refuses a request line over about 4 KiB,
        so a title of 3000 bytes is about the longest it takes."""
        raw = title.encode() if isinstance(title, str) else title
        query = f"mount={urllib.parse.quote(self.mount)}&mode=updinfo&song={urllib.parse.quote_from_bytes(raw)}"
        try:
            answer = self._admin(f"metadata?{query}")
        except OSError as e:
            raise WorldError(f"Icecast did not take the song title: {e}") from None
        if b"<return>1</return>" not in answer:
            raise WorldError(f"Icecast refused the song title: {answer[:200]!r}")

    # -- status
    def stats(self) -> str:
        """Icecast's admin statistics XML ('' when it does not answer)."""
        try:
            return self._admin("stats").decode(errors="replace")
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
