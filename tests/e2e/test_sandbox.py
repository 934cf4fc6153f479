"""The pages' web processes in bubblewrap's sandbox: each apart from the player's
files, one site to a process; and where the sandbox cannot start, a message in
the pane in place of any page, with the stream playing on.

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest -v tests/e2e/test_sandbox.py

One X screen, PulseAudio and Icecast serve the whole file; each class runs its
own page server, and each case starts its own player. A watcher looks at the
player's processes every 50 ms for as long as a case runs.
"""

import contextlib
import os
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import PAGE_OF, PAGE_TIMEOUT, POWER, SCREEN, PageServerCase, pane_rect  # noqa: E402

WEB_PROCESS = "WebKitWebProces"   # the kernel keeps 15 characters of the name
BUBBLEWRAP = Path("/usr/bin/bwrap")   # where WebKit runs it from
SOCIAL = world.PAGES["facebook"]
PODCASTS = world.PAGES["podcast"]     # on the station's own site


def setUpModule():
    stack = contextlib.ExitStack()
    unittest.addModuleCleanup(stack.close)
    global SND, RADIO
    stack.enter_context(world.desktop(*SCREEN, dpi=96))
    SND = stack.enter_context(world.pulse())
    RADIO = stack.enter_context(world.stream_server())


def processes() -> "dict[int, tuple[int, str]]":
    """Every process: pid -> (parent pid, name)."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        found[int(entry.name)] = (int(stat[stat.rindex(")") + 2:].split()[1]), name)
    return found


def web_processes(player_pid: int) -> "list[int]":
    """The player's web processes, however deep under it (bubblewrap starts them)."""
    table = processes()

    def under_player(pid):
        while pid > 1 and pid in table:
            pid = table[pid][0]
            if pid == player_pid:
                return True
        return False
    return [pid for pid, (_, name) in table.items() if name == WEB_PROCESS and under_player(pid)]


def mount_namespace(pid: int) -> "str | None":
    with contextlib.suppress(OSError):
        return os.readlink(f"/proc/{pid}/ns/mnt")
    return None


def cpu_seconds(pid: int) -> float:
    with contextlib.suppress(OSError):
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return 0.0


class WebProcessWatch:
    """Every web process of the player seen while it runs, with its mount namespace
    when first seen."""

    def __init__(self, player_pid: int):
        self.player_pid = player_pid
        self.seen: "dict[int, str | None]" = {}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            for pid in web_processes(self.player_pid):
                if pid not in self.seen:
                    self.seen[pid] = mount_namespace(pid)
            self.stopping.wait(0.05)

    def stop(self):
        self.stopping.set()
        self.thread.join()


class SandboxCase(PageServerCase):
    def start_player(self):
        super().start_player()
        self.player_mnt = mount_namespace(self.app.pid)
        self.watch = WebProcessWatch(self.app.pid)
        self.addCleanup(self.watch.stop)


# --------------------------------------------------------------------------
# confined, one site to a process


def busy_page(colour) -> str:
    """A page that keeps its web process busy for a while, then shows its colour:
    the process that worked is the one that runs it."""
    r, g, b = colour
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>busy</title>"
            "<style>html,body{margin:0;padding:0;width:100%;height:100%;overflow:hidden;background:#fff}"
            "</style></head><body><script>"
            "const end = Date.now() + 800; while (Date.now() < end) {}"
            f"document.body.style.background = 'rgb({r},{g},{b})';"
            "</script></body></html>\n")


