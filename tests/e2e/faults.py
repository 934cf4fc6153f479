"""Servers that misbehave, for the fault tests: a TLS responder in Icecast's place,
certificates that must not verify, a cut MP3, a slow page server, and a look at
the player's process tree.

Everything binds the world's own loopback addresses (inside in-namespace.sh)
and writes only below the world directory.

    with faults.Responder(faults.answer_http(404, "Not Found")) as radio:
        ...   # the player asks https://stream.radiokelvo.it/stream/9894 and gets a 404
        radio.request_lines()
"""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import http.server
import os
import socket
import ssl
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, Optional

import world

# --------------------------------------------------------------------------
# certificates


def fault_dir() -> Path:
    d = world.world_dir() / "faults"
    d.mkdir(exist_ok=True)
    return d


def _openssl(*args: str) -> None:
    world.run(["openssl", *args], timeout=30)


_LEAF_EXTENSIONS = ("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n")


def _new_leaf(name: str, host: str, sign: Callable[[Path, Path, Path], None]) -> "tuple[Path, Path]":
    """A key and a certificate for host, signed by `sign(csr, extensions, out)`."""
    d = fault_dir() / "pki"
    d.mkdir(exist_ok=True)
    key, csr, crt, ext = (d / f"{name}.{x}" for x in ("key", "csr", "crt", "ext"))
    if crt.exists():
        return crt, key
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={host}")
    ext.write_text(f"subjectAltName=DNS:{host}\n{_LEAF_EXTENSIONS}")
    sign(csr, ext, crt)
    return crt, key


def _test_ca() -> "tuple[Path, Path]":
    return world.pki_dir() / "ca.pem", world.pki_dir() / "ca.key"


def expired_certificate() -> "tuple[Path, Path]":
    """The stream host's name, from the trusted test CA, but no longer valid:
    its validity ended a day ago."""
    ca, ca_key = _test_ca()

    def sign(csr: Path, ext: Path, crt: Path) -> None:
        # Only `openssl ca` takes explicit dates in OpenSSL 3.0.
        d = fault_dir() / "pki" / "expired-ca-db"
        d.mkdir(exist_ok=True)
        (d / "index.txt").write_text("")
        (d / "serial").write_text("1000\n")
        conf = d / "ca.cnf"
        conf.write_text(f"""[ca]
default_ca = expired
[expired]
database = {d}/index.txt
new_certs_dir = {d}
serial = {d}/serial
default_md = sha256
policy = any
[any]
commonName = supplied
""")
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp = "%Y%m%d%H%M%SZ"
        _openssl("ca", "-batch", "-notext", "-config", str(conf), "-cert", str(ca), "-keyfile", str(ca_key),
                 "-in", str(csr), "-out", str(crt), "-extfile", str(ext),
                 "-startdate", (now - datetime.timedelta(days=10)).strftime(stamp),
                 "-enddate", (now - datetime.timedelta(days=1)).strftime(stamp))

    return _new_leaf("expired", world.STREAM_HOST, sign)


def other_host_certificate(host: str = "elsewhere.radiokelvo.test") -> "tuple[Path, Path]":
    """Valid and from the trusted test CA, but for another host name."""
    ca, ca_key = _test_ca()

    def sign(csr: Path, ext: Path, crt: Path) -> None:
        _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key),
                 "-CAcreateserial", "-CAserial", str(fault_dir() / "pki" / "ca.srl"),
                 "-days", "30", "-out", str(crt), "-extfile", str(ext))

    return _new_leaf("other-host", host, sign)


def stream_certificate(ca: str = "good") -> "tuple[Path, Path]":
    """The stream host's certificate from the world's PKI: "good" (trusted) or "rogue"."""
    base = world.pki_dir() / ca / world.STREAM_HOST
    return Path(f"{base}.crt"), Path(f"{base}.key")


# --------------------------------------------------------------------------
# MP3


_MPEG1_L3_KBPS = (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)
_MPEG1_RATES = (44100, 48000, 32000)


def mp3_frames(data: bytes) -> "list[tuple[int, int]]":
    """(offset, length) of each MPEG-1 Layer III frame, walking from the first sync."""
    frames = []
    pos = data.find(b"\xff")
    while pos + 4 <= len(data):
        b1, b2 = data[pos + 1], data[pos + 2]
        if data[pos] != 0xFF or b1 & 0xFE != 0xFA:   # sync, MPEG-1, Layer III
            raise world.WorldError(f"no MPEG-1 Layer III frame at byte {pos}")
        kbps, rate = _MPEG1_L3_KBPS[b2 >> 4], _MPEG1_RATES[(b2 >> 2) & 3]
        length = 144 * kbps * 1000 // rate + ((b2 >> 1) & 1)
        frames.append((pos, length))
        pos += length
    return frames


