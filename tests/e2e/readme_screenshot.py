"""Makes the README's picture of the player with the podcast page open.

    tests/e2e/in-namespace.sh /usr/bin/python3 tests/e2e/readme_screenshot.py assets/screenshot.png
"""

import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import world  # noqa: E402
from form import BUTTONS, PAGE_OF, covers, pane_rect, px, wait_shot  # noqa: E402

PODCAST_PAGE = """<!doctype html><html lang="it"><head><meta charset="utf-8"><title>Ombrivo</title>
<style>
body { font-family: DejaVu Sans, sans-serif; margin: 0; background: #fdf8ec; color: #222; }
header { background: #d9a521; color: #fff; padding: 18px 24px; font-size: 26px; font-weight: bold; }
li { list-style: none; margin: 10px 0; padding: 12px 16px; background: #fff; border: 1px solid #e4d5a8;
     border-radius: 8px; font-size: 17px; }
li b { display: block; font-size: 19px; margin-bottom: 4px; }
</style></head><body>
<header>Ombrivo &middot; le puntate</header>
<ul>
<li><b>Puntata 42 &ndash; Notturno</b>Musica per le ore piccole</li>
<li><b>Puntata 41 &ndash; Lungo la costa</b>Canzoni di mare e di viaggio</li>
<li><b>Puntata 40 &ndash; Vinili ritrovati</b>Dalla soffitta della redazione</li>
<li><b>Puntata 39 &ndash; Ospiti in studio</b>Dal vivo negli studi di Radio Kelvo</li>
</ul></body></html>"""


HEADER = (0xD9, 0xA5, 0x21)


def main(out: Path) -> None:
    with world.desktop(1280, 1024, dpi=96), world.pulse(), \
            world.page_server(files={("www.radiokelvo.it", "/podcast.html"): PODCAST_PAGE}), \
            world.player():
        wid = world.find_window("^Kelvo Player$", timeout=20)
        world.park_pointer()
        world.click_centre(wid, *BUTTONS["Image6"])   # podcasts
        wide = px(PAGE_OF["Image6"][2])
        world.wait_until(lambda: abs(world.outer_rect(wid).width - wide) <= 1, 10, "the wide window")
        world.park_pointer()
        # The page's first paint: its header's colour at the pane's top left.
        pane = pane_rect(PAGE_OF["Image6"][1])
        def painted(img):
            return world.close_to(img.pixel(pane.x + 4, pane.y + 4), HEADER)
        img = wait_shot(wid, "readme-page", painted, 20, covering=pane)
        if not (img and covers(img, pane) and painted(img)):
            raise world.WorldError("the podcast page never showed")
        r = world.outer_rect(wid)
        shot = world.screenshot("readme")
        subprocess.run(["convert", str(shot.path), "-crop", f"{r.width}x{r.height}+{r.x}+{r.y}", "+repage",
                        "-strip", str(out)], check=True)


if __name__ == "__main__":
    main(Path(sys.argv[1]).resolve())
