"""The X screen, its window manager, windows, clicks and screenshots."""

from __future__ import annotations


import contextlib
import dataclasses
import os
import re
import shutil
import subprocess
import threading
from pathlib import Path
from typing import Iterator, Optional


from .base import (Proc, WorldError, _counter, _require_alive, environ_restored, log_dir, run, wait_until,
                   world_dir)
from .desktop import private_bus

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
    try:
        with environ_restored("DISPLAY"):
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


def session_bus() -> "contextlib.AbstractContextManager[str]":
    """A private D-Bus session bus with no service activation; sets its address."""
    return private_bus("session")


AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def _accessibility_bus_address() -> str:
    res = run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus",
               "org.a11y.Bus.GetAddress"], check=False)
    return res.stdout.strip() if res.returncode == 0 else ""


@contextlib.contextmanager
def accessibility_bus() -> Iterator[str]:
    """The session bus with the accessibility bus beside it, as on a desktop where a
    screen reader runs: GTK's bridge is let in (NO_AT_BRIDGE unset), and programs
    started from here, the tests' own AT-SPI client included, find the bus through
    the session bus. Yields the accessibility bus's address."""
    with session_bus(), environ_restored("NO_AT_BRIDGE"):
        os.environ.pop("NO_AT_BRIDGE", None)
        # The launcher starts the bus's own daemon, which starts the registry
        # (at-spi2-registryd) when a program first asks for it.
        proc = Proc("at-spi-bus", [AT_SPI_BUS_LAUNCHER, "--launch-immediately"])
        try:
            yield wait_until(lambda: (_require_alive(proc, "at-spi-bus-launcher"), _accessibility_bus_address())[1],
                             10, "the accessibility bus")
        finally:
            proc.stop()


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