@world.needs_page_sandbox
class ConfinedPagesTest(SandboxCase):
    page_server_args = {"files": {(SOCIAL.host, SOCIAL.path): busy_page(SOCIAL.colour),
                                  (PODCASTS.host, PODCASTS.path): busy_page(PODCASTS.colour)}}

    def open_page(self, button, page) -> int:
        """Clicks a page button until the pane shows it; returns the web process that ran it."""
        before = {pid: cpu_seconds(pid) for pid in web_processes(self.app.pid)}
        self.click(button)
        pane_width = PAGE_OF[button][1]
        img = self.wait_pane_shows(page.colour, pane_width, f"sandbox-{button}", PAGE_TIMEOUT)
        self.assertEqual(self.pane_off_colour(img, page.colour, pane_width), [],
                         f"{button}: the page is not shown ({img.path})")
        work = {pid: cpu_seconds(pid) - before.get(pid, 0.0) for pid in web_processes(self.app.pid)}
        self.assertTrue(work, f"{button}: no web process under the player")
        busiest = max(work, key=work.get)
        self.assertGreater(work[busiest], 0.3, f"{button}: no web process ran the page: {work}")
        return busiest

    def test_each_site_runs_in_a_process_of_its_own_away_from_the_home(self):
        planted = Path(os.environ["HOME"]) / "kelvo-planted.txt"
        planted.write_text("the listener's own\n")
        self.addCleanup(planted.unlink)

        station = self.open_page("Image6", PODCASTS)
        social = self.open_page("Image1", SOCIAL)
        self.assertNotEqual(station, social, "the station's site and the social page share a web process")

        self.watch.stop()
        self.assertIn(station, self.watch.seen)
        self.assertIn(social, self.watch.seen)
        for pid, mnt in self.watch.seen.items():
            with self.subTest(pid=pid):
                self.assertIsNotNone(mnt)
                self.assertNotEqual(mnt, self.player_mnt, "a web process shares the player's mounts")
        for pid in (station, social):
            with self.subTest(pid=pid):
                self.assertTrue(Path(f"/proc/{pid}/root/usr").is_dir(), "the web process's root is not readable")
                self.assertFalse(Path(f"/proc/{pid}/root{planted}").exists(),
                                 "the listener's home is in reach of the page")
        self.assert_running("after both pages")


# --------------------------------------------------------------------------
# where the sandbox cannot start

# In place of bubblewrap, inside this world's mount namespace alone: a file that
# cannot run (WebKit aborts the whole program on it), and a bubblewrap refused
# by the system as it is where unprivileged user namespaces are forbidden.
REFUSED_BWRAP = """#!/bin/sh
echo "bwrap: setting up uid map: Permission denied" >&2
exit 1
"""
STAND_INS = [("cannot run", None), ("refused", REFUSED_BWRAP)]


class SandboxCannotStartTest(SandboxCase):
    def setUp(self):
        world.wait_until(lambda: RADIO.listeners() == 0, 10, "the last listener to go")
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        self.rec = stack.enter_context(world.recorder(SND))
        # The player starts per subtest, with bubblewrap replaced.
        self.app = None
        self.addCleanup(self.stop_player)

    @contextlib.contextmanager
    def bubblewrap_replaced(self, script):
        """Bubblewrap replaced by /dev/null, or by a script, until the block ends."""
        stand_in = Path("/dev/null")
        if script is not None:
            stand_in = world.world_dir() / "bwrap-stand-in"
            stand_in.write_text(script)
            stand_in.chmod(0o755)
        world.run(["mount", "--bind", str(stand_in), str(BUBBLEWRAP)])
        try:
            yield
        finally:
            self.stop_player()
            world.run(["umount", str(BUBBLEWRAP)])

    def test_pane_says_why_and_the_tone_plays_on_with_no_web_process(self):
        pane = pane_rect(PAGE_OF["Image1"][1])

        def says_why(img):
            return (not any(world.close_to(c, SOCIAL.colour) for c in img.colours(pane))
                    and any(max(img.pixel(x, y)) < 100 for y in range(pane.y, pane.y + 120, 2)
                            for x in range(pane.x, pane.x + 400, 2)))

        for name, script in STAND_INS:
            with self.subTest(bubblewrap=name), self.bubblewrap_replaced(script):
                self.start_player()
                t_play = self.click("Image9")
                playing = self.rec.wait_audible(t_play, 15, "the tone on the sink")

                t_page = self.click("Image1")
                img = self.wait_shot(f"no-sandbox-{name}", says_why, PAGE_TIMEOUT, covering=pane)
                self.assertTrue(says_why(img), f"the pane shows no message ({img.path})")
                self.click("Image1")   # asked again: still no engine
                time.sleep(1.0)        # nothing to wait for: no web process may come
                self.assert_running("after the pages were refused")
                self.assertEqual(world.managed_windows(), [self.wid], "a dialog was shown")
                self.assertEqual([r for r in self.pages.requests() if r.time >= t_page], [],
                                 "a page was loaded")
                self.assertIn("sandbox cannot start", self.app.stderr())

                end = time.time()
                self.rec.wait_recorded(end)
                audio = self.rec.since(playing)
                self.assertTrue(audio.is_tone(440, end - 1.5, end),
                                f"no tone after the page: {audio.dominant_frequency(end - 1.5, end):.1f} Hz")

                self.watch.stop()
                self.assertEqual(self.watch.seen, {}, "a web process started")
                world.click_centre(self.wid, *POWER)
                self.assertEqual(self.app.wait(5), 0, self.app.tail())


if __name__ == "__main__":
    unittest.main()
