#!/usr/bin/env bash
# make package: builds orvexa_<version>_<arch>.deb with debhelper (debian/)
# from a copy of the work tree (tracked and new files, as they are now, not
# build/), then checks it with lintian. The version is the one of
# project(VERSION ...) in CMakeLists.txt: debian/changelog is written from it
# here and exists only in the copy.
#
#   tools/package/build.sh [OUT_DIR]    (default build/package)
#
# Prints the path of the package last. Fails when the build fails or lintian
# reports an error.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:-$root/build/package}")

version=$(sed -n 's/^project(Orvexa VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "package: no 'project(Orvexa VERSION x.y.z ...)' line in $root/CMakeLists.txt" >&2
  exit 1
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
stage="$out/orvexa-$version"

echo "package: orvexa $version for $arch in $out"
# Only this build's package is left in OUT_DIR (make package-check takes it).
rm -rf "$stage" "$out"/orvexa_* "$out"/orvexa-*
mkdir -p "$stage"
# The files git knows or would add (build folders and other ignored files
# stay out); a tracked file deleted in the work tree is skipped.
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -C "$stage" -xf -

# The changelog entry carries the version and the last commit's date (so two
# builds of one commit are the same) and what the tree was built from.
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=""
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  dirty=" with changes not committed"
fi
when=$(git -C "$root" log -1 --format=%cD 2>/dev/null || date -R)
cat > "$stage/debian/changelog" <<EOF
orvexa ($version) unstable; urgency=medium

  * Built from commit $commit$dirty.

 -- Orvexa developers <support@orvexa.example.org>  $when
EOF

jobs=${JOBS:-$(nproc)}
(cd "$stage" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc)

deb="$out/orvexa_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  echo "package: dpkg-buildpackage did not write $deb" >&2
  exit 1
fi

echo "package: lintian $deb"
lintian --fail-on error --display-info "$deb"
echo "package: lintian found no error"
echo "$deb"