def tone_mp3(seconds: float, freq: float = 440, level: float = 0.5) -> bytes:
    """A sine as 128 kbit/s CBR MP3, as the station's encoder makes it."""
    path = fault_dir() / f"tone-{seconds:g}s.mp3"
    if not path.exists():
        buffers = int(seconds * 44100 / 1152) + 1
        world.run(["gst-launch-1.0", "-q", "audiotestsrc", "wave=sine", f"freq={freq}", f"volume={level}",
                   f"num-buffers={buffers}", "samplesperbuffer=1152", "!",
                   "audio/x-raw,rate=44100,channels=2", "!", "audioconvert", "!",
                   "lamemp3enc", "target=bitrate", "bitrate=128", "cbr=true", "!",
                   "filesink", f"location={path}"], timeout=60)
    return path.read_bytes()


def cut_mp3(seconds: float) -> bytes:
    """About `seconds` of the tone, cut off in the middle of its last frame."""
    data = tone_mp3(seconds + 0.5)
    frames = mp3_frames(data)
    keep = max(1, round(seconds * 44100 / 1152))
    start, length = frames[min(keep, len(frames) - 1)]
    return data[:start + length // 2]


# --------------------------------------------------------------------------
# a TLS server in Icecast's place


@dataclasses.dataclass
class Connection:
    time: float                           # accepted (wall clock)
    handshake: bool = False               # TLS handshake completed
    request_line: Optional[str] = None    # first line of the HTTP request, if one came
    error: str = ""


# How the responder answers one request: it gets the TLS socket after the
# request head was read, and an event set when the responder shuts down.
Answer = Callable[[ssl.SSLSocket, threading.Event], None]


def _send(conn: ssl.SSLSocket, data: bytes) -> bool:
    try:
        conn.sendall(data)
        return True
    except OSError:
        return False


def answer_http(status: int, reason: str, content_type: str = "text/html; charset=utf-8",
                body: bytes = b"") -> Answer:
    """A complete HTTP response, then the connection closes."""
    if not body:
        body = f"<!DOCTYPE html><html><body><h1>{status} {reason}</h1></body></html>\n".encode()
    head = (f"HTTP/1.1 {status} {reason}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()

    def answer(conn: ssl.SSLSocket, stop: threading.Event) -> None:
        _send(conn, head + body)
    return answer


def answer_audio(body: bytes) -> Answer:
    """As a radio server starts: audio/mpeg with no length, then body, then it hangs up."""
    head = b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nCache-Control: no-cache\r\n\r\n"

    def answer(conn: ssl.SSLSocket, stop: threading.Event) -> None:
        _send(conn, head + body)
    return answer


def answer_nothing(conn: ssl.SSLSocket, stop: threading.Event) -> None:
    """Takes the request and never says a word, holding the connection open."""
    stop.wait()


def hang_up(conn: ssl.SSLSocket, stop: threading.Event) -> None:
    """Closes the connection at once."""


CAPTIVE_PORTAL = (b"<!DOCTYPE html><html><head><title>Wi-Fi login</title></head><body>"
                  b"<form method=post action=/login><p>Accept the terms to go online.</p>"
                  b"<input type=submit value=Accept></form></body></html>\n")


class Responder:
    """A TLS server on the stream's address and port 443 that answers every
    request with `answer`; it notes each connection, whether its handshake
    completed, and the request line it got.

    cert: (certificate, key) files; the stream host's trusted one by default."""

    def __init__(self, answer: Answer, cert: "Optional[tuple[Path, Path]]" = None,
                 addr: str = world.STREAM_ADDR, port: int = 443):
        crt, key = cert or stream_certificate("good")
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(crt, key)
        self._answer = answer
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._connections: "list[Connection]" = []
        self._open: "set[socket.socket]" = set()
        self._threads: "list[threading.Thread]" = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((addr, port))
        self._sock.listen(16)
        self._sock.settimeout(0.05)
        self._accepting = threading.Thread(target=self._accept_loop, daemon=True)
        self._accepting.start()

    def _accept_loop(self) -> None:
        while not self._stop.is_set():
            try:
                raw, _ = self._sock.accept()
            except OSError:
                continue
            c = Connection(time.time())
            with self._lock:
                self._connections.append(c)
                self._open.add(raw)
            t = threading.Thread(target=self._serve, args=(raw, c), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, raw: socket.socket, c: Connection) -> None:
        try:
            raw.settimeout(10)
            try:
                conn = self._ctx.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError) as e:
                c.error = f"handshake: {e}"
                return
            c.handshake = True
            with self._lock:
                self._open.add(conn)
            head = b""
            with contextlib.suppress(OSError):
                while b"\r\n\r\n" not in head and len(head) < 16384:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
            if head:
                c.request_line = head.split(b"\r\n", 1)[0].decode(errors="replace")
            if b"\r\n\r\n" in head and not self._stop.is_set():
                self._answer(conn, self._stop)
            with contextlib.suppress(OSError):
                conn.close()
        finally:
            with contextlib.suppress(OSError):
                raw.close()

    def connections(self) -> "list[Connection]":
        with self._lock:
            return list(self._connections)

    def connection_times(self) -> "list[float]":
        return [c.time for c in self.connections()]

    def request_lines(self) -> "list[str]":
        return [c.request_line for c in self.connections() if c.request_line is not None]

    def close(self) -> None:
        """Stops listening and drops every open connection."""
        self._stop.set()
        self._accepting.join(2)
        self._sock.close()
        with self._lock:
            socks = list(self._open)
        for s in socks:
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)
        for t in self._threads:
            t.join(2)

    def __enter__(self) -> "Responder":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# --------------------------------------------------------------------------
