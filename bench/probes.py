"""What the benchmark reads off a running program: its process tree's memory and
CPU time, sound on the null sink, moments on the X screen, and the spread of a
figure over runs. Runs inside tests/e2e/in-namespace.sh with tests/e2e on the
path (it uses the test world's processes and recorder, and the fault tests'
look at a process tree)."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import statistics
import subprocess
import time
from pathlib import Path
from typing import Iterator, Optional, Sequence

import faults
import world

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# --------------------------------------------------------------------------
# process trees


def _stat_fields(pid: int) -> "list[str]":
    """/proc/<pid>/stat split after the command name (which may hold spaces)."""
    raw = Path(f"/proc/{pid}/stat").read_text()
    return raw[raw.rindex(")") + 2:].split()


def cpu_seconds(root: int) -> float:
    """User plus system time of the tree's live processes, in seconds."""
    ticks = 0
    for pid in faults.process_tree(root):
        try:
            f = _stat_fields(pid)
        except OSError:
            continue
        ticks += int(f[11]) + int(f[12])   # utime, stime
    return ticks / CLOCK_TICKS


def _kib(path: str, key: str) -> int:
    """The "key: N kB" line of a /proc file, 0 when the process is gone."""
    try:
        for line in Path(path).read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


@dataclasses.dataclass(frozen=True)
class Memory:
    rss_mib: float         # sum of the processes' resident sets (shared pages counted in each)
    pss_mib: float         # proportional set size: shared pages split among their users
    processes: "tuple[str, ...]"


def memory(root: int) -> Memory:
    pids = faults.process_tree(root)
    rss = sum(_kib(f"/proc/{p}/status", "VmRSS") for p in pids)
    pss = sum(_kib(f"/proc/{p}/smaps_rollup", "Pss") for p in pids)
    return Memory(rss / 1024, pss / 1024, tuple(sorted(faults.command_name(p) for p in pids)))


def cpu_share(root: int, seconds: float) -> float:
    """Share of one core the tree used over the next `seconds` (1.0 = one core)."""
    c0, t0 = cpu_seconds(root), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(root), time.monotonic()
    return (c1 - c0) / (t1 - t0)


# --------------------------------------------------------------------------
# sound on the null sink


def first_sound(rec: world.Recorder, after: float, timeout: float = 15) -> float:
    """Wall-clock start of the first audible 10 ms block on the sink at or after `after`."""
    return world.wait_until(lambda: rec.since(after).first_audible(after, block=0.01),
                            timeout, "sound on the sink", interval=0.05)


@contextlib.contextmanager
def keep_awake(snd: world.Pulse) -> Iterator[world.Proc]:
    """A silent playback stream, so the null sink is always running: a new stream
    into an idle null sink can otherwise wait seconds for its first period."""
    proc = world.Proc("keep-awake", [
        "pacat", "--server", snd.server, "--playback", "--raw", "--format=s16le",
        f"--rate={snd.rate}", f"--channels={snd.channels}", "--latency-msec=20",
        "--client-name=kelvo-bench-keep-awake", "/dev/zero"])
    try:
        world.wait_until(lambda: any(i.get("application.name") == "kelvo-bench-keep-awake"
                                     for i in snd.sink_inputs()), 10, "the silent stream")
        yield proc
    finally:
        proc.stop()


# --------------------------------------------------------------------------
# moments on the X screen


class XWatch:
    """bench's x-watch (see x_watch.cc), started and ready before what it times."""

    def __init__(self, binary: Path, *args: object):
        self.proc = subprocess.Popen([str(binary), *map(str, args)], stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        # Byte by byte: a buffered readline could swallow the lines after it,
        # which communicate() would then never see.
        raw = b""
        while not raw.endswith(b"\n"):
            c = os.read(self.proc.stdout.fileno(), 1)
            if not c:
                break
            raw += c
        line = raw.decode().strip()
        if line != "ready":
            self.close()
            raise world.WorldError(f"x-watch did not start: {line!r}")

    def moments(self, timeout: float = 70) -> "dict[str, tuple[float, list[str]]]":
        """Each moment it printed: {what: (epoch seconds, further fields)}."""
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.close()
            raise world.WorldError("x-watch still waiting") from None
        found = {}
        for line in out.splitlines():
            fields = line.split()
            if not fields or fields[0] == "timeout":
                raise world.WorldError(f"x-watch: {out.strip()}")
            found[fields[0]] = (float(fields[1]), fields[2:])
        return found

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()

    def __enter__(self) -> "XWatch":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def click(binary: Path, wid: int, x_px: int, y_px: int) -> float:
    """Clicks at client pixel (x, y); the moment the X server took the button's release."""
    with XWatch(binary, "click", wid, x_px, y_px) as watch:
        return watch.moments(10)["clicked"][0]


# --------------------------------------------------------------------------
# spread


@dataclasses.dataclass(frozen=True)
class Spread:
    median: float
    low: float
    high: float
    n: int


def spread(values: Sequence[float]) -> Optional[Spread]:
    v = [x for x in values if x is not None]
    if not v:
        return None
    return Spread(statistics.median(v), min(v), max(v), len(v))
