"""The desktop's services around the player: a private system bus with logind on
it, the session manager on the session bus (both python-dbusmock stand-ins), the
player's media controls as a desktop reaches them (MPRIS, through playerctl or
straight over the bus), and the network's default route."""

from __future__ import annotations


import contextlib
import os
import sys
from typing import Any, Iterator, Optional

from gi.repository import Gio, GLib

from .base import Proc, WorldError, _require_alive, environ_restored, run, wait_until, world_dir

BUS_VARIABLES = {"session": "DBUS_SESSION_BUS_ADDRESS", "system": "DBUS_SYSTEM_BUS_ADDRESS"}


@contextlib.contextmanager
def private_bus(kind: str) -> Iterator[str]:
    """A dbus-daemon of the world's own, "session" or "system", with no service
    activation; its address is in DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS
    while the context lasts, so what starts from here never meets the machine's own."""
    variable = BUS_VARIABLES[kind]
    d = world_dir() / "dbus"
    d.mkdir(exist_ok=True)
    socket = d / f"{kind}-bus"
    conf = d / f"{kind}.conf"
    conf.write_text(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        f"<busconfig><type>{kind}</type>"
        f"<listen>unix:path={socket}</listen>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
    proc = Proc(f"dbus-{kind}", ["dbus-daemon", f"--config-file={conf}", "--nofork", "--nopidfile"])
    addr = f"unix:path={socket}"
    try:
        with environ_restored(variable):
            wait_until(lambda: (_require_alive(proc, "dbus-daemon"), socket.exists())[1], 10, f"the {kind} bus")
            os.environ[variable] = addr
            yield addr
    finally:
        proc.stop()


def system_bus():
    return private_bus("system")


def connect(kind: str) -> Gio.DBusConnection:
    """A connection of the test's own to the bus the environment names now."""
    addr = os.environ.get(BUS_VARIABLES[kind])
    if not addr:
        raise WorldError(f"no {kind} bus: start one first")
    return Gio.DBusConnection.new_for_address_sync(
        addr, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def call(bus: Gio.DBusConnection, name: str, path: str, interface: str, method: str,
         args: Optional[GLib.Variant] = None, timeout: float = 5) -> Any:
    """A method call, its reply unpacked into Python values."""
    reply = bus.call_sync(name, path, interface, method, args, None, Gio.DBusCallFlags.NO_AUTO_START,
                          int(timeout * 1000), None)
    return reply.unpack() if reply is not None else None


def name_owned(bus: Gio.DBusConnection, name: str) -> bool:
    return call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                GLib.Variant("(s)", (name,)))[0]


MOCK_INTERFACE = "org.freedesktop.DBus.Mock"


class DBusMock:
    """A python-dbusmock object on one of the world's buses, as the test sees it."""

    def __init__(self, kind: str, name: str, path: str, interface: str, template: str = ""):
        self.name, self.path, self.interface = name, path, interface
        where = "--system" if kind == "system" else "--session"
        argv = [sys.executable, "-m", "dbusmock", where]
        argv += ["-t", template] if template else [name, path, interface]
        self.proc = Proc(f"dbusmock-{template or name}", argv)
        self.bus = connect(kind)
        wait_until(lambda: (_require_alive(self.proc, "dbusmock"), name_owned(self.bus, name))[1], 10,
                   f"{name} on the {kind} bus")

    def mock(self, method: str, args: Optional[GLib.Variant] = None) -> Any:
        return call(self.bus, self.name, self.path, MOCK_INTERFACE, method, args)

    def add_methods(self, methods: "list[tuple[str, str, str, str]]") -> None:
        """Methods as dbusmock's AddMethods takes them: (name, in, out, Python code setting ret)."""
        self.mock("AddMethods", GLib.Variant("(sa(ssss))", (self.interface, methods)))

    def calls(self, method: str) -> "list[list]":
        """The arguments of each call of method so far, oldest first."""
        return [args for _, args in self.mock("GetMethodCalls", GLib.Variant("(s)", (method,)))[0]]

    def emit(self, name: str, *args: GLib.Variant) -> None:
        """Emits signal name of the mock's interface with args."""
        signature = "".join(a.get_type_string() for a in args)
        self.mock("EmitSignal", GLib.Variant("(sssav)", (self.interface, name, signature, list(args))))

    def stop(self) -> None:
        self.bus.close_sync(None)
        self.proc.stop()


@contextlib.contextmanager
def _running(mock: DBusMock) -> Iterator[DBusMock]:
    try:
        yield mock
    finally:
        mock.stop()


class Logind(DBusMock):
    """logind's manager (dbusmock's template) on the system bus."""

    def __init__(self):
        super().__init__("system", "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", template="logind")

    def sleep_and_wake(self) -> None:
        """PrepareForSleep(true) then (false): what logind says around a suspend."""
        self.emit("PrepareForSleep", GLib.Variant("b", True))
        self.emit("PrepareForSleep", GLib.Variant("b", False))


def logind() -> "contextlib.AbstractContextManager[Logind]":
    """logind on the system bus (start system_bus() first)."""
    return _running(Logind())


class SessionManager(DBusMock):
    """The desktop's session manager as GTK 3 reaches it for GtkApplication's
    inhibit: a name on the session bus and Inhibit and Uninhibit, nothing else.
    The n-th Inhibit call is given cookie n."""

    def __init__(self):
        super().__init__("session", "org.gnome.SessionManager", "/org/gnome/SessionManager",
                         "org.gnome.SessionManager")
        self.add_methods([
            ("Inhibit", "susu", "u",
             "self.kelvo_cookies = getattr(self, 'kelvo_cookies', 0) + 1\nret = dbus.UInt32(self.kelvo_cookies)"),
            ("Uninhibit", "u", "", ""),
        ])

    def inhibitors(self) -> "dict[int, tuple[str, int, str, int]]":
        """The inhibitors held now: cookie -> (app_id, toplevel_xid, reason, flags)."""
        made = {n: tuple(args) for n, args in enumerate(self.calls("Inhibit"), start=1)}
        for (cookie,) in self.calls("Uninhibit"):
            made.pop(cookie, None)
        return made


def session_manager() -> "contextlib.AbstractContextManager[SessionManager]":
    """The session manager on the session bus (start session_bus() first): it must be
    there before the player starts, which looks for it once."""
    return _running(SessionManager())


# --------------------------------------------------------------------------
# the player's media controls, as the desktop reaches them


MPRIS_PATH = "/org/mpris/MediaPlayer2"
MPRIS_ROOT = "org.mpris.MediaPlayer2"
MPRIS_PLAYER = "org.mpris.MediaPlayer2.Player"


def playerctl(*args: str, player: Optional[str] = "KelvoPlayer", timeout: float = 5,
              check: bool = True) -> str:
    """Runs playerctl against player (all players when None); its output, stripped.
    It prints in the locale's charset, so it runs in UTF-8."""
    argv = ["playerctl", *([f"--player={player}"] if player else []), *args]
    return run(argv, timeout=timeout, check=check, env=dict(os.environ, LC_ALL="C.UTF-8")).stdout.strip()


def follow(*args: str, player: str = "KelvoPlayer") -> Proc:
    """playerctl --follow: a line each time what args print changes (from the
    properties' change signals), in its output file."""
    return Proc("playerctl-follow", ["playerctl", f"--player={player}", "--follow", *args],
                env=dict(os.environ, LC_ALL="C.UTF-8"), split_output=True)


class Mpris:
    """An MPRIS player on the session bus, reached straight over the bus."""

    def __init__(self, name: str = "org.mpris.MediaPlayer2.KelvoPlayer"):
        self.name = name
        self.bus = connect("session")

    def present(self) -> bool:
        return name_owned(self.bus, self.name)

    def properties(self, interface: str = MPRIS_PLAYER) -> "dict[str, Any]":
        return call(self.bus, self.name, MPRIS_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                    GLib.Variant("(s)", (interface,)))[0]

    def get(self, prop: str, interface: str = MPRIS_PLAYER) -> Any:
        return call(self.bus, self.name, MPRIS_PATH, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (interface, prop)))[0]

    def call(self, method: str, interface: str = MPRIS_PLAYER) -> None:
        call(self.bus, self.name, MPRIS_PATH, interface, method)

    def close(self) -> None:
        self.bus.close_sync(None)


