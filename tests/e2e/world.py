"""The private world the end-to-end tests run the player in.

Everything here runs inside tests/e2e/in-namespace.sh, which provides a private
network and mount namespace, the test PKI and KELVO_WORLD_DIR. Each helper
starts its processes in that world and stops them when its context ends, also
when the test fails.

    with world.desktop(), world.pulse() as snd, world.stream_server() as radio:
        with world.recorder(snd) as rec, world.player() as app:
            ...
        rec.audio().rms_dbfs(t0, t1) - radio.source_rms_dbfs

Levels are RMS in dBFS with full scale 1.0, so a full-scale sine is -3.01 dBFS.
Times passed to the audio analysis are wall-clock seconds (time.time()).
"""

from __future__ import annotations

import array
import atexit
import base64
import contextlib
import dataclasses
import itertools
import math
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.request
import wave
from pathlib import Path
from typing import Callable, Iterator, Optional, Sequence

REPO = Path(__file__).resolve().parents[2]


class WorldError(RuntimeError):
    """The test world itself could not be set up or used."""


def world_dir() -> Path:
    d = os.environ.get("KELVO_WORLD_DIR")
    if not d:
        raise WorldError("KELVO_WORLD_DIR is not set: run through tests/e2e/in-namespace.sh")
    return Path(d)


def pki_dir() -> Path:
    return world_dir() / "pki"


def log_dir() -> Path:
    d = world_dir() / "logs"
    d.mkdir(exist_ok=True)
    return d


STREAM_HOST = "stream.radiokelvo.it"
STREAM_MOUNT = "/stream/9894"
STREAM_URL = f"https://{STREAM_HOST}{STREAM_MOUNT}"
STREAM_ADDR = os.environ.get("KELVO_STREAM_ADDR", "127.0.0.2")
PAGES_ADDR = os.environ.get("KELVO_PAGES_ADDR", "127.0.0.1")


# --------------------------------------------------------------------------
# waiting and processes


