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

Modules: base (paths, waiting, processes), x (screen, windows, clicks,
screenshots), sound (PulseAudio, recorder, analysis), servers (Icecast in each
of the station's formats; nginx as the web hosts), front (in Icecast's place for
what it does not say: a SHOUTcast status line, redirects, HLS; a relay whose
connections can be frozen), desktop (the system bus, logind and the session
manager as python-dbusmock stand-ins, MPRIS through playerctl, the default
route), player (the binary under test). Tests import the package and use the
names below.
"""

from .base import (PAGES_ADDR, RELAY_ADDR, RELAY_HOST, REPO, STREAM_ADDR, STREAM_HOST, STREAM_MOUNT, STREAM_URL,
                   Proc, WorldError, log_dir, needs_page_sandbox, page_sandbox_refusal, pki_dir, run, tcp_open,
                   wait_until, world_dir)
from .player import Player, player, player_binary
from .desktop import (MPRIS_PLAYER, MPRIS_ROOT, DefaultRoute, Logind, Mpris, SessionManager, bus_name, default_route,
                      follow, logind, playerctl, private_bus, session_manager, system_bus)
from .front import StreamFront, Valve, hls, redirect, relay, stream_front
from .servers import (CODECS, ICECAST_USER, MP3_ROUND_TRIP_DB, PAGES, WEB_HOSTS, Codec, Page, PageServer, Request,
                      StreamServer, page_server, stream_server)
from .sound import Audio, Pulse, Recorder, dbfs, pulse, recorder
from .x import (TWIPS_PER_INCH, Display, Image, Rect, accessibility_bus, click, click_centre, click_px,
                client_geometry, client_shot, close_to, close_window, desktop, find_window, find_windows, frame_extents,
                is_viewable, key, load_image, managed_windows, mapped_windows, outer_rect, park_pointer,
                screenshot, session_bus, set_xft_dpi, twips_to_px, wait_settled, window_manager, window_pid,
                window_title, wm_running, xserver)

__all__ = [
    "PAGES_ADDR", "RELAY_ADDR", "RELAY_HOST", "REPO", "STREAM_ADDR", "STREAM_HOST", "STREAM_MOUNT", "STREAM_URL",
    "Proc", "WorldError", "log_dir", "needs_page_sandbox", "page_sandbox_refusal", "pki_dir", "run", "tcp_open", "wait_until", "world_dir",
    "Player", "player", "player_binary",
    "MPRIS_PLAYER", "MPRIS_ROOT", "DefaultRoute", "Logind", "Mpris", "SessionManager", "bus_name", "default_route",
    "follow", "logind", "playerctl", "private_bus", "session_manager", "system_bus",
    "CODECS", "ICECAST_USER", "MP3_ROUND_TRIP_DB", "PAGES", "WEB_HOSTS", "Codec", "Page", "PageServer", "Request",
    "StreamFront", "StreamServer", "Valve", "hls", "page_server", "redirect", "relay", "stream_front", "stream_server",
    "Audio", "Pulse", "Recorder", "dbfs", "pulse", "recorder",
    "TWIPS_PER_INCH", "Display", "Image", "Rect", "accessibility_bus", "click", "click_centre", "click_px",
    "client_geometry", "client_shot", "close_to", "close_window", "desktop", "find_window", "find_windows", "frame_extents",
    "is_viewable", "key", "load_image", "managed_windows", "mapped_windows", "outer_rect", "park_pointer",
    "screenshot", "session_bus", "set_xft_dpi", "twips_to_px", "wait_settled", "window_manager", "window_pid",
    "window_title", "wm_running", "xserver",
]
