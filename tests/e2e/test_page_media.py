"""The pages' own media: the music videos page holding a video, H.264/AAC in MP4
or VP9/Opus in WebM. A click on the video in the pane starts it: its picture
shows in the pane and its sound reaches the sink, alone, then together with the
live stream, and alone again once the stream is stopped.

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest -v tests/e2e/test_page_media.py

The clips are made at set-up with GStreamer's encoders (x264enc from
gstreamer1.0-plugins-ugly, the others from base, good and bad): a picture
switching between two solid colours every second, and a 1000 Hz tone. Each format plays
with every GStreamer plugin of the machine, and again with only those of the
packages the player depends on: the player is installed without WebKit's
recommends (libav's decoders, the GL plugin), so the pages' video and audio
must play without them.

One X screen, PulseAudio and Icecast serve the whole file; each row gets a
fresh player and page server, and the sink is recorded from before the player
starts.
"""

import contextlib
import dataclasses
import itertools
import math
import os
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import PAGE_OF, PAGE_TIMEOUT, SCREEN, VOLUME_50_DB, PlayerCase, grid, pane_rect  # noqa: E402

BUTTON = "Image8"                     # the music videos
PAGE = world.PAGES[PAGE_OF[BUTTON][0]]
PANE_WIDTH = PAGE_OF[BUTTON][1]
PLAY = STOP = "Image9"

# The clip: its picture switches between the two colours every second, so a
# picture that stands still is seen; its sound is a sine at TONE_HZ. The page
# loops it, but a case is over long before its end: WebKit stalls a looping
# MP4 after its first or second pass (WebM loops on), which is no fault of the
# player's.
SECONDS = 30
COLOURS = ((0xE0, 0x80, 0x20), (0x20, 0x80, 0xE0))
VIDEO_SIZE = (320, 240)
FPS = 25
TONE_HZ = 1000
TONE_PEAK = 0.5
TONE_DBFS = world.dbfs(TONE_PEAK / math.sqrt(2))
# Decoders and video sinks turn YUV back into RGB each by its own matrix; the
# two colours are far apart, so a loose match still tells them apart.
COLOUR_TOLERANCE = 24
# The video fills the middle of the viewport, the page's colour around it.
VIDEO_BOX = (0.2, 0.2, 0.6, 0.6)     # left, top, width, height: fractions of the viewport

RADIO_HZ = 440
# Two tones mixed on the sink are measured less closely than one.
LEVEL_TOLERANCE_DB = 2.0
# Whatever is on the sink besides the wanted tones stays this far below them.
REST_BELOW_DB = 20

# From the click on the video to its sound: the web process sets up GStreamer
# for the first time, loads the clip and fills the sink.
MEDIA_TIMEOUT = 30
SOUND_TIMEOUT = 10     # the stream joining a sink that already plays
PICTURE_TIMEOUT = 15   # both colours seen, a second apart in the clip

REPORT_PATH = "/kelvo-report"


@dataclasses.dataclass(frozen=True)
class Format:
    name: str
    ext: str
    mime: str              # what the page asks canPlayType
    video: "list[str]"     # I420 in, up to the muxer: gst-launch syntax
    audio: "list[str]"     # stereo 48 kHz in, up to the muxer
    mux: "list[str]"

    @property
    def path(self):
        return f"/media/clip.{self.ext}"

    def make(self, target):
        """Encodes the clip into target; returns its bytes."""
        w, h = VIDEO_SIZE
        argv = ["gst-launch-1.0", "-q",
                "concat", "name=v", "!", "videoconvert", "!", "video/x-raw,format=I420", "!",
                *self.video, "!", "m.",
                "audiotestsrc", f"num-buffers={SECONDS * 10}", "samplesperbuffer=4800", "wave=sine",
                f"freq={TONE_HZ}", f"volume={TONE_PEAK}", "!", "audio/x-raw,rate=48000,channels=2", "!",
                "audioconvert", "!", *self.audio, "!", "m.",
                *self.mux, "name=m", "!", "filesink", f"location={target}"]
        for second in range(SECONDS):
            r, g, b = COLOURS[second % 2]
            argv += ["videotestsrc", f"num-buffers={FPS}", "pattern=solid-color",
                     f"foreground-color=0xff{r:02x}{g:02x}{b:02x}", "!",
                     f"video/x-raw,width={w},height={h},framerate={FPS}/1", "!", "v."]
        world.run(argv, timeout=180)
        return target.read_bytes()


