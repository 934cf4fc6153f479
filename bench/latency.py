"""First sound over a long network path: the player, the bare TLS client's first audio
byte (the floor), mpv and gst-play-1.0, through bench/relay.py at several round trips.

    bench/run latency [--runs N] [--rtts 0,50,150]     the side-by-side table
    bench/run latency --phases [--runs N] [--rtt 50]   the player's first sound taken apart

The station's host name is pointed at the relay (the world's hosts file is rewritten in
place for the run), which forwards to Icecast and holds each direction RTT/2 (see
relay.py). Each round runs every program once per round trip; the first round is a
warm-up and is not counted. The player is started fresh for each figure and timed from
its click on Image9 to sound on the sink, as in bench.py; mpv and gst-play-1.0 from their
launch; the bare client (Python's ssl over OpenSSL) from the name's resolution to the
first byte of the response body.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from pathlib import Path
from typing import Iterator, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402  (puts tests/e2e on the path)
import probes  # noqa: E402
import world  # noqa: E402

RELAY_ADDR = "127.0.0.9"
# How long after its window has settled the player is clicked: no listener finds and
# clicks the button sooner, and the player loads what the first play needs in that
# time (bench.py clicks at once, and may catch that loading still under way).
CLICK_AFTER_SETTLED = 1.0
PROGRAMS = ("Kelvo Player", "bare TLS client", "mpv", "gst-play-1.0")


# --------------------------------------------------------------------------
# the path


@contextlib.contextmanager
def long_path(rtt_ms: float, log: Path) -> Iterator[Path]:
    """The relay at rtt_ms, with the stream host's name pointing at it, for the block."""
    hosts = world.world_dir() / "hosts"       # bind-mounted on /etc/hosts: written in place
    original = hosts.read_text()
    proc = world.Proc("relay", [sys.executable, str(Path(__file__).parent / "relay.py"),
                                "--listen", f"{RELAY_ADDR}:443", "--upstream", f"{world.STREAM_ADDR}:443",
                                "--rtt-ms", str(rtt_ms), "--log", str(log)])
    try:
        world.wait_until(lambda: world.tcp_open(RELAY_ADDR, 443), 10, "the relay")
        hosts.write_text(re.sub(rf"^{re.escape(world.STREAM_ADDR)} {re.escape(world.STREAM_HOST)}$",
                                f"{RELAY_ADDR} {world.STREAM_HOST}", original, flags=re.M))
        yield log
    finally:
        hosts.write_text(original)
        proc.stop()


def relay_events(log: Path, since: float) -> "list[dict]":
    """The relay's log from `since` on (connections opened before are left out)."""
    events = [json.loads(line) for line in log.read_text().splitlines() if line.strip()]
    conns = {e["conn"] for e in events if e["ev"] == "open" and e["t"] >= since}
    return [e for e in events if e["conn"] in conns]


# --------------------------------------------------------------------------
# the programs


def bare_client(url_host: str = world.STREAM_HOST, mount: str = world.STREAM_MOUNT) -> dict:
    """Resolves, connects, shakes hands, asks, and reads to the first body byte; moments
    on the wall clock, and what TLS it negotiated."""
    ctx = ssl.create_default_context()   # the CA bundle is read here, before the clock starts
    m = {"start": time.time()}
    addr = socket.getaddrinfo(url_host, 443, socket.AF_INET, socket.SOCK_STREAM)[0][4]
    m["resolved"] = time.time()
    raw = socket.create_connection(addr)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    m["connected"] = time.time()
    with ctx.wrap_socket(raw, server_hostname=url_host) as s:
        m["tls"] = time.time()
        m["version"], m["cipher"] = s.version(), s.cipher()[0]
        s.sendall(f"GET {mount} HTTP/1.1\r\nHost: {url_host}\r\nUser-Agent: kelvo-bench\r\n"
                  f"Connection: close\r\n\r\n".encode())
        m["request"] = time.time()
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        m["headers"] = time.time()
        if not buf.split(b"\r\n\r\n", 1)[1]:
            s.recv(1)
        m["body"] = time.time()
    return m


