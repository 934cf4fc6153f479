"""Kelvo Player against reference programs, in the end-to-end tests' private world.

Run through bench/run, which builds the programs and enters the world:

    bench/run [--runs N] [--play-seconds S]

Each round runs every program once, one after the other, so that a change in
the machine's load falls on all of them alike; the first round warms caches
(GStreamer's registry, fonts, WebKit's) and is not counted. Prints one table of
median, min and max over the counted rounds, then the targets.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import os
import sys
import time
from pathlib import Path
from typing import Callable, Optional

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import form  # noqa: E402
import world  # noqa: E402
import probes  # noqa: E402

BUILD = REPO / "build-bench"
PLAYER = BUILD / "kelvo-player"
TOOLS = BUILD / "bench"
X_WATCH = TOOLS / "x-watch"
# Every round's figures of the last run, for a closer look at a spread.
LAST_RUN = TOOLS / "last-run.json"

TITLE = "Kelvo Player"
# Controls as (left, top, width, height) in client twips, as the tests have them.
IMAGE9 = form.BUTTONS["Image9"]    # play
IMAGE6 = form.BUTTONS["Image6"]    # podcasts
IMAGE7 = form.BUTTONS["Image7"]    # song request: the same pane width as the podcasts
PODCAST_PANE = (form.PANE_LEFT, form.PANE_TOP, form.PAGE_OF["Image6"][1], form.PANE_HEIGHT)
PODCAST = world.PAGES["podcast"]
SONG_REQUEST = world.PAGES["kelvoxte"]

# After the first sound, how long to let playback settle before CPU is counted,
# and how long a page is left to settle before its memory is read.
SETTLE_AFTER_SOUND = 1.0
SETTLE_AFTER_PAGE = 2.0
# How long after mapping a window's idle memory is read.
SETTLE_AFTER_MAPPED = 1.0


def px(twips: float) -> int:
    return round(form.px(twips))


def centre_px(rect) -> "tuple[int, int]":
    left, top, width, height = rect
    return px(left + width / 2), px(top + height / 2)


def launch(name: str, argv, env: Optional[dict] = None) -> world.Proc:
    e = dict(os.environ, GDK_BACKEND="x11")
    e.update(env or {})
    return world.Proc(name, argv, env=e, cwd=world.world_dir(), split_output=True)


def wait_no_listener(radio: world.StreamServer) -> None:
    """Until the last program's stream has left the server, so the next starts alike."""
    world.wait_until(lambda: radio.listeners() == 0, 10, "the last listener to go")


@dataclasses.dataclass
class Started:
    proc: world.Proc
    launched: float      # epoch seconds
    mapped: float
    wid: int

    @property
    def startup(self) -> float:
        return self.mapped - self.launched

    def idle_memory(self) -> probes.Memory:
        time.sleep(max(0.0, self.mapped + SETTLE_AFTER_MAPPED - time.time()))
        return probes.memory(self.proc.pid)


def start_window(title: str, start: Callable[[], world.Proc]) -> Started:
    """Starts a program with the pointer out of the way and the watcher already looking."""
    world.park_pointer()
    with probes.XWatch(X_WATCH, "mapped", title, 60) as watch:
        t0 = time.time()
        proc = start()
        t, extra = watch.moments()["mapped"]
    return Started(proc, t0, t, int(extra[0]))


@dataclasses.dataclass
class Round:
    """The figures one round produced, by (measure, program)."""
    values: dict = dataclasses.field(default_factory=dict)

    def put(self, measure: str, program: str, value: Optional[float]) -> None:
        self.values[(measure, program)] = value