@contextlib.contextmanager
def bus_name(name: str) -> Iterator[None]:
    """Another process on the session bus owning name for as long as the context lasts."""
    proc = Proc("name-owner", [sys.executable, "-c", _OWN_NAME, name])
    bus = connect("session")
    try:
        wait_until(lambda: (_require_alive(proc, "the name's owner"), name_owned(bus, name))[1], 10, name)
        yield
    finally:
        bus.close_sync(None)
        proc.stop()


_OWN_NAME = """
import sys
from gi.repository import Gio, GLib
Gio.bus_own_name(Gio.BusType.SESSION, sys.argv[1], Gio.BusNameOwnerFlags.NONE, None, None, None)
GLib.MainLoop().run()
"""


# --------------------------------------------------------------------------
# the network


class DefaultRoute:
    """A default route in the world's network, so that GLib's network monitor
    reports the network available (it does only where a default route exists);
    drop() and restore() make the network go away and come back."""

    def __init__(self):
        self.up = False
        self.restore()

    def drop(self) -> None:
        run(["ip", "route", "del", "default", "dev", "lo"])
        self.up = False

    def restore(self) -> None:
        run(["ip", "route", "replace", "default", "dev", "lo"])
        self.up = True


@contextlib.contextmanager
def default_route() -> Iterator[DefaultRoute]:
    route = DefaultRoute()
    try:
        yield route
    finally:
        if route.up:
            route.drop()