def wait_until(pred: Callable[[], object], timeout: float, what: str, interval: float = 0.05):
    """Polls pred until it returns something truthy, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise WorldError(f"timed out after {timeout:g}s waiting for {what}")
        time.sleep(interval)


def tcp_open(addr: str, port: int) -> bool:
    try:
        with socket.create_connection((addr, port), timeout=0.5):
            return True
    except OSError:
        return False


def run(argv: Sequence[str], timeout: float = 10, check: bool = True, **kw) -> subprocess.CompletedProcess:
    """Runs a short command to completion, capturing text output."""
    res = subprocess.run(list(argv), capture_output=True, text=True, timeout=timeout, **kw)
    if check and res.returncode != 0:
        raise WorldError(f"{argv[0]} failed ({res.returncode}): {res.stderr.strip()}")
    return res


_live: "set[Proc]" = set()
_counter = itertools.count(1)


class Proc:
    """A background process in its own process group, output going to files."""

    def __init__(self, name: str, argv: Sequence[str], env: Optional[dict] = None,
                 cwd: Optional[Path] = None, split_output: bool = False, **popen_kw):
        n = next(_counter)
        self.name = name
        self.argv = [str(a) for a in argv]
        base = log_dir() / f"{n:03d}-{name}"
        self.stdout_path = Path(f"{base}.out")
        self.stderr_path = Path(f"{base}.err") if split_output else self.stdout_path
        out = open(self.stdout_path, "wb")
        err = open(self.stderr_path, "wb") if split_output else subprocess.STDOUT
        try:
            self.popen = subprocess.Popen(
                self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                env=env, cwd=cwd, start_new_session=True, **popen_kw)
        finally:
            out.close()
            if split_output:
                err.close()
        self.started = time.time()
        _live.add(self)

    @property
    def pid(self) -> int:
        return self.popen.pid

    def running(self) -> bool:
        return self.popen.poll() is None

    def returncode(self) -> Optional[int]:
        return self.popen.poll()

    def wait(self, timeout: float) -> int:
        """Exit status (negative signal number if killed); WorldError on timeout."""
        try:
            rc = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise WorldError(f"{self.name} still running after {timeout:g}s") from None
        _live.discard(self)
        return rc

    def signal(self, sig: int) -> None:
        if self.running():
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, sig)

    def stop(self, timeout: float = 3) -> Optional[int]:
        """SIGTERM to the whole group, then SIGKILL; returns the exit status."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(self.pid, sig)
            try:
                self.popen.wait(timeout)
                break
            except subprocess.TimeoutExpired:
                continue
        # Members of the group that outlived its leader.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(self.pid, signal.SIGKILL)
        _live.discard(self)
        return self.popen.poll()

    def kill(self) -> None:
        """SIGKILL to the whole group at once (a crash, as far as peers can tell)."""
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(self.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.popen.wait(5)
        _live.discard(self)

    def output(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def errors(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def tail(self, lines: int = 30) -> str:
        text = self.output() if self.stderr_path == self.stdout_path else self.output() + self.errors()
        return "\n".join(text.splitlines()[-lines:])


@atexit.register
def _stop_all() -> None:
    for p in list(_live):
        p.stop(1)


def _require_alive(proc: Proc, what: str) -> None:
    if not proc.running():
        raise WorldError(f"{what} exited with {proc.returncode()}:\n{proc.tail()}")


# --------------------------------------------------------------------------
# X display and window manager


@dataclasses.dataclass(frozen=True)
class Display:
    name: str          # ":0"
    width: int
    height: int
    dpi: int


def set_xft_dpi(dpi: float) -> None:
    """Publishes Xft.dpi in RESOURCE_MANAGER, where GTK reads the resolution."""
    run(["xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
         f"Xft.dpi:\t{dpi:g}\n"])


@contextlib.contextmanager
def xserver(width: int = 1280, height: int = 1024, depth: int = 24, dpi: int = 96,
            xft_dpi: Optional[float] = None) -> Iterator[Display]:
    """Xvfb on the first free display (:0 unless another run holds it); sets DISPLAY.

    Xft.dpi is published when xft_dpi is given, or when dpi differs from 96."""
    rfd, wfd = os.pipe()
    try:
        proc = Proc("xvfb", ["Xvfb", "-displayfd", str(wfd), "-screen", "0",
                             f"{width}x{height}x{depth}", "-dpi", str(dpi), "-nolisten", "tcp", "-noreset"],
                    pass_fds=(wfd,))
    finally:
        os.close(wfd)
    old = os.environ.get("DISPLAY")
    try:
        with os.fdopen(rfd, "rb") as r:
            number = _read_line_with_timeout(r, 10, proc, "Xvfb's display number")
        display = Display(f":{int(number)}", width, height, dpi)
        os.environ["DISPLAY"] = display.name
        wait_until(lambda: run(["xdpyinfo"], check=False).returncode == 0, 10, "X to answer")
        if xft_dpi is not None or dpi != 96:
            set_xft_dpi(xft_dpi if xft_dpi is not None else dpi)
        yield display
    finally:
        proc.stop()
        if old is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = old


def _read_line_with_timeout(f, timeout: float, proc: Proc, what: str) -> bytes:
    result: list = []
    t = threading.Thread(target=lambda: result.append(f.readline()), daemon=True)
    t.start()
    t.join(timeout)
    if not result or not result[0].strip():
        raise WorldError(f"no {what} within {timeout:g}s:\n{proc.tail()}")
    return result[0].strip()


def wm_running() -> bool:
    res = run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
    return res.returncode == 0 and "window id #" in res.stdout


@contextlib.contextmanager
def window_manager() -> Iterator[Proc]:
    """openbox with its stock configuration; returns once it manages the screen."""
    proc = Proc("openbox", ["openbox", "--sm-disable"])
    try:
        wait_until(lambda: (_require_alive(proc, "openbox"), wm_running())[1], 10,
                   "openbox to manage the screen")
        yield proc
    finally:
        proc.stop()


@contextlib.contextmanager
def desktop(width: int = 1280, height: int = 1024, dpi: int = 96,
            xft_dpi: Optional[float] = None) -> Iterator[Display]:
    """An X screen with openbox on it."""
    with xserver(width, height, dpi=dpi, xft_dpi=xft_dpi) as d, window_manager():
        yield d


@contextlib.contextmanager
def session_bus() -> Iterator[str]:
    """A private D-Bus session bus with no service activation; sets its address."""
    d = world_dir() / "dbus"
    d.mkdir(exist_ok=True)
    conf = d / "session.conf"
    conf.write_text(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type>"
        f"<listen>unix:path={d}/bus</listen>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
    proc = Proc("dbus", ["dbus-daemon", f"--config-file={conf}", "--nofork", "--nopidfile"])
    old = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    addr = f"unix:path={d}/bus"
    try:
        wait_until(lambda: (_require_alive(proc, "dbus-daemon"), (d / "bus").exists())[1], 10,
                   "the session bus")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        yield addr
    finally:
        proc.stop()
        if old is None:
            os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = old


# --------------------------------------------------------------------------
# windows


TWIPS_PER_INCH = 1440


def twips_to_px(twips: float, dpi: float = 96) -> float:
    return twips * dpi / TWIPS_PER_INCH


@dataclasses.dataclass(frozen=True)
class Rect:
    x: int
    y: int
    width: int
    height: int

    @property
    def right(self) -> int:
        return self.x + self.width

    @property
    def bottom(self) -> int:
        return self.y + self.height

    def centre(self) -> "tuple[int, int]":
        return self.x + self.width // 2, self.y + self.height // 2


def find_windows(name: str, timeout: float = 0, visible_only: bool = True) -> "list[int]":
    """Ids of the windows whose title matches the regular expression name."""
    argv = ["xdotool", "search"]
    if visible_only:
        argv.append("--onlyvisible")
    argv += ["--name", name]

    def look():
        res = run(argv, check=False)
        return [int(w) for w in res.stdout.split()]

    if timeout <= 0:
        return look()
    return wait_until(look, timeout, f"a window named {name!r}", interval=0.1)


def find_window(name: str = "^Kelvo Player$", timeout: float = 15) -> int:
    """The id of the one visible window whose title matches name."""
    ids = find_windows(name, timeout)
    if len(ids) != 1:
        raise WorldError(f"expected one window named {name!r}, found {len(ids)}")
    return ids[0]


def _xwininfo(wid: int) -> dict:
    res = run(["xwininfo", "-id", str(wid)])
    info = {}
    for line in res.stdout.splitlines():
        key, sep, value = line.strip().partition(":")
        if sep:
            info[key.strip()] = value.strip()
    return info


def client_geometry(wid: int) -> Rect:
    """The client area in root coordinates (frame excluded)."""
    i = _xwininfo(wid)
    return Rect(int(i["Absolute upper-left X"]), int(i["Absolute upper-left Y"]),
                int(i["Width"]), int(i["Height"]))


def is_viewable(wid: int) -> bool:
    return _xwininfo(wid).get("Map State") == "IsViewable"


def window_title(wid: int) -> str:
    return run(["xdotool", "getwindowname", str(wid)]).stdout.rstrip("\n")


def _xprop_cardinals(wid: Optional[int], prop: str) -> "list[int]":
    argv = ["xprop"] + (["-root"] if wid is None else ["-id", str(wid)]) + [prop]
    out = run(argv, check=False).stdout.strip()
    # "NAME(CARDINAL) = 1, 2" or "NAME(WINDOW): window id # 0x1, 0x2"
    m = re.match(r"[^(]+\([A-Z_]+\)\s*(?:=|:\s*window id #)\s*(.*)$", out)
    if not m:
        return []
    return [int(v, 0) for v in re.findall(r"0x[0-9a-fA-F]+|\d+", m.group(1))]


def frame_extents(wid: int, timeout: float = 5) -> "tuple[int, int, int, int]":
    """(left, right, top, bottom) of the window manager's frame."""
    v = wait_until(lambda: _xprop_cardinals(wid, "_NET_FRAME_EXTENTS"), timeout,
                   "_NET_FRAME_EXTENTS")
    return tuple(v[:4])  # type: ignore[return-value]


def outer_rect(wid: int) -> Rect:
    """The window with its frame and title bar, in root coordinates."""
    c = client_geometry(wid)
    left, right, top, bottom = frame_extents(wid)
    return Rect(c.x - left, c.y - top, c.width + left + right, c.height + top + bottom)


def window_pid(wid: int) -> Optional[int]:
    v = _xprop_cardinals(wid, "_NET_WM_PID")
    return v[0] if v else None


def managed_windows() -> "list[int]":
    """The top-level windows the window manager manages (_NET_CLIENT_LIST)."""
    return _xprop_cardinals(None, "_NET_CLIENT_LIST")


def mapped_windows(pid: Optional[int] = None) -> "list[int]":
    """Managed top-level windows that are on view, optionally only those of pid."""
    out = []
    for w in managed_windows():
        with contextlib.suppress(WorldError):
            if is_viewable(w) and (pid is None or window_pid(w) == pid):
                out.append(w)
    return out


def click_px(wid: int, x: int, y: int, button: int = 1) -> None:
    """Clicks at (x, y) pixels relative to the window's client area."""
    run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y),
         "click", str(button)])


def click(wid: int, x_twips: float, y_twips: float, dpi: float = 96, button: int = 1) -> None:
    """Clicks at a point given in client-area twips."""
    click_px(wid, round(twips_to_px(x_twips, dpi)), round(twips_to_px(y_twips, dpi)), button)


def click_centre(wid: int, left: float, top: float, width: float, height: float,
                 dpi: float = 96) -> None:
    """Clicks the centre of a control given as a twips rectangle."""
    click(wid, left + width / 2, top + height / 2, dpi)


def wait_settled(wid: int, timeout: float = 10) -> Rect:
    """The window's outer rectangle once two looks in a row agree."""
    last = None

    def settled():
        nonlocal last
        r = outer_rect(wid)
        same, last = r == last, r
        return same and r
    return wait_until(settled, timeout, "the window to settle", interval=0.2)


def client_shot(wid: int, name: str) -> "Image":
    """A screenshot cropped to the window's client area (path: the full shot)."""
    shot = screenshot(name)
    img = shot.crop(client_geometry(wid))
    img.path = shot.path
    return img


def park_pointer(x: int = 0, y: int = 0) -> None:
    """Moves the pointer out of the way (no hover effects or tooltips)."""
    # xdotool's --sync waits for motion, which never comes when the pointer
    # is already there.
    where = run(["xdotool", "getmouselocation", "--shell"]).stdout
    if f"X={x}\n" in where and f"Y={y}\n" in where:
        return
    run(["xdotool", "mousemove", "--sync", str(x), str(y)])


def close_window(wid: int) -> None:
    """Asks the window manager to close the window, as its close button does."""
    if shutil.which("wmctrl"):
        run(["wmctrl", "-i", "-c", hex(wid)])
    else:
        run(["xdotool", "windowactivate", "--sync", str(wid), "key", "--clearmodifiers", "alt+F4"])


def key(wid: int, *keys: str) -> None:
    run(["xdotool", "windowactivate", "--sync", str(wid), "key", "--clearmodifiers", *keys])


@dataclasses.dataclass
class Image:
    width: int
    height: int
    data: bytes  # RGB, row-major
    path: Optional[Path] = None

    def pixel(self, x: int, y: int) -> "tuple[int, int, int]":
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"({x}, {y}) outside {self.width}x{self.height}")
        i = (y * self.width + x) * 3
        return self.data[i], self.data[i + 1], self.data[i + 2]

    def crop(self, r: Rect) -> "Image":
        rows = [self.data[(y * self.width + r.x) * 3:(y * self.width + r.right) * 3]
                for y in range(r.y, r.bottom)]
        return Image(r.width, r.height, b"".join(rows))

    def colours(self, r: Rect) -> "set[tuple[int, int, int]]":
        """The distinct colours inside r (image coordinates)."""
        c = self.crop(r)
        return {tuple(c.data[i:i + 3]) for i in range(0, len(c.data), 3)}  # type: ignore[misc]


    def mean_difference(self, other: "Image") -> float:
        """Mean absolute difference per channel (0..255) to an image of the same size."""
        if (self.width, self.height) != (other.width, other.height):
            raise WorldError("images differ in size")
        return sum(abs(a - b) for a, b in zip(self.data, other.data)) / len(self.data)