class Bench:
    def __init__(self, snd: world.Pulse, radio: world.StreamServer, pages: world.PageServer,
                 play_seconds: float, player_before: Optional[Path] = None):
        self.snd = snd
        self.radio = radio
        self.pages = pages
        self.play_seconds = play_seconds
        self.player_before = player_before

    # -- the player

    def ours(self, r: Round) -> None:
        with world.recorder(self.snd) as rec, contextlib.ExitStack() as stack:
            started = start_window(TITLE, lambda: world.Player(binary=PLAYER))
            app, wid = started.proc, started.wid
            stack.callback(app.stop)
            r.put("startup", "ours", started.startup)
            r.put("rss_idle", "ours", started.idle_memory().rss_mib)
            world.wait_settled(wid)

            t_click = probes.click(X_WATCH, wid, *centre_px(IMAGE9))
            sound = probes.first_sound(rec, t_click)
            r.put("first_sound", "ours", sound - t_click)

            time.sleep(max(0.0, sound + SETTLE_AFTER_SOUND - time.time()))
            r.put("cpu", "ours", probes.cpu_share(app.pid, self.play_seconds))
            mem = probes.memory(app.pid)
            r.put("rss_play", "ours", mem.rss_mib)
            r.put("pss_play", "ours", mem.pss_mib)
            r.put("webkit_play", "ours", sum("WebKit" in n for n in mem.processes))

            first_request, first_pane = self.open_page(wid, IMAGE6, PODCAST)
            r.put("page_first", "ours", first_pane)
            r.put("page_first_request", "ours", first_request)
            time.sleep(SETTLE_AFTER_PAGE)
            mem = probes.memory(app.pid)
            r.put("rss_page", "ours", mem.rss_mib)
            r.put("pss_page", "ours", mem.pss_mib)

            # Another page in the same pane, then the podcasts again: the engine is warm
            # and the pane visibly changes colour when the page arrives.
            self.open_page(wid, IMAGE7, SONG_REQUEST)
            second_request, second_pane = self.open_page(wid, IMAGE6, PODCAST)
            r.put("page_second", "ours", second_pane)
            r.put("page_second_request", "ours", second_request)
            if not app.running():
                raise world.WorldError(f"the player ended: {app.tail()}")

    def ours_before(self, r: Round) -> None:
        """Another build of the player (--player-before): its page open alone, from a fresh start."""
        started = start_window(TITLE, lambda: world.Player(binary=self.player_before))
        try:
            world.wait_settled(started.wid)
            first_request, first_pane = self.open_page(started.wid, IMAGE6, PODCAST)
            r.put("page_first", "ours_before", first_pane)
            r.put("page_first_request", "ours_before", first_request)
            self.open_page(started.wid, IMAGE7, SONG_REQUEST)
            r.put("page_second", "ours_before", self.open_page(started.wid, IMAGE6, PODCAST)[1])
        finally:
            started.proc.stop()

    def open_page(self, wid: int, button, page: world.Page) -> "tuple[Optional[float], float]":
        """Clicks a page button; seconds from the click to the page's request reaching the
        server, and to the pane being filled with the page's colour."""
        r, g, b = page.colour
        left, top, width, height = PODCAST_PANE
        with probes.XWatch(X_WATCH, "pane", wid, px(left), px(top), px(width), px(height),
                           f"{r:02x}{g:02x}{b:02x}", 60, *centre_px(button)) as watch:
            moments = watch.moments()
        t_click, t_pane = moments["clicked"][0], moments["pane"][0]
        # nginx writes the line when the response is sent; $msec has ms resolution.
        requests = [q.time for q in self.pages.requests()
                    if q.path == page.path and q.time >= t_click - 0.002]
        return (min(requests) - t_click if requests else None), t_pane - t_click

    # -- the references

    def stream_player(self, program: str, argv, r: Round, memory: bool) -> None:
        with world.recorder(self.snd) as rec:
            t0 = time.time()
            proc = launch(program, argv)
            try:
                sound = probes.first_sound(rec, t0)
                r.put("first_sound", program, sound - t0)
                time.sleep(max(0.0, sound + SETTLE_AFTER_SOUND - time.time()))
                r.put("cpu", program, probes.cpu_share(proc.pid, self.play_seconds))
                if memory:
                    mem = probes.memory(proc.pid)
                    r.put("rss_play", program, mem.rss_mib)
                    r.put("pss_play", program, mem.pss_mib)
            finally:
                proc.stop()

    def mpv(self, r: Round) -> None:
        self.stream_player("mpv", ["mpv", "--no-video", "--no-config", self.radio.url], r, memory=False)

    def gst_play(self, r: Round) -> None:
        self.stream_player("gst-play", ["gst-play-1.0", self.radio.url], r, memory=True)

    def bare_window(self, r: Round, program: str = "bare_window") -> None:
        binary = TOOLS / program.replace("_", "-")
        started = start_window("Bench Bare Window", lambda: launch(program, [binary]))
        try:
            r.put("startup", program, started.startup)
            r.put("rss_idle", program, started.idle_memory().rss_mib)
        finally:
            started.proc.stop()

    def bare_window_linked(self, r: Round) -> None:
        self.bare_window(r, "bare_window_linked")

    def bare_web_view(self, r: Round, program: str = "bare_web_view") -> None:
        def load_finished():
            if not proc.running():
                raise world.WorldError(f"bare-web-view ended: {proc.tail()}")
            return next((ln for ln in proc.output().splitlines() if ln.startswith("load-finished")), None)

        world.park_pointer()
        t0 = time.time()
        sandbox = ["--sandbox"] if program == "bare_web_view_sandboxed" else []
        proc = launch("bare-web-view", [TOOLS / "bare-web-view", *sandbox, PODCAST.url])
        try:
            line = world.wait_until(load_finished, 60, "the bare web view's page", interval=0.01)
            r.put("page_first", program, float(line.split()[1]) - t0)
            time.sleep(SETTLE_AFTER_PAGE)
            mem = probes.memory(proc.pid)
            r.put("rss_page", program, mem.rss_mib)
            r.put("pss_page", program, mem.pss_mib)
        finally:
            proc.stop()

    def bare_web_view_sandboxed(self, r: Round) -> None:
        self.bare_web_view(r, "bare_web_view_sandboxed")

    def round(self) -> Round:
        r = Round()
        steps = [self.ours, self.mpv, self.gst_play, self.bare_window, self.bare_window_linked,
                 self.bare_web_view, self.bare_web_view_sandboxed]
        if self.player_before:
            steps.append(self.ours_before)
        for step in steps:
            try:
                wait_no_listener(self.radio)
                step(r)
            except world.WorldError as e:
                # One failed measurement costs one figure, not the run; n shows it.
                print(f"bench: {step.__name__} failed: {e}", file=sys.stderr, flush=True)
        return r


