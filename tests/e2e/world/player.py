"""The player binary, run unchanged."""

from __future__ import annotations


import contextlib
import os
from pathlib import Path
from typing import Iterator, Optional


from .base import Proc, REPO, WorldError, world_dir

def player_binary() -> Path:
    return Path(os.environ.get("KELVO_PLAYER", REPO / "build" / "kelvo-player"))


class Player(Proc):
    """The production binary, run unchanged with the world's environment."""

    def __init__(self, *args: str, env: Optional[dict] = None, binary: Optional[Path] = None):
        exe = Path(binary or player_binary())
        if not exe.exists():
            raise WorldError(f"no player binary at {exe} (set KELVO_PLAYER)")
        e = dict(os.environ)
        # No GDK_BACKEND here: the player picks X11 by itself, even in a
        # session that advertises Wayland.
        e["XDG_SESSION_TYPE"] = "wayland"
        e.update(env or {})
        super().__init__("player", [str(exe), *args], env=e, cwd=world_dir(), split_output=True)

    def stdout(self) -> str:
        return self.output()

    def stderr(self) -> str:
        return self.errors()


@contextlib.contextmanager
def player(*args: str, env: Optional[dict] = None) -> Iterator[Player]:
    """Starts the player; whatever state it is in at the end, it is stopped."""
    p = Player(*args, env=env)
    try:
        yield p
    finally:
        p.stop()
