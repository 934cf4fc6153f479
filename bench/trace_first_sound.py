"""Where the player's first sound goes: a click on Image9 taken apart with
GStreamer's debug timestamps, beside what the stream server alone takes.

Run through bench/run:

    bench/run trace [--runs N]

For each run the player is started with GST_DEBUG writing to a file; the click
and the first audible 10 ms block are taken on the wall clock as in the
benchmark. The log gives the steps from MediaPlayer::Open() ("opening ...",
logged in the click's handler) to the pipeline reaching PLAYING; the rest, up
to the sound on the sink, is the audio output plus the few ms between the
click and Open(). A plain TLS client in Python then asks the server for the
stream the same way, to show the server's own share.
"""

from __future__ import annotations

import argparse
import contextlib
import re
import socket
import ssl
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402  (puts tests/e2e on the path)
import probes  # noqa: E402
import world  # noqa: E402

GST_DEBUG = "kelvoplayer:5,souphttpsrc:5,typefind:4,GST_STATES:4,pulse:4"

# (step, pattern of the log line that ends it); each step starts where the last ended.
MILESTONES = [
    ("Open() -> HTTPS source started (pipeline to READY, audio sink probed)", r"gst_soup_http_src_start"),
    ("source started -> response headers (TCP, TLS, server's answer)", r"got headers"),
    ("headers -> first stream bytes (server sends its burst)", r"Read \d+ bytes"),
    ("first bytes -> MP3 found (typefind)", r"typefindelement\d*> found caps"),
    ("MP3 found -> PLAYING (parser, decoder, PulseAudio stream)",
     r"kelvo-player> notifying about state-changed PAUSED to PLAYING"),
]
OPENING = r"Open: opening"


def log_seconds(line: str) -> float:
    h, m, s = line.split()[0].split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def steps_from_log(path: Path) -> "list[float]":
    """Seconds of each MILESTONES step after the last "opening" line."""
    lines = path.read_text(errors="replace").splitlines()
    start = max(i for i, ln in enumerate(lines) if re.search(OPENING, ln))
    last = log_seconds(lines[start])
    out = []
    i = start
    for _, pattern in MILESTONES:
        while not re.search(pattern, lines[i]):
            i += 1
        t = log_seconds(lines[i])
        out.append(t - last)
        last = t
    return out


def player_run(snd: world.Pulse, n: int) -> "tuple[float, list[float]]":
    """(click -> audible, the logged steps) for one start of the player."""
    log = world.log_dir() / f"trace-{n}.gst.log"
    env = {"GST_DEBUG": GST_DEBUG, "GST_DEBUG_FILE": str(log), "GST_DEBUG_NO_COLOR": "1"}
    with world.recorder(snd) as rec:
        started = bench.start_window(bench.TITLE, lambda: world.Player(binary=bench.PLAYER, env=env))
        try:
            world.wait_settled(started.wid)
            t_click = probes.click(bench.X_WATCH, started.wid, *bench.centre_px(bench.IMAGE9))
            sound = probes.first_sound(rec, t_click)
            time.sleep(0.5)
        finally:
            started.proc.stop()
    return sound - t_click, steps_from_log(log)


def server_run() -> "tuple[float, float, float]":
    """(TLS handshake, request -> headers, headers -> first body bytes) for a bare client."""
    raw = socket.create_connection((world.STREAM_ADDR, 443))
    ctx = ssl.create_default_context()   # the CA bundle is read here, before the clock starts
    t0 = time.monotonic()
    with ctx.wrap_socket(raw, server_hostname=world.STREAM_HOST) as s:
        t1 = time.monotonic()
        s.sendall(f"GET {world.STREAM_MOUNT} HTTP/1.0\r\nHost: {world.STREAM_HOST}\r\n"
                  f"User-Agent: kelvo-bench\r\n\r\n".encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        t2 = time.monotonic()
        if not buf.split(b"\r\n\r\n", 1)[1]:
            s.recv(65536)
        t3 = time.monotonic()
    return t1 - t0, t2 - t1, t3 - t2


def row(label: str, values: "list[float]") -> str:
    s = probes.spread(values)
    return f"| {label:<72} | {s.median * 1000:6.0f} | {s.low * 1000:6.0f} | {s.high * 1000:6.0f} |"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()

    totals, steps, server = [], [], []
    with contextlib.ExitStack() as stack:
        stack.enter_context(world.desktop(1280, 1024, dpi=96))
        snd = stack.enter_context(world.pulse())
        stack.enter_context(probes.keep_awake(snd))
        radio = stack.enter_context(world.stream_server())
        for n in range(args.runs + 1):     # the first run warms caches and is not counted
            bench.wait_no_listener(radio)
            total, s = player_run(snd, n)
            if n:
                totals.append(total)
                steps.append(s)
            print(f"trace: run {n}: {total * 1000:.0f} ms", file=sys.stderr, flush=True)
        for _ in range(args.runs):
            bench.wait_no_listener(radio)
            server.append(server_run())
            time.sleep(0.3)

    print(f"| {'Kelvo Player, click on Image9 (ms)':<72} | median |    min |    max |")
    print(f"|{'-' * 74}|-------:|-------:|-------:|")
    for i, (label, _) in enumerate(MILESTONES):
        print(row(label, [s[i] for s in steps]))
    rest = [t - sum(s) for t, s in zip(totals, steps)]
    print(row("PLAYING -> audible on the sink (audio output; click -> Open() included)", rest))
    print(row("total: click -> audible", totals))
    print(f"| {'the stream server alone, Python TLS client (ms)':<72} |        |        |        |")
    for i, label in enumerate(("TLS handshake", "request -> response headers", "headers -> first stream bytes")):
        print(row(label, [s[i] for s in server]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
