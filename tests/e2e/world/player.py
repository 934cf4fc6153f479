"""The player binary, run unchanged."""

from __future__ import annotations


import contextlib
import os
import re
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

    def mapped_files(self) -> "set[Path]":
        """The files mapped into the player's own process (libraries, modules)."""
        files = set()
        for line in Path(f"/proc/{self.pid}/maps").read_text().splitlines():
            fields = line.split(maxsplit=5)   # address perms offset dev inode path
            if len(fields) == 6 and fields[5].startswith("/"):
                files.add(Path(fields[5]))
        return files

    def webkit_libraries(self) -> "set[str]":
        """Names of the WebKitGTK libraries mapped into the player, without versions."""
        return {re.sub(r"\.so\..*", ".so", f.name) for f in self.mapped_files()
                if re.match(r"lib(webkit2gtk|javascriptcoregtk)-", f.name)}


@contextlib.contextmanager
def player(*args: str, env: Optional[dict] = None, binary: Optional[Path] = None) -> Iterator[Player]:
    """Starts the player; whatever state it is in at the end, it is stopped."""
    p = Player(*args, env=env, binary=binary)
    try:
        yield p
    finally:
        p.stop()