FORMATS = [
    # High profile as music videos are; no B-frames, whose timestamps mp4mux
    # writes so that the first second of picture comes late.
    Format("H.264/AAC in MP4", "mp4", 'video/mp4; codecs="avc1.64000d, mp4a.40.2"',
           ["x264enc", "speed-preset=veryfast", "bframes=0", f"key-int-max={FPS}", "!",
            "video/x-h264,profile=high", "!", "h264parse"],
           ["voaacenc"], ["mp4mux", "faststart=true"]),
    Format("VP9/Opus in WebM", "webm", 'video/webm; codecs="vp9, opus"',
           ["vp9enc", "deadline=1", "cpu-used=8", f"keyframe-max-dist={FPS}"],
           ["opusenc"], ["webmmux"]),
]

# (what the player's GStreamer sees, the packages whose plugins it has; None: all)
PLUGIN_SETS = [
    ("every plugin", None),
    # H.264 then by openh264dec and AAC by faad (both in bad), the picture
    # through WebKit's sink without GL.
    ("the player's packages only",
     ("libgstreamer1.0-0", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
      "gstreamer1.0-plugins-bad")),
]


def page_html(fmt):
    """The music videos page with the clip, started by a click on it. What the page sees
    (whether it can play the type, the play, an error) it reports to the server."""
    left, top, width, height = (f"{f * 100:g}%" for f in VIDEO_BOX)
    r, g, b = PAGE.colour
    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>airplay</title>
<style>html,body{{margin:0;padding:0;width:100%;height:100%;overflow:hidden;background:rgb({r},{g},{b})}}
video{{position:absolute;left:{left};top:{top};width:{width};height:{height};object-fit:fill;
background:rgb({r},{g},{b})}}</style>
</head><body>
<video src="{fmt.path}" loop playsinline preload="none"></video>
<script>
function report(what, value) {{
  fetch("{REPORT_PATH}?" + new URLSearchParams({{[what]: value}}).toString());
}}
const video = document.querySelector("video");
report("canplay", video.canPlayType('{fmt.mime}') || "no");
video.addEventListener("click", () => {{
  video.play().then(() => report("play", "ok"), (e) => report("play", e.name));
}});
video.addEventListener("error", () => report("error", video.error ? video.error.code : "?"));
</script>
</body></html>
"""


def plugin_env(packages):
    """The environment that shows GStreamer only the plugins of packages, with a registry
    of its own; {} for every plugin."""
    if packages is None:
        return {}
    d = world.world_dir() / "plugins" / "+".join(p.removeprefix("gstreamer1.0-") for p in packages)
    if not d.exists():
        d.mkdir(parents=True)
        for package in packages:
            files = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True,
                                   check=True).stdout.splitlines()
            for f in files:
                if "/gstreamer-1.0/" in f and f.endswith(".so"):
                    (d / Path(f).name).symlink_to(f)
    env = {"GST_PLUGIN_SYSTEM_PATH_1_0": str(d), "GST_REGISTRY_1_0": str(d / "registry.bin")}
    # The registry is scanned here, not in the player's start.
    world.run(["gst-inspect-1.0", "playbin"], timeout=120, env=dict(os.environ, **env))
    return env


def tone_levels(audio, t0, t1, freqs):
    """Each frequency's RMS level in [t0, t1], and the level of everything else."""
    total = 10 ** (audio.rms_dbfs(t0, t1) / 10)
    levels = {f: audio.tone_rms_dbfs(f, t0, t1) for f in freqs}
    rest = total - sum(10 ** (db / 10) for db in levels.values())
    return levels, world.dbfs(math.sqrt(max(rest, 0.0)))


