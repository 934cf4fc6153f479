#!/usr/bin/env bash
# Renders the hand-drawn sources in src/ to the pictures the player embeds,
# in pictures/. The outputs are committed, so only whoever changes a source
# needs this script: apt-get install librsvg2-bin imagemagick fonts-dejavu-core
#
# Same sources, same bytes: fonts come from fonts-dejavu-core alone through a
# private fontconfig setup, and no time stamps are written.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$here/src
out=$here/pictures
dejavu=/usr/share/fonts/truetype/dejavu

for tool in rsvg-convert convert; do
  command -v "$tool" >/dev/null || { echo "render.sh: $tool is missing" >&2; exit 1; }
done
for font in DejaVuSans.ttf DejaVuSans-Bold.ttf DejaVuSerif.ttf DejaVuSerif-Bold.ttf; do
  [ -f "$dejavu/$font" ] || { echo "render.sh: $dejavu/$font is missing (fonts-dejavu-core)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Only the four DejaVu faces are visible to the renderer, whatever else the
# machine has installed.
mkdir -p "$tmp/fonts" "$tmp/fontcache"
for font in DejaVuSans.ttf DejaVuSans-Bold.ttf DejaVuSerif.ttf DejaVuSerif-Bold.ttf; do
  ln -s "$dejavu/$font" "$tmp/fonts/$font"
done
cat >"$tmp/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$tmp/fonts</dir>
  <cachedir>$tmp/fontcache</cachedir>
</fontconfig>
CONF
export FONTCONFIG_FILE=$tmp/fonts.conf
export SOURCE_DATE_EPOCH=0
export LC_ALL=C

mkdir -p "$out"

# svg WIDTH HEIGHT SOURCE PNG: vector to RGBA PNG at an exact size.
svg() { rsvg-convert --width "$1" --height "$2" --output "$4" "$3"; }

# jpeg PNG TARGET: opaque RGB JPEG on white, quality 92, no chroma
# subsampling so the thin rims and letters keep clean edges.
jpeg() {
  convert "$1" -background white -alpha remove -alpha off -colorspace sRGB -type TrueColor \
    -sampling-factor 1x1 -quality 92 -strip "jpeg:$2"
}

# Round buttons: the one shared face, then the button's symbol on top.
# name:width:height (230x231 ones get their last row in white).
buttons=(
  social:1000:1000 contacts:230:231 phone:1000:1000 power:1000:1000
  podcast:1000:1000 request:1000:1000 videos:1000:1000 play:1000:1000 stop:230:231
)
cd "$src"  # glyphs.svg is referenced relative to the drawing that uses it
for entry in "${buttons[@]}"; do
  IFS=: read -r name width height <<<"$entry"
  svg "$width" "$width" button-face.svg "$tmp/face.png"
  svg "$width" "$width" "button-$name.svg" "$tmp/symbol.png"
  convert "$tmp/face.png" "$tmp/symbol.png" -composite \
    -background white -gravity north -extent "${width}x${height}" "$tmp/$name.png"
  jpeg "$tmp/$name.png" "$out/$name.jpg"
done

svg 1222 1222 logo.svg "$tmp/logo.png"
jpeg "$tmp/logo.png" "$out/logo.jpg"

svg 1270 848 card.svg "$tmp/card.png"
jpeg "$tmp/card.png" "$out/card.jpg"

# Window icon: 24-bit RGB on white, no alpha channel.
svg 48 48 icon.svg "$tmp/icon.png"
convert "$tmp/icon.png" -background white -alpha remove -alpha off -type TrueColor \
  -define png:exclude-chunks=date,time -strip "png24:$out/icon.png"
cp icon.svg "$out/icon.svg"

# Cursor: pixels are either opaque or clear, in a palette of 16 greys from
# pure black to pure white.
svg 32 32 hand.svg "$tmp/hand.png"
convert -size 16x1 gradient:black-white "$tmp/greys.png"
convert "$tmp/hand.png" -alpha extract -threshold 50% "$tmp/hand-mask.png"
convert "$tmp/hand.png" -alpha off -dither None -remap "$tmp/greys.png" \
  "$tmp/hand-mask.png" -compose CopyOpacity -composite \
  -define png:exclude-chunks=date,time -strip "png8:$out/hand.png"

echo "render.sh: wrote $(ls "$out" | wc -l) files to $out"