class GstLog:
    """GST_DEBUG through a FIFO, each line stamped on the wall clock as it arrives, so
    the log's own clock (since the process's gst_init) can be put on the wall clock."""

    def __init__(self, path: Path):
        self.path = path
        if path.exists():
            path.unlink()
        os.mkfifo(path)
        self.lines: "list[tuple[float, str]]" = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        with open(self.path, "rb", buffering=0) as f:
            pending = b""
            while True:
                chunk = f.read(65536)
                if not chunk:
                    break
                now = time.time()
                pending += chunk
                *done, pending = pending.split(b"\n")
                self.lines.extend((now, ln.decode(errors="replace")) for ln in done)

    @staticmethod
    def seconds(line: str) -> Optional[float]:
        m = re.match(r"(\d+):(\d\d):(\d\d\.\d+) ", line)
        return int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3]) if m else None

    def wall(self) -> "list[tuple[float, str]]":
        """Every line with its own time moved onto the wall clock (the offset is the
        smallest arrival - log time: a line never arrives before it is written)."""
        self.thread.join(5)
        stamped = [(t, self.seconds(ln), ln) for t, ln in self.lines]
        stamped = [(t, s, ln) for t, s, ln in stamped if s is not None]
        offset = min(t - s for t, s, _ in stamped)
        return [(s + offset, ln) for _, s, ln in stamped]


def player_run(snd: world.Pulse, env: Optional[dict] = None,
               binary: Path = bench.PLAYER,
               replay_after: Optional[world.StreamServer] = None) -> "tuple[float, float, object]":
    """(click moment, first sound moment, the started program) for one fresh start.
    With `replay_after`, the moments of a second play in the same process: the
    first is stopped and has left that server before the second click."""
    with world.recorder(snd) as rec:
        started = bench.start_window(bench.TITLE, lambda: world.Player(binary=binary, env=env))
        try:
            world.wait_settled(started.wid)
            time.sleep(CLICK_AFTER_SETTLED)
            play = bench.centre_px(bench.IMAGE9)   # the stop button shows in the same cell
            t_click = probes.click(bench.X_WATCH, started.wid, *play)
            sound = probes.first_sound(rec, t_click)
            if replay_after is not None:
                probes.click(bench.X_WATCH, started.wid, *play)
                bench.wait_no_listener(replay_after)
                time.sleep(CLICK_AFTER_SETTLED)
                t_click = probes.click(bench.X_WATCH, started.wid, *play)
                sound = probes.first_sound(rec, t_click)
        finally:
            started.proc.stop()
    return t_click, sound, started


def launched_run(snd: world.Pulse, name: str, argv) -> float:
    with world.recorder(snd) as rec:
        t0 = time.time()
        proc = bench.launch(name, argv)
        try:
            return probes.first_sound(rec, t0) - t0
        finally:
            proc.stop()


# --------------------------------------------------------------------------
# the table


def table_run(args) -> int:
    rtts = [float(x) for x in args.rtts.split(",")]
    figures: "dict[tuple[float, str], list[float]]" = {}
    # What each round took besides the server's turns (see report()).
    own: "dict[tuple[float, str], list[float]]" = {}
    loads = [os.getloadavg()[0]]
    with contextlib.ExitStack() as stack:
        stack.enter_context(world.desktop(1280, 1024, dpi=96))
        snd = stack.enter_context(world.pulse())
        stack.enter_context(probes.keep_awake(snd))
        radio = stack.enter_context(world.stream_server())
        for rtt in rtts:
            with long_path(rtt, world.log_dir() / f"relay-{rtt:g}.jsonl") as log:
                # Each run gives its first sound and, where known, what it took besides
                # the server's turns (see report()).
                def player(binary, log=log, rtt=rtt):
                    t_click, sound, _ = player_run(snd, binary=binary)
                    net = net_moments(relay_events(log, t_click), rtt / 1000)
                    body = net["body_delivered"]
                    return sound - t_click, None if body is None else (net["request"] - t_click) + (sound - body)

                def bare():
                    m = bare_client()
                    return m["body"] - m["start"], m["request"] - m["start"]

                def launched(name, argv):
                    return launched_run(snd, name, argv), None

                runs = {
                    "Kelvo Player": lambda: player(bench.PLAYER),
                    **({"Kelvo Player, --player-before": lambda: player(args.player_before)}
                       if args.player_before else {}),
                    "bare TLS client": bare,
                    "mpv": lambda: launched("mpv", ["mpv", "--no-video", "--no-config", radio.url]),
                    "gst-play-1.0": lambda: launched("gst-play", ["gst-play-1.0", radio.url]),
                }
                for i in range(args.runs + 1):
                    for program, run in runs.items():
                        bench.wait_no_listener(radio)
                        try:
                            value, own_value = run()
                        except world.WorldError as e:
                            print(f"latency: {program} failed: {e}", file=sys.stderr, flush=True)
                            continue
                        what = "warm-up" if i == 0 else f"round {i}/{args.runs}"
                        print(f"latency: rtt {rtt:g} ms, {program}, {what}: {value * 1000:.0f} ms "
                              f"(load {os.getloadavg()[0]:.2f})", file=sys.stderr, flush=True)
                        if i:
                            figures.setdefault((rtt, program), []).append(value)
                            if own_value is not None:
                                own.setdefault((rtt, program), []).append(own_value)
                    loads.append(os.getloadavg()[0])

    out = bench.TOOLS / "last-latency.json"
    out.write_text(json.dumps({"loads": loads, "figures": {f"{r:g}/{p}": v for (r, p), v in figures.items()},
                               "own": {f"{r:g}/{p}": v for (r, p), v in own.items()}}, indent=1))
    report(figures, own, rtts, loads)
    print(f"every figure: {out}")
    return 0