# a page server that takes its time


class SlowPageServer:
    """Plain HTTP on the web hosts' address, port 80: each request waits `delay`
    seconds, then gets the station's test page for its path (404 for others)."""

    def __init__(self, delay: float, addr: str = world.PAGES_ADDR, port: int = 80):
        self.delay = delay
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self.requests: "list[tuple[float, str, str]]" = []   # (time, host, path)
        self.answered: "list[tuple[float, str]]" = []        # (time, path)
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):  # noqa: N802 (the base class's name)
                host = self.headers.get("Host", "").split(":")[0]
                with owner._lock:
                    owner.requests.append((time.time(), host, self.path))
                if owner._stop.wait(owner.delay):
                    return
                key = next((k for k, p in world.PAGES.items() if p.host == host and p.path == self.path),
                           None)
                if key is None:
                    self.send_error(404)
                    return
                body = world.PAGES[key].html(key).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                with owner._lock:
                    owner.answered.append((time.time(), self.path))

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

        self._server = Server((addr, port), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def paths(self) -> "list[str]":
        with self._lock:
            return [p for _, _, p in self.requests]

    def close(self) -> None:
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(2)

    def __enter__(self) -> "SlowPageServer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


@contextlib.contextmanager
def pages_paused(server: world.PageServer) -> Iterator[None]:
    """The world's page server stopped for the block (its ports freed), then started again."""
    server.stop()
    try:
        yield
    finally:
        server.start()


# --------------------------------------------------------------------------
# the player's processes


def _parents() -> "dict[int, int]":
    out = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            with contextlib.suppress(OSError, IndexError, ValueError):
                stat = Path(f"/proc/{name}/stat").read_text()
                # The command name may hold spaces and parentheses: split after its end.
                out[int(name)] = int(stat[stat.rindex(")") + 2:].split()[1])
    return out


def process_tree(pid: int) -> "list[int]":
    """pid and all its descendants."""
    parents = _parents()
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo += [c for c, pp in parents.items() if pp == p]
    return tree


def command_name(pid: int) -> str:
    with contextlib.suppress(OSError):
        return Path(f"/proc/{pid}/comm").read_text().strip()
    return ""


def web_processes(pid: int) -> "list[int]":
    """The WebKit web processes under pid (their names are cut to 15 characters)."""
    return [p for p in process_tree(pid) if command_name(p).startswith("WebKitWebProces")]


def rss_by_process(pid: int) -> "dict[int, tuple[str, int]]":
    """Resident memory of pid and each of its descendants: pid -> (name, KiB)."""
    found = {}
    for p in process_tree(pid):
        with contextlib.suppress(OSError):
            for line in Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    found[p] = (command_name(p), int(line.split()[1]))
    return found


def tree_rss_kib(pid: int) -> int:
    """Resident memory of pid and its descendants, added up (KiB)."""
    total = 0
    for p in process_tree(pid):
        with contextlib.suppress(OSError):
            for line in Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def sanitized(pid: int) -> bool:
    """Whether the process runs with AddressSanitizer's run-time library."""
    with contextlib.suppress(OSError):
        return "/libasan.so" in Path(f"/proc/{pid}/maps").read_text()
    return False
