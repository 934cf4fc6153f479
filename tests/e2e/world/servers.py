"""The station's servers: Icecast with the live stream, nginx with the pages."""

from __future__ import annotations


import base64
import contextlib
import dataclasses
import math
import os
import pwd
import re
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


class StreamServer:
    """Icecast with TLS on stream.radiokelvo.it:443, fed a live sine by GStreamer.

    ca: "good" (the test CA the bundle trusts) or "rogue" (an untrusted CA).
    level: the source sine's peak amplitude (0..1); source_rms_dbfs is its RMS.
    burst_size: bytes Icecast sends a new listener at once (its default is 64 KiB).
    """

    source_password = "kelvo-source"
    admin_password = "kelvo-admin"
    plain_port = 8000

    def __init__(self, ca: str = "good", level: float = 0.5, freq: float = 440,
                 burst_size: int = 65536, bitrate: int = 128, mount: str = STREAM_MOUNT):
        if ca not in ("good", "rogue"):
            raise ValueError(ca)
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
        """What a decoder playing at unity gain delivers: the source less the MP3 loss."""
        return self.source_rms_dbfs + MP3_ROUND_TRIP_DB

    def _write_config(self) -> Path:
        d = self.dir
        (d / "log").mkdir(parents=True, exist_ok=True)
        cert = pki_dir() / self.ca / f"{STREAM_HOST}.pem"
        conf = d / "icecast.xml"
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
  <listen-socket><port>443</port><bind-address>{STREAM_ADDR}</bind-address><ssl>1</ssl></listen-socket>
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
                            tcp_open(STREAM_ADDR, 443) and tcp_open(STREAM_ADDR, self.plain_port))[1],
                   10, "Icecast to listen")
        if with_source:
            self.start_source()

    def stop(self) -> None:
        """Orderly stop of source and server (listeners see the stream end)."""
        self.stop_source()
        if self.icecast:
            self.icecast.stop()
            self.icecast = None
        wait_until(lambda: not tcp_open(STREAM_ADDR, 443), 5, "Icecast's port to close")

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
        if self.source and self.source.running():
            return
        self.source = Proc("stream-source", [
            "gst-launch-1.0", "-q",
            "audiotestsrc", "wave=sine", f"freq={self.freq}", f"volume={self.level}", "is-live=true",
            "!", "audio/x-raw,rate=44100,channels=2",
            "!", "audioconvert",
            "!", "lamemp3enc", "target=bitrate", f"bitrate={self.bitrate}", "cbr=true",
            "!", "shout2send", f"ip={STREAM_ADDR}", f"port={self.plain_port}",
            f"password={self.source_password}", f"mount={self.mount}",
        ])
        wait_until(lambda: (_require_alive(self.source, "the stream source"),
                            self.mount_live())[1], 10, f"mount {self.mount} to go live")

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

    def access_log(self) -> str:
        p = self.dir / "log" / "access.log"
        return p.read_text(errors="replace") if p.exists() else ""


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