def report(figures, own, rtts, loads) -> None:
    def cell(rtt, program):
        s = probes.spread(figures.get((rtt, program), []))
        return "-" if s is None else f"{s.median * 1000:.0f} ({s.low * 1000:.0f}-{s.high * 1000:.0f})"

    head = "| first sound (ms), median (min-max) | " + " | ".join(f"{r:g} ms round trip" for r in rtts) + " |"
    print(head)
    print("|---|" + "---:|" * len(rtts))
    labels = {"Kelvo Player": "Kelvo Player: click Image9 -> audible",
              "bare TLS client": "bare TLS client: resolve -> first audio byte (the floor)",
              "mpv": "mpv --no-video --no-config: launch -> audible",
              "gst-play-1.0": "gst-play-1.0: launch -> audible"}
    before = "Kelvo Player, --player-before"
    labels[before] = "Kelvo Player built at --before REV: click Image9 -> audible"
    programs = [PROGRAMS[0], *([before] if any(p == before for _, p in figures) else []), *PROGRAMS[1:]]
    for p in programs:
        print(f"| {labels[p]} | " + " | ".join(cell(r, p) for r in rtts) + " |")
    for p in programs[:programs.index(PROGRAMS[1])]:
        shares = []
        for r in rtts:
            a, b = probes.spread(figures.get((r, p), [])), probes.spread(figures.get((r, PROGRAMS[1]), []))
            shares.append("-" if a is None or b is None else f"{(a.median - b.median) * 1000:.0f}")
        who = "the player's" if p == PROGRAMS[0] else "the player's at --before REV"
        print(f"| {who} share: its median - the floor's | " + " | ".join(shares) + " |")
    # The server answers on turns of its own (RESULTS.md), which move both medians above by
    # up to a turn: the player's share without them is what it takes up to its request
    # beyond what the floor takes, plus its first body byte (as the relay delivered it) to
    # sound; the median of each round's.
    for p in programs[:programs.index(PROGRAMS[1])]:
        shares = []
        for r in rtts:
            floor = probes.spread(own.get((r, PROGRAMS[1]), []))
            mine = probes.spread([v - floor.median for v in own.get((r, p), [])]) if floor else None
            shares.append("-" if mine is None else f"{mine.median * 1000:.0f} ({mine.low * 1000:.0f}-"
                                                   f"{mine.high * 1000:.0f})")
        who = "the player's" if p == PROGRAMS[0] else "the player's at --before REV"
        print(f"| {who} share without the server's turns: (click -> request) + (first body byte -> "
              f"audible) - the floor's (resolve -> request) | " + " | ".join(shares) + " |")
    print(f"\nload average (1 min): {loads[0]:.2f} before the run; {min(loads[1:] or loads):.2f} to "
          f"{max(loads[1:] or loads):.2f} during it")


# --------------------------------------------------------------------------
# the phases

# Only what the moments below need: each line logged costs the streaming
# threads time on the path being measured (queue2 alone writes thousands of
# lines in the server's first burst).
GST_DEBUG = "kelvoplayer:5,souphttpsrc:5,typefind:4,GST_STATES:4,audiodecoder:5,basesink:5,GST_EVENT:4"

