"""Memory while playing MP3 and AAC, with every decoder package installed (libav's
too, which the pages' video needs): Kelvo Player beside gst-play-1.0 as it comes
and gst-play-1.0 held to the lean decoders, in the end-to-end tests' private world.

    bench/run codecs [--runs N] [--play-seconds S]

For each format, Icecast carries the test sine in it; each program plays it for
S seconds (no page opened), then the resident set of its process tree and the
decoder library it mapped are read. Rounds alternate the programs as bench.py's
do, the first one a warm-up (GStreamer's registry is built then) that is not
counted; the table gives median, min and max.
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402  (also puts tests/e2e on the path)
import probes  # noqa: E402
import world  # noqa: E402

CODECS = ("mp3", "aac")
# The decoders' plugin files, as they show in a process's maps.
DECODERS = {"libgstmpg123.so": "mpg123", "libgstfaad.so": "faad", "libgstlibav.so": "libav"}
# gst-play-1.0 held to the decoders the player prefers, through GStreamer's own override.
LEAN_RANKS = {"GST_PLUGIN_FEATURE_RANK": "mpg123audiodec:MAX,faad:MAX"}

PROGRAMS = ("Kelvo Player", "gst-play-1.0", "gst-play-1.0, lean decoders")


def decoders(pid: int) -> str:
    """The decoder plugins mapped into pid's process."""
    maps = Path(f"/proc/{pid}/maps").read_text()
    return "+".join(sorted({name for file, name in DECODERS.items() if f"/{file}" in maps})) or "none"


def play_ours(snd: world.Pulse, seconds: float) -> "tuple[float, str]":
    with world.recorder(snd) as rec, contextlib.ExitStack() as stack:
        started = bench.start_window(bench.TITLE, lambda: world.Player(binary=bench.PLAYER))
        stack.callback(started.proc.stop)
        world.wait_settled(started.wid)
        t_click = probes.click(bench.X_WATCH, started.wid, *bench.centre_px(bench.IMAGE9))
        probes.first_sound(rec, t_click)
        time.sleep(seconds)
        return probes.memory(started.proc.pid).rss_mib, decoders(started.proc.pid)


def play_gst(snd: world.Pulse, url: str, seconds: float, env: dict) -> "tuple[float, str]":
    with world.recorder(snd) as rec:
        t0 = time.time()
        proc = bench.launch("gst-play", ["gst-play-1.0", url], env)
        try:
            probes.first_sound(rec, t0)
            time.sleep(seconds)
            return probes.memory(proc.pid).rss_mib, decoders(proc.pid)
        finally:
            proc.stop()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--play-seconds", type=float, default=15)
    args = ap.parse_args()

    figures: "dict[tuple[str, str], list[float]]" = {}
    used: "dict[tuple[str, str], set[str]]" = {}
    with contextlib.ExitStack() as stack:
        stack.enter_context(world.desktop(1280, 1024, dpi=96))
        snd = stack.enter_context(world.pulse())
        stack.enter_context(probes.keep_awake(snd))
        for codec in CODECS:
            with world.stream_server(codec=codec) as radio:
                runs = {
                    PROGRAMS[0]: lambda: play_ours(snd, args.play_seconds),
                    PROGRAMS[1]: lambda: play_gst(snd, radio.url, args.play_seconds, {}),
                    PROGRAMS[2]: lambda: play_gst(snd, radio.url, args.play_seconds, LEAN_RANKS),
                }
                for i in range(args.runs + 1):
                    for program, run in runs.items():
                        what = "warm-up round" if i == 0 else f"round {i}/{args.runs}"
                        print(f"codecs: {codec}, {program}, {what}", file=sys.stderr, flush=True)
                        bench.wait_no_listener(radio)
                        rss, decoder = run()
                        if i == 0:
                            continue
                        figures.setdefault((codec, program), []).append(rss)
                        used.setdefault((codec, program), set()).add(decoder)

    print("| stream | program | decoder mapped | RSS, tree, playing (MiB): median | min | max | n |")
    print("|---|---|---|--:|--:|--:|--:|")
    for (codec, program), values in figures.items():
        s = probes.spread(values)
        print(f"| {codec} | {program} | {', '.join(sorted(used[(codec, program)]))} | {s.median:.1f} | "
              f"{s.low:.1f} | {s.high:.1f} | {s.n} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