# --------------------------------------------------------------------------
# the table

PROGRAMS = {
    "ours": "Kelvo Player",
    "mpv": "mpv --no-video --no-config",
    "gst-play": "gst-play-1.0",
    "bare_window": "bare gtkmm window 345x521",
    "bare_window_linked": "same + the player's libraries linked",
    "bare_web_view": "bare WebKitGTK view",
    "bare_web_view_sandboxed": "same, sandboxed, a process a site",
    "ours_before": "Kelvo Player, --player-before",
}

# (measure, program, label, unit, scale)
ROWS = [
    ("first_sound", "ours", "first sound: click Image9 -> audible", "ms", 1000),
    ("first_sound", "mpv", "first sound: launch -> audible", "ms", 1000),
    ("first_sound", "gst-play", "first sound: launch -> audible", "ms", 1000),
    ("startup", "ours", "start-up: launch -> window mapped", "ms", 1000),
    ("startup", "bare_window", "start-up: launch -> window mapped", "ms", 1000),
    ("startup", "bare_window_linked", "start-up: launch -> window mapped", "ms", 1000),
    ("rss_idle", "ours", "RSS, 1 s after mapped, idle", "MiB", 1),
    ("rss_idle", "bare_window", "RSS, 1 s after mapped, idle", "MiB", 1),
    ("rss_idle", "bare_window_linked", "RSS, 1 s after mapped, idle", "MiB", 1),
    ("rss_play", "ours", "RSS, tree, 15 s playing, no page", "MiB", 1),
    ("rss_play", "gst-play", "RSS, tree, 15 s playing", "MiB", 1),
    ("pss_play", "ours", "PSS, tree, 15 s playing, no page", "MiB", 1),
    ("pss_play", "gst-play", "PSS, tree, 15 s playing", "MiB", 1),
    ("webkit_play", "ours", "WebKit processes while playing, no page", "", 1),
    ("rss_page", "ours", "RSS, tree, playing + podcast page open", "MiB", 1),
    ("rss_page", "bare_web_view", "RSS, tree, podcast page shown", "MiB", 1),
    ("pss_page", "ours", "PSS, tree, playing + podcast page open", "MiB", 1),
    ("rss_page", "bare_web_view_sandboxed", "RSS, tree, podcast page shown", "MiB", 1),
    ("pss_page", "bare_web_view", "PSS, tree, podcast page shown", "MiB", 1),
    ("pss_page", "bare_web_view_sandboxed", "PSS, tree, podcast page shown", "MiB", 1),
    ("cpu", "ours", "CPU, 15 s playing, % of one core", "%", 100),
    ("cpu", "mpv", "CPU, 15 s playing, % of one core", "%", 100),
    ("cpu", "gst-play", "CPU, 15 s playing, % of one core", "%", 100),
    ("page_first_request", "ours", "page open 1st: click Image6 -> request at server", "ms", 1000),
    ("page_first", "ours", "page open 1st: click Image6 -> pane shows page", "ms", 1000),
    ("page_first_request", "ours_before", "page open 1st: click Image6 -> request at server", "ms", 1000),
    ("page_first", "ours_before", "page open 1st: click Image6 -> pane shows page", "ms", 1000),
    ("page_first", "bare_web_view", "page open: launch -> load finished", "ms", 1000),
    ("page_first", "bare_web_view_sandboxed", "page open: launch -> load finished", "ms", 1000),
    ("page_second_request", "ours", "page open 2nd: click Image6 -> request at server", "ms", 1000),
    ("page_second", "ours", "page open 2nd: click Image6 -> pane shows page", "ms", 1000),
    ("page_second", "ours_before", "page open 2nd: click Image6 -> pane shows page", "ms", 1000),
]