# (label, pattern); each moment is the first matching line after Open().
GST_MOMENTS = [
    ("open", r"Open: opening"),
    ("source_start", r"gst_soup_http_src_start"),
    ("headers", r"got headers"),
    ("body", r"Read \d+ bytes"),
    # With ICY metadata the source's caps are application/x-icy and the MP3 is found
    # inside icydemux, which says so by its caps event.
    ("typefound", r"(found caps|creating caps event) audio/"),
    ("decoded", r"gst_audio_decoder_finish_frame"),
    ("sink_buffer", r"gst_base_sink_chain_unlocked:<kelvo-audio-sink"),
    ("playing", r"kelvo-player> notifying about state-changed PAUSED to PLAYING"),
]


def gst_moments(lines: "list[tuple[float, str]]") -> "dict[str, float]":
    start = max(i for i, (_, ln) in enumerate(lines) if re.search(GST_MOMENTS[0][1], ln))
    out = {}
    for key, pattern in GST_MOMENTS:
        out[key] = next((t for t, ln in lines[start:] if re.search(pattern, ln)), None)
    return out


def net_moments(events: "list[dict]", rtt: float) -> dict:
    """The client's side of its first connection from the relay's log, and what else it did."""
    opens = [e for e in events if e["ev"] == "open"]
    first = opens[0]["conn"]
    mine = [e for e in events if e["conn"] == first]
    c2s = [e for e in mine if e["ev"] == "c2s"]
    s2c = [e for e in mine if e["ev"] == "s2c"]
    tls = next((e for e in mine if e["ev"] == "tls"), {})
    # The request: the first client record of application data too long to be a Finished.
    request = next(e for e in c2s if any(t == 23 and n > 100 for t, n in e["rec"]))
    out = {
        "connections": len(opens),
        "tcp_open": opens[0]["t"],
        "tcp_done": opens[0]["t"] + rtt,
        "client_hello": c2s[0]["sent"],
        # When the client wrote it, which the relay's late opening hides up to one RTT.
        "client_hello_written": c2s[0]["read"],
        "server_hello": s2c[0]["arrive"],
        "request": request["sent"],
        # The response's first body byte handed to the client: the first record after the
        # request too long for the response's headers or a session ticket (the server
        # sends its body in records of ~1.4 kB; its headers take one of a few hundred bytes).
        "body_delivered": next((e["arrive"] for e in s2c
                                if e["sent"] > request["sent"] and any(t == 23 and n > 1000 for t, n in e["rec"])),
                               None),
        "version": tls.get("version", "?"), "cipher": tls.get("cipher", "?"),
        "c2s_flights": flights(mine),
    }
    return out


def flights(mine: "list[dict]") -> int:
    """How many times the client's side turned from waiting to sending: its round trips."""
    n, last = 0, None
    for e in sorted((e for e in mine if e["ev"] in ("c2s", "s2c")), key=lambda e: e["sent"]):
        if e["ev"] == "c2s" and last != "c2s":
            n += 1
        last = e["ev"]
    return n


