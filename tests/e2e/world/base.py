"""Paths of the world, waiting, and the processes it runs."""

from __future__ import annotations

import atexit
import contextlib
import itertools
import os
import signal
import socket
import subprocess
import time
import unittest
from pathlib import Path
from typing import Callable, Iterator, Optional, Sequence

REPO = Path(__file__).resolve().parents[3]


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
# Another HTTPS host of the station's, on an address of its own, that a
# stream may be redirected to.
RELAY_HOST = "relay.radiokelvo.it"
RELAY_ADDR = os.environ.get("KELVO_RELAY_ADDR", "127.0.0.3")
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


@contextlib.contextmanager
def environ_restored(*names: str) -> Iterator[None]:
    """Puts the environment variables names back as they were when the block ends."""
    old = {name: os.environ.get(name) for name in names}
    try:
        yield
    finally:
        for name, value in old.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@atexit.register
def _stop_all() -> None:
    for p in list(_live):
        p.stop(1)


def _require_alive(proc: Proc, what: str) -> None:
    if not proc.running():
        raise WorldError(f"{what} exited with {proc.returncode()}:\n{proc.tail()}")


# What the player runs once before its first page: bubblewrap as each web
# process gets it. Where that fails (a chroot, where the kernel refuses new
# user namespaces to anyone; a system that forbids them), the player shows no
# page at all, by design, and tests that need a page cannot run.
_SANDBOX_PROBE = ["/usr/bin/bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                  "--proc", "/proc", "--dev", "/dev", "true"]
_sandbox_refusal: "list[str | None]" = []


def page_sandbox_refusal() -> "str | None":
    """Why this machine cannot run the pages' sandbox, or None where it can."""
    if not _sandbox_refusal:
        try:
            done = subprocess.run(_SANDBOX_PROBE, capture_output=True, text=True, timeout=30)
            why = None if done.returncode == 0 else (done.stderr.strip().splitlines() or ["bwrap failed"])[0]
        except (OSError, subprocess.TimeoutExpired) as error:
            why = str(error)
        _sandbox_refusal.append(why)
    return _sandbox_refusal[0]


def needs_page_sandbox(test):
    """Skips a test or test class that shows a page where this machine cannot confine one."""
    why = page_sandbox_refusal()
    return unittest.skipIf(why is not None, f"this machine cannot run the pages' sandbox: {why}")(test)
