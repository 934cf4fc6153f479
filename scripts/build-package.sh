#!/usr/bin/env bash
# Builds the Debian packages (source and binary) as dpkg-buildpackage does from
# a clone, but from a copy of the tree in OUT/kelvo-player-VERSION, so that
# its results (.dsc, .tar.xz, .debs, .buildinfo, .changes) land in OUT
# instead of beside the clone. Unsigned; the unit tests are left to the
# suite (nocheck). OUT defaults to build/debian-src.
#
#   scripts/build-package.sh [OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-build/debian-src}")"
version="$(dpkg-parsechangelog -S Version)"
tree="$out/kelvo-player-$version"

rm -rf "$out"
mkdir -p "$tree"
# The working tree's files that git tracks or would track: what a commit of
# it holds, local edits included.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do
    [ -e "$file" ] && printf '%s\0' "$file"
  done |
  tar --null --files-from=- --create --file=- | tar --extract --file=- --directory="$tree"

cd "$tree"
DEB_BUILD_OPTIONS="nocheck parallel=2" dpkg-buildpackage -us -uc