def phases_run(args) -> int:
    rtt = float(args.rtt)
    player_rows, bare_rows, notes = [], [], set()
    with contextlib.ExitStack() as stack:
        stack.enter_context(world.desktop(1280, 1024, dpi=96))
        snd = stack.enter_context(world.pulse())
        stack.enter_context(probes.keep_awake(snd))
        radio = stack.enter_context(world.stream_server())
        log = stack.enter_context(long_path(rtt, world.log_dir() / f"relay-phases-{rtt:g}.jsonl"))
        for n in range(args.runs + 1):
            bench.wait_no_listener(radio)
            gst = GstLog(world.log_dir() / f"phases-{n}.fifo")
            env = {"GST_DEBUG": GST_DEBUG, "GST_DEBUG_FILE": str(gst.path), "GST_DEBUG_NO_COLOR": "1"}
            try:
                t_click, sound, _ = player_run(snd, env, args.player or bench.PLAYER,
                                               radio if args.second_play else None)
            except world.WorldError as e:
                print(f"phases: run {n} failed: {e}", file=sys.stderr, flush=True)
                gst.thread.join(5)
                continue
            lines = gst.wall()
            (world.log_dir() / f"phases-{n}.gst.log").write_text("\n".join(ln for _, ln in lines))
            g = gst_moments(lines)
            net = net_moments(relay_events(log, t_click), rtt / 1000)
            row = {"click": t_click, "sound": sound, **g, **net}
            print(f"phases: run {n}: {(sound - t_click) * 1000:.0f} ms, {net['connections']} connection(s), "
                  f"{net['version']} {net['cipher']}", file=sys.stderr, flush=True)
            if n:
                player_rows.append(row)
                notes.add(f"player: {net['version']} {net['cipher']}, {net['connections']} connection(s), "
                          f"{net['c2s_flights']} client flights on the first")
        for n in range(args.runs):
            bench.wait_no_listener(radio)
            t0 = time.time()
            m = bare_client()
            net = net_moments(relay_events(log, t0 - 0.001), rtt / 1000)
            bare_rows.append({**m, **net})
            notes.add(f"bare client: {m['version']} {m['cipher']}, {net['c2s_flights']} client flights")
            time.sleep(0.3)

    def col(rows, a, b):
        vals = [(r[b] - r[a]) if r.get(a) is not None and r.get(b) is not None else None for r in rows]
        return probes.spread(vals)

    def fmt(s):
        return "-" if s is None else f"{s.median * 1000:.0f} ({s.low * 1000:.0f}-{s.high * 1000:.0f})"

    print(f"| phase, {rtt:g} ms round trip (ms, median (min-max))   | Kelvo Player | bare TLS client |")
    print("|---|---:|---:|")
    steps = [
        ("click -> Open()", ("click", "open"), None),
        ("Open() -> HTTPS source started", ("open", "source_start"), None),
        ("-> TCP connect begins (proxy lookup, name resolution)", ("source_start", "tcp_open"),
         ("start", "resolved")),
        ("TCP connect (modelled: one round trip)", ("tcp_open", "tcp_done"), ("resolved", "tcp_done")),
        ("(TCP connect begins -> ClientHello written by the client, hidden in the above)",
         ("tcp_open", "client_hello_written"), ("tcp_open", "client_hello_written")),
        ("-> ClientHello sent", ("tcp_done", "client_hello"), ("tcp_done", "client_hello")),
        ("TLS handshake: ClientHello -> request sent", ("client_hello", "request"), ("client_hello", "request")),
        ("request -> response headers", ("request", "headers"), ("request", "headers")),
        ("headers -> first body byte", ("headers", "body"), ("headers", "body")),
        ("(first body byte: delivered by the relay -> read by the source; the table's own share uses the first)",
         ("body_delivered", "body"), None),
        ("first body byte -> type found", ("body", "typefound"), None),
        ("type found -> first decoded buffer", ("typefound", "decoded"), None),
        ("first decoded buffer -> first buffer at the sink", ("decoded", "sink_buffer"), None),
        ("first buffer at the sink -> audible", ("sink_buffer", "sound"), None),
        ("total (player: click -> audible; bare: resolve -> first body byte)", ("click", "sound"),
         ("start", "body")),
    ]
    for label, (a, b), bare in steps:
        print(f"| {label} | {fmt(col(player_rows, a, b))} | {fmt(col(bare_rows, *bare)) if bare else ''} |")
    # The server answers on its own turns (see RESULTS.md), which spreads request -> first
    # body byte by up to a turn for reasons of its own; the player's share without them:
    # what it takes up to its request beyond what the bare client takes, plus first body
    # byte -> audible.
    before = [(r["request"] - r["click"]) for r in player_rows]
    after = [(r["sound"] - r["body"]) for r in player_rows if r.get("body")]
    bare = probes.spread([m["request"] - m["start"] for m in bare_rows])
    own = probes.spread([b + a - bare.median for b, a in zip(before, after)]) if bare else None
    print(f"| the player's share without the server's turns: (click -> request) - the bare client's "
          f"(resolve -> request) + (first body byte -> audible) | {fmt(own)} | |")
    for note in sorted(notes):
        print(f"- {note}")
    print(f"\nload average (1 min) at the end: {os.getloadavg()[0]:.2f}")
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--rtts", default="0,50,150", help="round trips in ms, comma-separated")
    ap.add_argument("--phases", action="store_true", help="the player's first sound taken apart")
    ap.add_argument("--rtt", default="50", help="the round trip of --phases, ms")
    ap.add_argument("--second-play", action="store_true",
                    help="--phases of a second play in the same process (stop, then play again)")
    ap.add_argument("--player-before", type=Path, metavar="BINARY",
                    help="another build of the player measured beside this one in the table"
                         " (bench/run --before REV latency builds one)")
    ap.add_argument("--player", type=Path, metavar="BINARY", help="--phases of another build of the player")
    args = ap.parse_args()
    for p in (bench.PLAYER, bench.X_WATCH):
        if not p.exists():
            print(f"latency: {p} is missing: run bench/run, which builds it", file=sys.stderr)
            return 2
    return phases_run(args) if args.phases else table_run(args)


if __name__ == "__main__":
    sys.exit(main())
