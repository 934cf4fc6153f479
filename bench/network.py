"""The network cases of tests/e2e/test_network.py heard through three players side by
side, then one steady run of minutes per player: how far behind the server each plays,
and what playing costs it.

    tests/e2e/in-namespace.sh /usr/bin/python3 bench/network.py            ~25 min
    tests/e2e/in-namespace.sh /usr/bin/python3 bench/network.py --cases freeze_2s_early,jitter \\
        --players kelvo,mpv --minutes 0.5                                     a quick look

Players (keys, comma-separated: --players for the cases, --steady-players for the steady run):
  kelvo         build/kelvo-player (KELVO_PLAYER overrides), started, its window left to
                settle, then play (Image9) clicked with xdotool as the tests click it;
                times count from the click
  kelvo-noslow  the same with GStreamer's `pitch` unavailable, from outside the program:
                a plugin directory of links to every system plugin but
                libgstsoundtouch.so, and a registry of its own. It then plays at normal
                speed throughout. By default in the steady run only
  mpv           `mpv --no-video --no-config URL`; times count from its launch
  gst-play      `gst-play-1.0 URL`; times count from its launch

Every program plays the station's own URL (https://stream.radiokelvo.it/stream/9894):
the world points the name at the loopback and puts its test CA in the system's CA
bundle (a bind mount over /etc/ssl/certs/ca-certificates.crt), which all three trust.

The cases (--cases, comma-separated keys of test_network.CASES, or "none") are the
test's own table: each case opens its shaped station (shaped_station.py) in Icecast's
place, starts one player, records the null sink's monitor for the case's span after the
player connected, and hears the time code (timecode.py): first sound, breaks and the
silence in them, audio skipped and repeated, the rate the broadcast went by, and the
connections the player made. "allowed" is the silence and breaks test_network allows a
player that slows by 1 % and never skips, given that player's first sound.

The steady run (--minutes, 0 for none): the steady shape (Icecast's 16 KiB burst, no
fault) for that long after the player connected, on a broadcast long enough for it (the
time code repeated; it wraps every 80 s, which the hearing follows). The delay behind the
server (what it had sent less what the sink plays; the median over the second before each
mark), and the player's process tree: CPU (user + sys from /proc/<pid>/stat, from 1 s
after the first sound to the end, as a share of one core) and RSS (the sum of VmRSS over
the tree, read every second over the same span: the most, and at the end).

Each run also keeps, in --json, the delay behind the server every 5 s and what the
server had sent every 0.5 s (cases), how far the recording was behind the wall clock at
the span's end (audio the recorder lost would hide a break), and for the player which
build ran: the binary's modification time, and whether it was replaced while running.

One run of each, one program at a time; before the first, each program plays the steady
station for a few seconds uncounted (caches, GStreamer's registry). A silent stream keeps
the null sink running throughout, as in bench.py. Every figure is written to --json.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import math
import os
import sys
import time
import wave
from pathlib import Path
from typing import Callable, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402  (puts tests/e2e on the path)
import probes  # noqa: E402
import faults  # noqa: E402
import form  # noqa: E402
import timecode  # noqa: E402
import world  # noqa: E402
from shaped_station import (BITRATE, HEAD_START, Broadcast, Shape, ShapedStation,  # noqa: E402
                            broadcast)
from test_network import CASES, CONNECT_TIMEOUT, EARLY, PLAY, silence_allowed  # noqa: E402

WARM_UP_SECONDS = 4.0
STRETCH_PLUGIN = "libgstsoundtouch.so"      # `pitch`
DEFAULT_JSON = bench.REPO / "build-bench" / "network" / "last-network.json"


# --------------------------------------------------------------------------
# the players


class Kelvo:
    """The player, started and settled before the station opens; its start is the click."""

    def __init__(self, label: str, env: Optional[dict] = None):
        self.label = label
        self.env = env
        self.proc: Optional[world.Proc] = None

    def prepare(self) -> None:
        self.built = world.player_binary().stat().st_mtime
        self.proc = world.Player(env=self.env)
        self.wid = world.find_window("^Kelvo Player$", timeout=20)
        world.park_pointer()
        world.wait_settled(self.wid, form.SETTLE_TIMEOUT)

    def go(self) -> float:
        t = time.time()
        world.click_centre(self.wid, *form.BUTTONS[PLAY])
        world.park_pointer()
        return t

    def binary(self) -> dict:
        """Which build ran: the binary's modification time when started, and whether it
        was replaced while it ran (others rebuild in the same tree)."""
        exe = ""
        with contextlib.suppress(OSError):
            exe = os.readlink(f"/proc/{self.proc.pid}/exe")
        return {"built": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(self.built)),
                "replaced": exe.endswith(" (deleted)")}

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.stop()


class Launched:
    """A program that plays the URL it is given; its start is its launch."""

    def __init__(self, label: str, argv: "list[str]"):
        self.label = label
        self.argv = argv
        self.proc: Optional[world.Proc] = None

    def prepare(self) -> None:
        pass

    def go(self) -> float:
        t = time.time()
        self.proc = bench.launch(self.argv[0], self.argv)
        return t

    def binary(self) -> Optional[dict]:
        return None

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.stop()


LABELS = {
    "kelvo": "Kelvo Player",
    "kelvo-noslow": "Kelvo Player, slowing off",
    "mpv": "mpv --no-video --no-config",
    "gst-play": "gst-play-1.0",
}


def no_stretch_env() -> dict:
    """GStreamer's system plugins but the one with `pitch`, and a registry of their own,
    scanned here (not in the player's start); checked to lack `pitch` and have playbin."""
    plugins = next(Path("/usr/lib").glob("*/gstreamer-1.0/libgstcoreelements.so")).parent
    d = world.world_dir() / "plugins-no-stretch"
    d.mkdir(exist_ok=True)
    for f in plugins.iterdir():
        if f.name != STRETCH_PLUGIN and not (d / f.name).exists():
            (d / f.name).symlink_to(f)
    env = {"GST_PLUGIN_SYSTEM_PATH_1_0": str(d), "GST_REGISTRY_1_0": str(d / "registry.bin")}
    e = {k: v for k, v in os.environ.items() if k not in ("GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0")}
    e.update(env)
    world.run(["gst-inspect-1.0", "playbin"], timeout=120, env=e)
    if world.run(["gst-inspect-1.0", "pitch"], check=False, env=e).returncode == 0:
        raise world.WorldError(f"`pitch` is still found with {env}")
    return env


def make_player(key: str, no_stretch: Callable[[], dict]):
    if key == "kelvo":
        return Kelvo(LABELS[key])
    if key == "kelvo-noslow":
        return Kelvo(LABELS[key], env=no_stretch())
    if key == "mpv":
        return Launched(LABELS[key], ["mpv", "--no-video", "--no-config", world.STREAM_URL])
    if key == "gst-play":
        return Launched(LABELS[key], ["gst-play-1.0", world.STREAM_URL])
    raise SystemExit(f"network: no player {key!r}; known: {', '.join(LABELS)}")


# --------------------------------------------------------------------------
# a broadcast long enough for the steady run


class LongStation(ShapedStation):
    """A shaped station playing `cast` instead of the cases' 76 s broadcast."""

    def __init__(self, shape: Shape, cast: Broadcast):
        super().__init__(shape)
        self.broadcast = cast


def long_broadcast(seconds: float) -> Broadcast:
    """The time code repeated for at least `seconds`, as the station's MP3. The code's
    phase is whole cycles at its 80 s wrap, so the repeats join without a click; the
    hearing follows the wrap. The decoder's delay is measured as broadcast() measures it,
    over the first 20 s, and the joins are checked to hear clean."""
    periods = math.ceil(seconds / timecode.PERIOD)
    d = world.world_dir() / "network"
    d.mkdir(exist_ok=True)
    one, wav, mp3 = d / "code-period.wav", d / f"code-{periods}.wav", d / f"code-{periods}.mp3"
    decoded = d / f"code-{periods}-decoded.wav"
    timecode.write_code(one, timecode.PERIOD)
    with wave.open(str(one), "rb") as r:
        params, frames = r.getparams(), r.readframes(r.getnframes())
    with wave.open(str(wav), "wb") as w:
        w.setparams(params)
        for _ in range(periods):
            w.writeframes(frames)
    one.unlink()
    timecode.encode_mp3(wav, mp3, BITRATE // 1000)
    wav.unlink()
    data = mp3.read_bytes()
    world.run(["gst-launch-1.0", "-q", "filesrc", f"location={mp3}", "!", "mpegaudioparse", "!",
               "mpg123audiodec", "!", "audioconvert", "!", "audio/x-raw,format=S16LE", "!", "wavenc", "!",
               "filesink", f"location={decoded}"], timeout=120)
    samples, rate = timecode.read_wav(decoded)
    decoded.unlink()
    head = timecode.hear(samples, rate, 0.0, None, 20.0)
    joins = [timecode.hear(samples, rate, 0.0, k * timecode.PERIOD - 5, k * timecode.PERIOD + 5)
             for k in range(1, periods)]
    for h in [head, *joins]:
        if h.jumps or h.breaks or h.coverage < 0.95:
            raise world.WorldError(f"the repeated time code does not come through MP3 clean: {h.describe(0.0)}")
    delay = sorted(t - p for t, p in head.positions)[len(head.positions) // 2]
    frames_at = faults.mp3_frames(data)
    return Broadcast(data, [o + n for o, n in frames_at], [o for o, _ in frames_at], delay)


# --------------------------------------------------------------------------
# one run


def sent_by(station: ShapedStation) -> Callable[[float], Optional[float]]:
    """The broadcast position the server had sent by t on the latest connection opened by
    then (a player that reconnects is measured against what it is being sent)."""
    listeners = station.listeners()

    def sent(t: float) -> Optional[float]:
        for i in reversed(range(len(listeners))):
            if listeners[i].connected <= t:
                value = station.sent_position(t, i)
                if value is not None:
                    return value
        return None
    return sent


@dataclasses.dataclass
class Run:
    start: float                 # click or launch
    connected: float
    end: float
    heard: timecode.Heard
    connections: int
    running_at_end: bool
    sent: Callable[[float], Optional[float]]
    extra: dict
    binary: Optional[dict]
    recording_lag: float         # s the recording was behind the wall clock at the span's end


def listen(player, station: ShapedStation, snd: world.Pulse, seconds: float,
           while_playing: Optional[Callable] = None, analyse: bool = True) -> Optional[Run]:
    """Starts the player on the open station and records `seconds` after it connected.
    while_playing(player, rec, start, end) runs once it has connected and returns a dict."""
    player.prepare()
    try:
        with world.recorder(snd) as rec:
            start = player.go()
            world.wait_until(station.listeners, CONNECT_TIMEOUT, f"{player.label} to connect")
            connected = station.listeners()[0].connected
            end = connected + seconds
            extra = while_playing(player, rec, start, end) if while_playing else {}
            rec.wait_recorded(end, "the run's span")
            # Audio the recorder lost (the monitor overran) shortens the recording
            # against the wall clock and would hide a break: kept with the figures.
            lag = time.time() - rec.recorded_until()
            running = player.proc.running()
            binary = player.binary()
            player.stop()
            rec.stop()
            if not analyse:
                return None
            samples, rate = timecode.read_wav(rec.path)
            heard = timecode.hear(samples, rate, rec.start_time, start, end)
            rec.path.unlink()
            return Run(start, connected, end, heard, len(station.listeners()), running, sent_by(station), extra,
                       binary, lag)
    finally:
        player.stop()


def tree_rss_mib(pid: int) -> float:
    return sum(probes._kib(f"/proc/{p}/status", "VmRSS") for p in faults.process_tree(pid)) / 1024


def stretch_loaded(pid: int) -> bool:
    with contextlib.suppress(OSError):
        return STRETCH_PLUGIN in Path(f"/proc/{pid}/maps").read_text()
    return False


def cost(player, rec: world.Recorder, start: float, end: float) -> dict:
    """CPU and RSS of the player's tree from 1 s after its first sound to `end`."""
    pid = player.proc.pid
    sound = probes.first_sound(rec, start, timeout=30)
    time.sleep(max(0.0, sound + 1.0 - time.time()))
    c0, t0 = probes.cpu_seconds(pid), time.time()
    rss = [tree_rss_mib(pid)]
    while time.time() < end:
        time.sleep(min(1.0, max(0.0, end - time.time())))
        rss.append(tree_rss_mib(pid))
    c1, t1 = probes.cpu_seconds(pid), time.time()
    return {"cpu_share": (c1 - c0) / (t1 - t0), "cpu_seconds": c1 - c0, "cpu_span": t1 - t0,
            "rss_max_mib": max(rss), "rss_end_mib": rss[-1], "stretch_loaded": stretch_loaded(pid)}


# --------------------------------------------------------------------------
# the runs


def case_figures(case, run: Run) -> dict:
    h = run.heard
    first = None if h.first_sound is None else h.first_sound - run.connected
    allowed, breaks_allowed, why = silence_allowed(case.shape, first if first is not None else 0.0)
    behind = {}
    for mark in range(0, int(case.listen) + 1, 5):     # as test_network logs it
        value = h.cushion_between(run.sent, run.connected + mark - 0.5, run.connected + mark + 0.5)
        if value is not None:
            behind[mark] = round(value, 3)
    return {
        "first_sound": None if h.first_sound is None else h.first_sound - run.start,
        "connected": run.connected - run.start, "behind": behind,
        # What the server had sent every half second: the shape as the player met it.
        "sent": [(round(t - run.connected, 3), round(run.sent(t) or 0, 3)) for t in
                 [run.connected + k / 2 for k in range(int(2 * case.listen) + 1)]],
        "breaks": [(t - run.connected, d) for t, d in h.breaks], "silence": h.silence,
        "jumps": [(t - run.connected, j) for t, j in h.jumps],
        "skipped": h.skipped, "repeated": h.repeated, "rate": h.rate, "coverage": h.coverage,
        "connections": run.connections, "running_at_end": run.running_at_end, "binary": run.binary,
        "recording_lag": run.recording_lag,
        "silence_allowed": allowed, "breaks_allowed": breaks_allowed, "allowed_why": why,
    }


def steady_figures(run: Run, minutes: float) -> dict:
    h = run.heard
    span = minutes * 60
    marks = [60.0 * k for k in range(1, int(span // 60) + 1)]
    if not marks or marks[-1] < span - 0.5:
        marks.append(span)
    behind = {f"{m:g}": h.cushion_between(run.sent, run.connected + m - 1.0, run.connected + m) for m in marks}
    early = None
    if h.first_sound is not None:
        early = h.cushion_between(run.sent, h.first_sound + EARLY[0], h.first_sound + EARLY[1])
    return {
        "first_sound": None if h.first_sound is None else h.first_sound - run.start,
        "connected": run.connected - run.start, "behind_first": early, "behind": behind,
        "breaks": [(t - run.connected, d) for t, d in h.breaks], "silence": h.silence,
        "skipped": h.skipped, "repeated": h.repeated, "rate": h.rate, "coverage": h.coverage,
        "connections": run.connections, "running_at_end": run.running_at_end, "binary": run.binary,
        "recording_lag": run.recording_lag, **run.extra,
    }


def log(msg: str) -> None:
    print(f"network: {msg}", file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# the tables


def fmt(v, spec=".2f", none="-"):
    return none if v is None else format(v, spec)


def print_cases(results: dict, cases, players) -> None:
    print("| case | player | first sound, s | breaks | silence, s | skipped, s | repeated, s "
          "| allowed (test) | rate | heard | conn. |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for case in cases:
        for key in players:
            r = results.get(case.key, {}).get(key)
            if r is None:
                continue
            if "error" in r:
                print(f"| {case.key} | {LABELS[key]} | failed: {r['error']} |||||||||")
                continue
            ended = "" if r["running_at_end"] else " (ended)"
            print(f"| {case.key} | {LABELS[key]} | {fmt(r['first_sound'])} | {len(r['breaks'])} "
                  f"| {r['silence']:.2f} | {r['skipped']:.2f} | {r['repeated']:.2f} "
                  f"| {r['silence_allowed']:.2f} in {r['breaks_allowed']} | {fmt(r['rate'], '.4f')} "
                  f"| {r['coverage']:.0%} | {r['connections']}{ended} |")


def print_steady(results: dict, players, minutes: float) -> None:
    cols = [k for k in players if k in results]
    if not cols:
        return
    print(f"\n| steady, {minutes:g} min after connecting | " + " | ".join(LABELS[k] for k in cols) + " |")
    print("|---|" + "---:|" * len(cols))

    def row(label, f):
        cells = []
        for k in cols:
            r = results[k]
            cells.append(f"failed: {r['error']}" if "error" in r else f(r))
        print(f"| {label} | " + " | ".join(cells) + " |")

    row("first sound (from click / launch), s", lambda r: fmt(r["first_sound"]))
    row("behind the server just after the first sound, s", lambda r: fmt(r["behind_first"]))
    marks = next((list(r["behind"]) for r in results.values() if "behind" in r), [])
    for m in marks:
        row(f"behind the server at {float(m) / 60:g} min, s", lambda r, m=m: fmt(r["behind"].get(m)))
    row("breaks (silence, s)", lambda r: f"{len(r['breaks'])} ({r['silence']:.2f})")
    row("skipped / repeated, s", lambda r: f"{r['skipped']:.2f} / {r['repeated']:.2f}")
    row("rate (broadcast s per s played)", lambda r: fmt(r["rate"], ".4f"))
    row("connections", lambda r: f"{r['connections']}" + ("" if r["running_at_end"] else " (ended)"))
    row("CPU, % of one core (1 s after first sound -> end)", lambda r: f"{100 * r['cpu_share']:.2f}")
    row("CPU time, s", lambda r: f"{r['cpu_seconds']:.2f} in {r['cpu_span']:.0f}")
    row("RSS of the tree, most, MiB", lambda r: f"{r['rss_max_mib']:.1f}")
    row("RSS of the tree, at the end, MiB", lambda r: f"{r['rss_end_mib']:.1f}")
    row(f"{STRETCH_PLUGIN} mapped at the end", lambda r: "yes" if r["stretch_loaded"] else "no")


# --------------------------------------------------------------------------


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default="all", help="case keys of test_network, comma-separated; all or none")
    ap.add_argument("--players", default="kelvo,mpv,gst-play", help="players of the cases: " + ", ".join(LABELS))
    ap.add_argument("--steady-players", default="kelvo,kelvo-noslow,mpv,gst-play",
                    help="players of the steady run")
    ap.add_argument("--minutes", type=float, default=3.0, help="the steady run's length; 0 for none")
    ap.add_argument("--no-warm-up", action="store_true")
    ap.add_argument("--json", type=Path, default=DEFAULT_JSON, help="where every figure is written")
    args = ap.parse_args()

    by_key = {c.key: c for c in CASES}
    if args.cases == "all":
        cases = list(CASES)
    elif args.cases == "none":
        cases = []
    else:
        unknown = [k for k in args.cases.split(",") if k not in by_key]
        if unknown:
            ap.error(f"no case {', '.join(unknown)}; known: {', '.join(by_key)}")
        cases = [by_key[k] for k in args.cases.split(",")]
    players = [k for k in args.players.split(",") if k] if cases else []
    steady_players = [k for k in args.steady_players.split(",") if k] if args.minutes > 0 else []
    for k in players + steady_players:
        if k not in LABELS:
            ap.error(f"no player {k!r}; known: {', '.join(LABELS)}")

    began, loads = time.time(), [os.getloadavg()[0]]
    results = {"cases": {}, "steady": {}}
    env_cache: "list[dict]" = []

    def no_stretch() -> dict:
        if not env_cache:
            env_cache.append(no_stretch_env())
        return env_cache[0]

    with contextlib.ExitStack() as stack:
        stack.enter_context(world.desktop(*form.SCREEN, dpi=96))
        snd = stack.enter_context(world.pulse())
        stack.enter_context(probes.keep_awake(snd))
        world.run(["gst-inspect-1.0", "playbin"], timeout=120)   # GStreamer's registry, before any clock
        broadcast()
        cast = long_broadcast(HEAD_START + args.minutes * 60 + 30) if steady_players else None
        log(f"world ready in {time.time() - began:.0f} s")

        if not args.no_warm_up:
            for key in dict.fromkeys(players + steady_players):
                with ShapedStation(Shape()) as station:
                    listen(make_player(key, no_stretch), station, snd, WARM_UP_SECONDS, analyse=False)
                log(f"warm-up: {LABELS[key]}")

        for case in cases:
            for key in players:
                try:
                    with ShapedStation(case.shape) as station:
                        run = listen(make_player(key, no_stretch), station, snd, case.listen)
                    r = case_figures(case, run)
                    log(f"{case.key}, {LABELS[key]}: {run.heard.describe(run.start)}; "
                        f"{run.connections} connection(s); recording {run.recording_lag:.2f} s behind the clock; "
                        f"load {os.getloadavg()[0]:.2f}")
                except world.WorldError as e:
                    r = {"error": str(e)}
                    log(f"{case.key}, {LABELS[key]}: failed: {e}")
                results["cases"].setdefault(case.key, {})[key] = r
                loads.append(os.getloadavg()[0])

        for key in steady_players:
            try:
                with LongStation(Shape(), cast) as station:
                    run = listen(make_player(key, no_stretch), station, snd, args.minutes * 60, cost)
                r = steady_figures(run, args.minutes)
                log(f"steady, {LABELS[key]}: {run.heard.describe(run.start)}; behind {r['behind']}; "
                    f"CPU {100 * r['cpu_share']:.2f} %, RSS {r['rss_max_mib']:.1f} / {r['rss_end_mib']:.1f} MiB; "
                    f"recording {run.recording_lag:.2f} s behind the clock; "
                    f"load {os.getloadavg()[0]:.2f}")
            except world.WorldError as e:
                r = {"error": str(e)}
                log(f"steady, {LABELS[key]}: failed: {e}")
            results["steady"][key] = r
            loads.append(os.getloadavg()[0])

    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps({"loads": loads, "minutes": args.minutes, **results}, indent=1))
    if cases:
        print_cases(results["cases"], cases, players)
    if steady_players:
        print_steady(results["steady"], steady_players, args.minutes)
    builds = {r["binary"]["built"] for part in (*results["cases"].values(), results["steady"])
              for r in part.values() if r.get("binary")}
    replaced = [k for part in (*results["cases"].values(), results["steady"]) for k, r in part.items()
                if (r.get("binary") or {}).get("replaced")]
    if builds:
        print(f"\n{world.player_binary()} as built at {', '.join(sorted(builds))} (UTC)"
              + (f"; REPLACED while running in {len(replaced)} run(s)" if replaced else ""))
    print(f"\nload average (1 min): {loads[0]:.2f} before the run; {min(loads[1:] or loads):.2f} to "
          f"{max(loads[1:] or loads):.2f} during it; {(time.time() - began) / 60:.1f} min in all")
    print(f"every figure: {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
