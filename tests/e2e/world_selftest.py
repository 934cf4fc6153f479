"""Checks the test world itself, with stock clients in place of the player.

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest tests/e2e/world_selftest.py
"""

import os
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402

MP3_SYNC = (b"\xff\xfb", b"\xff\xfa", b"\xff\xf3", b"\xff\xf2")


def curl(url, *extra, max_time=2):
    """(exit code, body bytes, stderr) of a curl GET that uses the system trust store."""
    res = subprocess.run(["curl", "-sS", "--max-time", str(max_time), "-o", "-", *extra, url],
                         capture_output=True, timeout=max_time + 5)
    return res.returncode, res.stdout, res.stderr.decode(errors="replace")


def outside_root():
    """/proc/PID/root of the nearest ancestor outside our mount namespace."""
    ours = os.readlink("/proc/self/ns/mnt")
    pid = os.getpid()
    while pid > 1:
        with open(f"/proc/{pid}/status") as f:
            pid = int(next(line for line in f if line.startswith("PPid:")).split()[1])
        if pid > 1 and os.readlink(f"/proc/{pid}/ns/mnt") != ours:
            return Path(f"/proc/{pid}/root")
    raise unittest.SkipTest("no ancestor outside the namespace to compare with")


class NamespaceTest(unittest.TestCase):
    def test_hosts_and_trust_are_private_to_this_world(self):
        host = outside_root()
        self.assertNotIn("radiokelvo", (host / "etc/hosts").read_text())
        self.assertIn("stream.radiokelvo.it", Path("/etc/hosts").read_text())
        ca = (world.pki_dir() / "ca.pem").read_text().strip()
        bundle = "etc/ssl/certs/ca-certificates.crt"
        self.assertIn(ca, (Path("/") / bundle).read_text())
        self.assertNotIn(ca, (host / bundle).read_text())
        self.assertNotEqual(os.readlink("/proc/self/ns/net"),
                            os.readlink(f"{host.parent}/ns/net"))

    def test_names_resolve_with_addrconfig(self):
        import socket
        for host, addr in [("stream.radiokelvo.it", world.STREAM_ADDR),
                           ("www.radiokelvo.it", world.PAGES_ADDR),
                           ("www.facebook.com", world.PAGES_ADDR)]:
            with self.subTest(host=host):
                infos = socket.getaddrinfo(host, 443, type=socket.SOCK_STREAM,
                                           flags=socket.AI_ADDRCONFIG)
                self.assertEqual({i[4][0] for i in infos}, {addr})


class StreamServerTest(unittest.TestCase):
    def test_good_ca_serves_mp3_and_rogue_ca_is_refused(self):
        for ca, trusted in [("good", True), ("rogue", False)]:
            with self.subTest(ca=ca), world.stream_server(ca=ca) as srv:
                # GnuTLS through glib-networking, as the player's GStreamer uses it.
                soup = world.run(["gst-launch-1.0", "-q", "souphttpsrc", f"location={srv.url}",
                                  "num-buffers=5", "!", "fakesink"], check=False)
                self.assertEqual(soup.returncode == 0, trusted, soup.stdout + soup.stderr)
                # OpenSSL, through curl.
                rc, body, err = curl(srv.url, max_time=1)
                if trusted:
                    # A live stream never ends: curl stops on its time limit (28).
                    self.assertEqual(rc, 28, err)
                    self.assertGreater(len(body), 8000)
                    self.assertTrue(any(s in body for s in MP3_SYNC), "no MP3 frame sync")
                else:
                    self.assertEqual(rc, 60, err)  # peer certificate cannot be authenticated
                    self.assertEqual(body, b"")

    def test_restart_on_the_same_port_and_kill(self):
        with world.stream_server() as srv:
            srv.restart()
            self.assertEqual(curl(srv.url, max_time=1)[0], 28)
            srv.kill()
            rc, _, err = curl(srv.url, max_time=1)
            self.assertEqual(rc, 7, err)  # connection refused
            srv.start()
            self.assertEqual(curl(srv.url, max_time=1)[0], 28)


class SoundTest(unittest.TestCase):
    def test_stock_player_plays_the_stream_as_a_440_hz_tone(self):
        with world.pulse() as snd, world.stream_server(level=0.25) as srv, \
                world.recorder(snd) as rec:
            quiet_until = time.time() + 0.3
            time.sleep(0.3)
            t0 = time.time()
            play = world.Proc("gst-playbin", ["gst-launch-1.0", "-q", "playbin", f"uri={srv.url}"])
            try:
                world.wait_until(lambda: srv.listeners() == 1, 5, "the listener")
                # How soon a stock player sounds depends on the machine (and on
                # the plugins it loads): waited for, not timed.
                start = rec.wait_audible(t0, 10, "the tone")
                window = (start + 0.3, start + 1.3)
                rec.wait_recorded(window[1])
            finally:
                play.stop()
            audio = rec.audio()
        self.assertTrue(audio.is_silent(audio.start_time, quiet_until))
        self.assertTrue(audio.is_tone(440, *window), audio.dominant_frequency(*window))
        self.assertFalse(audio.is_tone(880, *window))
        self.assertAlmostEqual(audio.rms_dbfs(*window), srv.decoded_rms_dbfs, delta=0.3)


