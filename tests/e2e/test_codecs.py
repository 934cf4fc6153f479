"""Every format a station may send is heard: MP3, AAC in ADTS under either of its
content types, Ogg Vorbis, Opus and FLAC, a server that answers like SHOUTcast,
redirects to another path and to another host, and HLS.

    tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest -v tests/e2e/test_codecs.py

One X screen and PulseAudio serve every case. Each case starts Icecast fed a
sine of its own frequency in its format, or the front in Icecast's place on the
stream's port (world.StreamFront) where Icecast cannot answer that way; then a
player of its own plays and stops the station's one URL.
"""

import contextlib
import dataclasses
import sys
import unittest
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import SoundCase  # noqa: E402

PLAY = STOP = "Image9"
LEVEL = 0.5
SOUND_TIMEOUT = 10      # a new stream into an idle null sink may take ~2 s to sound
CONNECT_TIMEOUT = 10

# The decoder the player's own process maps for each format: the small one,
# never libav's, which would map all of FFmpeg (installed for the pages' video).
DECODER_OF = {"mp3": "libgstmpg123.so", "aac": "libgstfaad.so", "aacp": "libgstfaad.so",
              "vorbis": "libgstvorbis.so", "opus": "libgstopus.so", "flac": "libgstflac.so"}
HEAVY_DECODER = "libgstlibav.so"

# Where the station's host sends the player on a redirect to another path.
OTHER_PATH = "/live/9894"


@dataclasses.dataclass(frozen=True)
class Case:
    key: str
    codec: str       # world.CODECS: Icecast's mount, or the HLS segments' audio
    freq: float      # of this case's tone, so no other case's stream passes for it
    front: str       # how the station's host answers: "icecast" itself, else the front
                     # (world.StreamFront) as front_routes says


CASES = [
    Case("mp3", "mp3", 440, "icecast"),
    Case("aac_as_audio_aac", "aac", 494, "icecast"),
    Case("aac_as_audio_aacp", "aacp", 523, "icecast"),
    Case("ogg_vorbis", "vorbis", 587, "icecast"),
    Case("ogg_opus", "opus", 659, "icecast"),
    Case("ogg_flac", "flac", 698, "icecast"),
    Case("icy_status_line", "mp3", 784, "icy"),
    Case("redirect_to_another_path", "mp3", 880, "redirect_path"),
    Case("redirect_to_another_host", "mp3", 988, "redirect_host"),
    Case("hls_mpeg_ts_segments", "aac", 554, "hls_ts"),
    Case("hls_packed_adts_segments", "aac", 622, "hls_aac"),
]

STREAM = (world.STREAM_HOST, world.STREAM_MOUNT)


def front_routes(case: Case, radio: Optional[world.StreamServer]):
    """The front's routes for a case, and the (host, path) the player must ask
    for, in order, to reach the audio (None for the segment of an HLS case)."""
    if case.front == "icy":
        return {STREAM: world.relay(radio, "ICY 200 OK")}, [STREAM]
    if case.front == "redirect_path":
        return ({STREAM: world.redirect(f"https://{world.STREAM_HOST}{OTHER_PATH}"),
                 (world.STREAM_HOST, OTHER_PATH): world.relay(radio)},
                [STREAM, (world.STREAM_HOST, OTHER_PATH)])
    if case.front == "redirect_host":
        return ({STREAM: world.redirect(f"https://{world.RELAY_HOST}{world.STREAM_MOUNT}"),
                 (world.RELAY_HOST, world.STREAM_MOUNT): world.relay(radio)},
                [STREAM, (world.RELAY_HOST, world.STREAM_MOUNT)])
    container = case.front.split("_", 1)[1]
    return world.hls(container, case.freq, LEVEL), [STREAM, None]


def asked_in_order(requests, hops) -> bool:
    """Whether requests hold hops in that order; None stands for any other path."""
    rest = iter(requests)
    return all(any(r == hop or (hop is None and r != STREAM) for r in rest) for hop in hops)


class CodecTest(SoundCase):
    def serve(self, case: Case, stack: contextlib.ExitStack):
        """Starts the case's servers; returns Icecast (None for HLS), the front (None
        when Icecast answers itself) and what the front must be asked for."""
        radio = None
        if not case.front.startswith("hls"):
            radio = stack.enter_context(world.stream_server(
                codec=case.codec, freq=case.freq, level=LEVEL, tls=case.front == "icecast"))
        if case.front == "icecast":
            return radio, None, []
        routes, hops = front_routes(case, radio)
        return radio, stack.enter_context(world.stream_front(routes)), hops

    def check(self, case: Case):
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        radio, front, hops = self.serve(case, stack)
        rec = stack.enter_context(world.recorder(self.snd))

        t = self.click(PLAY)
        if front:
            world.wait_until(lambda: asked_in_order(front.requests(), hops), CONNECT_TIMEOUT,
                             f"the player to ask for {hops}")
        if radio:
            world.wait_until(lambda: radio.listeners() == 1, CONNECT_TIMEOUT, "the player to connect")
        start = rec.wait_audible(t, SOUND_TIMEOUT, "the tone")
        self.assert_tone_at_volume_50(rec, case.freq, world.CODECS[case.codec].decoded_rms_dbfs(LEVEL), start)
        self.assert_running("playing")
        mapped = {f.name for f in self.app.mapped_files()}
        self.assertIn(DECODER_OF[case.codec], mapped)
        self.assertNotIn(HEAVY_DECODER, mapped)

        self.click(STOP)
        self.assert_cell_shows("play.jpg", "stop")
        if radio:
            world.wait_until(lambda: radio.listeners() == 0, 5, "the server to see the player go")
        self.assert_running("stopped")


for _case in CASES:
    setattr(CodecTest, f"test_{_case.key}", lambda self, case=_case: self.check(case))


if __name__ == "__main__":
    unittest.main()