def load_image(path: Path, width: Optional[int] = None, height: Optional[int] = None) -> Image:
    """An image file, stretched to width x height when given."""
    argv = ["convert", str(path)]
    if width and height:
        argv += ["-resize", f"{width}x{height}!"]
    res = subprocess.run(argv + ["-depth", "8", "ppm:-"], capture_output=True, timeout=20)
    if res.returncode != 0:
        raise WorldError(f"convert {path}: {res.stderr.decode(errors='replace')}")
    img = _parse_ppm(res.stdout)
    img.path = Path(path)
    return img


def close_to(a: "tuple[int, int, int]", b: "tuple[int, int, int]", tol: int = 8) -> bool:
    return all(abs(x - y) <= tol for x, y in zip(a, b))


WHITE = (255, 255, 255)


def screenshot(name: str = "screen", window: Optional[int] = None) -> Image:
    """Grabs the root window (or one window) and keeps a PNG of it in the logs."""
    target = "root" if window is None else str(window)
    ppm = subprocess.run(["import", "-silent", "-window", target, "-depth", "8", "ppm:-"],
                         capture_output=True, timeout=20)
    if ppm.returncode != 0:
        raise WorldError(f"import failed: {ppm.stderr.decode(errors='replace')}")
    img = _parse_ppm(ppm.stdout)
    path = log_dir() / f"{next(_counter):03d}-{name}.png"
    subprocess.run(["convert", "ppm:-", str(path)], input=ppm.stdout, timeout=20,
                   capture_output=True)
    img.path = path
    return img