def summarise(rounds: "list[Round]") -> dict:
    keys = {k for r in rounds for k in r.values}
    return {k: probes.spread([r.values.get(k) for r in rounds]) for k in keys}


def fmt(value: float, unit: str) -> str:
    if unit in ("ms", ""):
        return f"{value:.0f}"
    return f"{value:.1f}"


def table(stats: dict) -> str:
    head = ("measure", "program", "median", "min", "max", "unit", "n")
    rows = []
    for measure, program, label, unit, scale in ROWS:
        s = stats.get((measure, program))
        if s is None and program == "ours_before":
            continue   # no --player-before
        if s is None:
            rows.append((label, PROGRAMS[program], "-", "-", "-", unit, "0"))
            continue
        rows.append((label, PROGRAMS[program], fmt(s.median * scale, unit), fmt(s.low * scale, unit),
                     fmt(s.high * scale, unit), unit, str(s.n)))
    widths = [max(len(r[i]) for r in [head, *rows]) for i in range(len(head))]
    lines = ["| " + " | ".join(c.ljust(w) if i < 2 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(row, widths))) + " |"
             for row in [head, *rows]]
    lines.insert(1, "|" + "|".join(("-" * (w + 1)) + (":" if i >= 2 else "-")
                                   for i, w in enumerate(widths)) + "|")
    return "\n".join(lines)