class PageServerTest(unittest.TestCase):
    def test_every_page_is_served_and_logged(self):
        with world.page_server() as pages:
            for key, page in world.PAGES.items():
                with self.subTest(page=key):
                    rc, body, err = curl(page.url)
                    self.assertEqual(rc, 0, err)
                    self.assertIn(f"kelvo-test-page:{key}".encode(), body)
                    r, g, b = page.colour
                    self.assertIn(f"#{r:02x}{g:02x}{b:02x}".encode(), body)
            rc, _, _ = curl("http://www.radiokelvo.it/nothing-here.html", "--fail")
            self.assertEqual(rc, 22)
            log = [(r.scheme, r.host, r.path, r.status) for r in pages.requests()]
        expected = [(p.scheme, p.host, p.path, 200) for p in world.PAGES.values()]
        self.assertEqual(log, expected + [("http", "www.radiokelvo.it", "/nothing-here.html", 404)])

    def test_rogue_certificate_is_refused_per_host(self):
        with world.page_server(ca={"www.facebook.com": "rogue"}):
            self.assertEqual(curl("https://www.facebook.com/ZAZEZIVORAVARADARUZERU/")[0], 60)
            self.assertEqual(curl("https://www.radiokelvo.it/podcast.html")[0], 0)


class DesktopTest(unittest.TestCase):
    def test_client_window_is_framed_and_closable(self):
        with world.desktop() as d:
            self.assertEqual(os.environ["DISPLAY"], d.name)
            app = world.Proc("xmessage", ["xmessage", "-title", "World Check", "-bg", "#ff0000",
                                          "-geometry", "200x100", "hello"])
            try:
                wid = world.find_window("^World Check$", timeout=5)
                client = world.client_geometry(wid)
                left, right, top, bottom = world.frame_extents(wid)
                self.assertGreater(top, left)  # the title bar
                outer = world.outer_rect(wid)
                self.assertEqual((outer.width, outer.height),
                                 (client.width + left + right, client.height + top + bottom))
                self.assertIn(wid, world.mapped_windows())
                shot = world.screenshot("selftest")
                self.assertTrue(shot.path.exists())
                self.assertEqual((shot.width, shot.height), (1280, 1024))
                self.assertTrue(world.close_to(shot.pixel(client.x + 2, client.y + 2), (255, 0, 0)))
                world.close_window(wid)
                app.wait(5)
                self.assertEqual(world.mapped_windows(), [])
            finally:
                app.stop()

    def test_other_resolution(self):
        with world.xserver(800, 600, dpi=144) as d:
            out = world.run(["xdpyinfo"]).stdout
            self.assertIn("800x600 pixels", out)
            self.assertIn("144x144 dots per inch", out)
            self.assertIn("Xft.dpi:\t144", world.run(["xprop", "-root", "RESOURCE_MANAGER"]).stdout
                          .encode().decode("unicode_escape"))
            self.assertEqual(d.dpi, 144)


class AudioAnalysisTest(unittest.TestCase):
    """The measures on a synthetic recording whose contents are known exactly."""

    RATE = 48000

    def make(self, pieces):
        import array
        import math
        samples = array.array("d")
        for seconds, freq, amp in pieces:
            n = round(seconds * self.RATE)
            samples.extend(amp * math.sin(2 * math.pi * freq * i / self.RATE) for i in range(n))
        return world.Audio(samples, self.RATE, start_time=1000.0)

    def test_measures(self):
        a = self.make([(0.5, 440, 0.0), (0.5, 440, 0.5), (0.5, 1000, 0.1)])
        self.assertTrue(a.is_silent(1000.0, 1000.5))
        self.assertAlmostEqual(a.first_audible(1000.0), 1000.5, delta=0.011)
        self.assertAlmostEqual(a.first_audible(1000.6), 1000.6, delta=0.011)
        self.assertAlmostEqual(a.rms_dbfs(1000.5, 1001.0), -9.03, delta=0.05)
        self.assertAlmostEqual(a.tone_rms_dbfs(440, 1000.5, 1001.0), -9.03, delta=0.1)
        self.assertTrue(a.is_tone(440, 1000.5, 1001.0))
        self.assertFalse(a.is_tone(440, 1001.0, 1001.5))
        self.assertAlmostEqual(a.dominant_frequency(1001.0, 1001.5), 1000, delta=1)
        self.assertIsNone(self.make([(0.5, 440, 0.001)]).first_audible())


if __name__ == "__main__":
    unittest.main()