def _parse_ppm(raw: bytes) -> Image:
    fields: list = []
    pos = 0
    while len(fields) < 4:
        while raw[pos:pos + 1].isspace():
            pos += 1
        if raw[pos:pos + 1] == b"#":
            pos = raw.index(b"\n", pos) + 1
            continue
        end = pos
        while not raw[end:end + 1].isspace():
            end += 1
        fields.append(raw[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise WorldError(f"unexpected image format {fields}")
    w, h = int(fields[1]), int(fields[2])
    data = raw[pos + 1:pos + 1 + w * h * 3]
    if len(data) != w * h * 3:
        raise WorldError("truncated screenshot")
    return Image(w, h, data)


# --------------------------------------------------------------------------
# sound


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
        out, cur = [], None
        for line in self.pactl("list", "sink-inputs").splitlines():
            if line.startswith("Sink Input #"):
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
    old = {k: os.environ.get(k) for k in ("PULSE_SERVER", "PULSE_CLIENTCONFIG")}
    try:
        def ready():
            _require_alive(proc, "pulseaudio")
            return run(["pactl", "--server", server, "info"], check=False).returncode == 0
        wait_until(ready, 15, "pulseaudio")
        os.environ["PULSE_SERVER"] = server
        os.environ["PULSE_CLIENTCONFIG"] = str(client_conf)
        p = Pulse(server, sink, f"{sink}.monitor", rate, channels)
        p.pactl("set-default-sink", sink)
        yield p
    finally:
        proc.stop()
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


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

    @property
    def duration(self) -> float:
        return len(self.samples) / self.rate

    @property
    def end_time(self) -> float:
        return self.start_time + self.duration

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


# --------------------------------------------------------------------------
# the stream server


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
    css and png by name, anything else as application/octet-stream."""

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
            r, g, b = page.colour
            target.write_text(
                "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                f"<title>{key}</title><style>html,body{{margin:0;padding:0;width:100%;"
                f"height:100%;overflow:hidden;background:#{r:02x}{g:02x}{b:02x}}}</style>"
                f"</head><body><!-- kelvo-test-page:{key} --></body></html>\n")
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
  types {{ text/html html htm; text/css css; image/png png; }}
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


# --------------------------------------------------------------------------
# the player


def player_binary() -> Path:
    return Path(os.environ.get("KELVO_PLAYER", REPO / "build" / "kelvo-player"))


class Player(Proc):
    """The production binary, run unchanged with the world's environment."""

    def __init__(self, *args: str, env: Optional[dict] = None, binary: Optional[Path] = None):
        exe = Path(binary or player_binary())
        if not exe.exists():
            raise WorldError(f"no player binary at {exe} (set KELVO_PLAYER)")
        e = dict(os.environ)
        # No GDK_BACKEND here: the player picks X11 by itself, even in a
        # session that advertises Wayland.
        e["XDG_SESSION_TYPE"] = "wayland"
        e.update(env or {})
        super().__init__("player", [str(exe), *args], env=e, cwd=world_dir(), split_output=True)

    def stdout(self) -> str:
        return self.output()

    def stderr(self) -> str:
        return self.errors()

    def mapped_files(self) -> "set[Path]":
        """The files mapped into the player's own process (libraries, modules)."""
        files = set()
        for line in Path(f"/proc/{self.pid}/maps").read_text().splitlines():
            fields = line.split(maxsplit=5)   # address perms offset dev inode path
            if len(fields) == 6 and fields[5].startswith("/"):
                files.add(Path(fields[5]))
        return files

    def webkit_libraries(self) -> "set[str]":
        """Names of the WebKitGTK libraries mapped into the player, without versions."""
        return {re.sub(r"\.so\..*", ".so", f.name) for f in self.mapped_files()
                if re.match(r"lib(webkit2gtk|javascriptcoregtk)-", f.name)}


@contextlib.contextmanager
def player(*args: str, env: Optional[dict] = None, binary: Optional[Path] = None) -> Iterator[Player]:
    """Starts the player; whatever state it is in at the end, it is stopped."""
    p = Player(*args, env=env, binary=binary)
    try:
        yield p
    finally:
        p.stop()