def targets(stats: dict) -> "list[str]":
    """One line per condition: MET, MISSED or n/a, with the medians it compares."""
    def med(m, p):
        s = stats.get((m, p))
        return s.median if s else None

    def line(ok: Optional[bool], text: str) -> str:
        return f"{'n/a' if ok is None else ('MET' if ok else 'MISSED'):<6}  {text}"

    out = []
    fs, fs_mpv = med("first_sound", "ours"), med("first_sound", "mpv")
    if fs is None or fs_mpv is None:
        out.append(line(None, "first sound"))
    else:
        out.append(line(fs <= 0.300, f"first sound median <= 300 ms: {fs * 1000:.0f} ms"))
        out.append(line(fs < fs_mpv, f"first sound below mpv's: {fs * 1000:.0f} ms vs {fs_mpv * 1000:.0f} ms"))
    wk = stats.get(("webkit_play", "ours"))
    out.append(line(None if wk is None else wk.high == 0,
                    "playing, no page: no WebKit process in the tree"
                    + ("" if wk is None else f" (most in any round: {wk.high:.0f})")))
    rss, rss_ref = med("rss_play", "ours"), med("rss_play", "gst-play")
    out.append(line(None, "playing, no page: RSS <= 1.5 x gst-play-1.0's") if rss is None or rss_ref is None else
               line(rss <= 1.5 * rss_ref, f"playing, no page: RSS <= 1.5 x gst-play-1.0's: {rss:.1f} MiB vs "
                                          f"{1.5 * rss_ref:.1f} MiB allowed ({rss / rss_ref:.2f} x)"))
    cpu, cpu_mpv = med("cpu", "ours"), med("cpu", "mpv")
    out.append(line(None, "CPU <= mpv's") if cpu is None or cpu_mpv is None else
               line(cpu <= cpu_mpv, f"CPU <= mpv's: {cpu * 100:.2f} % vs {cpu_mpv * 100:.2f} % of one core"))
    st, st_ref = med("startup", "ours"), med("startup", "bare_window")
    out.append(line(None, "start-up <= 1.3 x the bare gtkmm window's") if st is None or st_ref is None else
               line(st <= 1.3 * st_ref, f"start-up <= 1.3 x the bare gtkmm window's: {st * 1000:.0f} ms vs "
                                        f"{1.3 * st_ref * 1000:.0f} ms allowed ({st / st_ref:.2f} x)"))
    return out


def load_average() -> float:
    return os.getloadavg()[0]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5, help="counted rounds (at least 5 for the table)")
    ap.add_argument("--play-seconds", type=float, default=15, help="playing time over which CPU is counted")
    ap.add_argument("--no-keep-awake", action="store_true",
                    help="no silent stream keeping the null sink running")
    ap.add_argument("--player-before", type=Path, metavar="BINARY",
                    help="another build of the player whose page open is measured beside this one's"
                         " (bench/run --before REV builds one)")
    ap.add_argument("--report", type=Path, metavar="JSON",
                    help="print the table of a saved run (last-run.json) instead of measuring")
    args = ap.parse_args()
    if args.report:
        saved = json.loads(args.report.read_text())
        rounds = [Round({tuple(k.split("/", 1)): v for k, v in r.items()}) for r in saved["rounds"]]
        report(rounds, saved["loads"])
        return 0
    if args.runs < 5:
        print(f"bench: {args.runs} rounds: fewer than the 5 the table is meant for", file=sys.stderr)
    for p in (PLAYER, X_WATCH, *(TOOLS / n for n in ("bare-window", "bare-window-linked", "bare-web-view"))):
        if not p.exists():
            print(f"bench: {p} is missing: run bench/run, which builds it", file=sys.stderr)
            return 2

    loads = [load_average()]
    rounds: "list[Round]" = []
    with contextlib.ExitStack() as stack:
        stack.enter_context(world.desktop(1280, 1024, dpi=96))
        snd = stack.enter_context(world.pulse())
        if not args.no_keep_awake:
            stack.enter_context(probes.keep_awake(snd))
        radio = stack.enter_context(world.stream_server())
        pages = stack.enter_context(world.page_server())
        bench = Bench(snd, radio, pages, args.play_seconds, args.player_before)
        for i in range(args.runs + 1):
            what = "warm-up round" if i == 0 else f"round {i}/{args.runs}"
            print(f"bench: {what} (load {load_average():.2f})", file=sys.stderr, flush=True)
            r = bench.round()
            loads.append(load_average())
            if i > 0:
                rounds.append(r)

    LAST_RUN.write_text(json.dumps(
        {"loads": loads,
         "rounds": [{f"{m}/{p}": v for (m, p), v in sorted(r.values.items())} for r in rounds]},
        indent=1))
    report(rounds, loads)
    print(f"every round's figures: {LAST_RUN}")
    return 0


def report(rounds: "list[Round]", loads: "list[float]") -> None:
    stats = summarise(rounds)
    print(table(stats))
    print()
    for line in targets(stats):
        print(line)
    print(f"\nload average (1 min): {loads[0]:.2f} before the run; {min(loads[1:]):.2f} to {max(loads[1:]):.2f}"
          " after its rounds, its own work included"
          + ("  -- above 1.5: figures may be disturbed by other work" if max(loads) >= 1.5 else ""))


if __name__ == "__main__":
    sys.exit(main())