def colour_misses(img, points, colour):
    return [(p, img.pixel(*p)) for p in points if not world.close_to(img.pixel(*p), colour, COLOUR_TOLERANCE)]


# --------------------------------------------------------------------------
# the world shared by the whole file


def setUpModule():
    stack = contextlib.ExitStack()
    unittest.addModuleCleanup(stack.close)
    global SND, RADIO, CLIPS
    media = world.world_dir() / "media"
    media.mkdir(exist_ok=True)
    CLIPS = {fmt.ext: fmt.make(media / f"clip.{fmt.ext}") for fmt in FORMATS}
    stack.enter_context(world.desktop(*SCREEN, dpi=96))
    SND = stack.enter_context(world.pulse())
    RADIO = stack.enter_context(world.stream_server())


@world.needs_page_sandbox
class PageMediaTest(PlayerCase):
    player_env: dict = {}   # the row's plugin_env

    def setUp(self):
        world.wait_until(lambda: RADIO.listeners() == 0, 10, "the last case's listener to go")
        self.rec = world.Recorder(SND)
        self.addCleanup(self.rec.stop)
        self.rec.wait_started()
        self.pages = None
        self.addCleanup(lambda: self.pages and self.pages.stop())
        super().setUp()

    def start_player(self):
        """A new player, with the row's GStreamer plugins."""
        self.stop_player()
        self.app = world.Player(env=self.player_env)
        self.last_click = None
        self.wid = world.find_window("^Kelvo Player$", timeout=20)
        world.park_pointer()
        self.wait_settled()

    def serve(self, fmt):
        """A page server with the format's page and clip in place of the music videos page."""
        if self.pages:
            self.pages.stop()
        self.pages = world.PageServer(files={(PAGE.host, PAGE.path): page_html(fmt),
                                             (PAGE.host, fmt.path): CLIPS[fmt.ext]})
        self.pages.start()

    def reports(self, since):
        """What the page told the server since then, as 'what=value' strings."""
        return [r.path.partition("?")[2] for r in self.pages.requests()
                if r.time >= since and r.host == PAGE.host and r.path.startswith(REPORT_PATH + "?")]

    # -- looking

    @staticmethod
    def video_rect():
        pane = pane_rect(PANE_WIDTH)
        left, top, width, height = VIDEO_BOX
        return world.Rect(round(pane.x + pane.width * left), round(pane.y + pane.height * top),
                          round(pane.width * width), round(pane.height * height))

    def margin_points(self):
        """Points of the page around the video, halfway between it and the pane's edges."""
        pane, v = pane_rect(PANE_WIDTH), self.video_rect()
        xs = ((pane.x + v.x) // 2, v.centre()[0], (v.right + pane.right) // 2)
        ys = ((pane.y + v.y) // 2, v.centre()[1], (v.bottom + pane.bottom) // 2)
        return [(x, y) for x in xs for y in ys if (x, y) != v.centre()]

    def video_shows(self, img):
        """The index in COLOURS of the colour filling the video's place in img, else None."""
        points = grid(self.video_rect(), n=5, inset=8)
        return next((i for i, c in enumerate(COLOURS) if not colour_misses(img, points, c)), None)

    def wait_shot_of_pane(self, name, accept, timeout, step):
        """Client shots until accept(shot); the last one, checked to reach over the pane."""
        img = self.wait_shot(name, accept, timeout, covering=pane_rect(PANE_WIDTH), interval=0.3)
        self.assert_running(step)
        return img

    # -- the sound

    def wait_tone(self, freq, after, timeout, what):
        """Wall-clock time by which the tone at freq is clearly on the sink, after `after`."""
        def found():
            end = self.rec.recorded_until() - 0.1
            if end - 0.5 < after:
                return None
            return end if self.rec.since(end - 0.5).tone_rms_dbfs(freq, end - 0.5, end) > -45 else None
        return world.wait_until(found, timeout, what, interval=0.2)

    def assert_tones(self, t0, expected, step):
        """The sink in [t0, t0 + 1 s] carries the expected tones {Hz: dBFS} and nothing else."""
        t1 = t0 + 1.0
        self.rec.wait_recorded(t1)
        levels, rest = tone_levels(self.rec.since(t0), t0, t1, [TONE_HZ, RADIO_HZ])
        heard = f"heard {', '.join(f'{f} Hz at {db:.1f}' for f, db in levels.items())}, the rest at {rest:.1f} dBFS"
        for freq, db in levels.items():
            if freq in expected:
                self.assertAlmostEqual(db, expected[freq], delta=LEVEL_TOLERANCE_DB,
                                       msg=f"{step}: {freq} Hz wanted at {expected[freq]:.1f} dBFS; {heard}")
            else:
                self.assertLess(db, -60, f"{step}: {freq} Hz on the sink; {heard}")
        wanted = world.dbfs(math.sqrt(sum(10 ** (db / 10) for db in expected.values())))
        self.assertLess(rest, wanted - REST_BELOW_DB, f"{step}: more than the tones on the sink; {heard}")

    # -- the case

    def test_video_plays_in_the_pane_alone_and_with_the_stream(self):
        radio_db = RADIO.decoded_rms_dbfs + VOLUME_50_DB
        rows = list(itertools.product(PLUGIN_SETS, FORMATS))
        for i, ((plugins, packages), fmt) in enumerate(rows):
            with self.subTest(plugins=plugins, format=fmt.name):
                env = plugin_env(packages)
                if i or env:   # setUp's player has every plugin
                    self.player_env = env
                    self.start_player()
                self.serve(fmt)
                name = f"{fmt.ext}-{i}"

                t_open = self.click(BUTTON)
                img = self.wait_shot_of_pane(
                    f"{name}-page", lambda im: not self.pane_off_colour(im, PAGE.colour, PANE_WIDTH),
                    PAGE_TIMEOUT, "the page")
                self.assertEqual(self.pane_off_colour(img, PAGE.colour, PANE_WIDTH), [],
                                 f"the page before the click ({img.path})")
                self.assertIn("canplay=probably", self.reports(t_open), f"the page asked for {fmt.mime}")

                # A click on the video starts picture and sound.
                t_click = time.time()
                world.click_px(self.wid, *self.video_rect().centre())
                world.park_pointer()
                try:
                    start = self.rec.wait_audible(t_click, MEDIA_TIMEOUT, "the clip's sound")
                except world.WorldError as e:
                    self.assert_running("the click on the video")
                    self.fail(f"{e}; the page reported {self.reports(t_open)}")
                self.assertIn("play=ok", self.reports(t_click))
                self.assert_tones(start + 0.5, {TONE_HZ: TONE_DBFS}, "the clip alone")

                seen = set()

                def both_colours_seen(im):
                    seen.add(self.video_shows(im))
                    return set(range(len(COLOURS))) <= seen
                img = self.wait_shot_of_pane(f"{name}-video", both_colours_seen, PICTURE_TIMEOUT, "the video")
                self.assertLessEqual(set(range(len(COLOURS))), seen,
                                     f"the video's place showed {seen} (indices in COLOURS; None: "
                                     f"neither) ({img.path})")
                self.assertEqual(colour_misses(img, self.margin_points(), PAGE.colour), [],
                                 f"the page around the video ({img.path})")

                # The stream joins the clip on the sink, and leaves it playing.
                t_play = self.click(PLAY)
                world.wait_until(lambda: RADIO.listeners() == 1, 10, "the player to connect")
                joined = self.wait_tone(RADIO_HZ, t_play, SOUND_TIMEOUT, "the stream's tone")
                self.assert_tones(joined + 0.5, {TONE_HZ: TONE_DBFS, RADIO_HZ: radio_db}, "clip and stream")

                t_stop = self.click(STOP)
                world.wait_until(lambda: RADIO.listeners() == 0, 10, "the player to leave the stream")
                self.assert_tones(t_stop + 1.0, {TONE_HZ: TONE_DBFS}, "the clip after the stream stopped")
                self.assert_running(f"{plugins}, {fmt.name}")


if __name__ == "__main__":
    unittest.main()
