#!/usr/bin/env bash
# make package-check: installs the package that `make package` built into a
# fresh Debian 12 root (debootstrap, minimal variant) with
# `apt-get install ./orvexa_<version>_<arch>.deb`, as a user would on a new
# system, then runs check-inside.sh there (chroot): the programs start, the
# files are where they belong, the FreeTDS driver is found, and the package
# purges cleanly. Needs root and the network to the Debian package registry.
#
#   tools/package/check.sh DEB [WORK_DIR]    (default build/package-check)
#
# The mirror is the one this machine's apt uses for bookworm (or
# ORVEXA_DEBIAN_MIRROR). Downloaded packages are kept in WORK_DIR/cache; the
# root is made anew on every run and removed when every check passed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
deb=$(realpath -e "${1:?usage: check.sh DEB [WORK_DIR]}")
work=$(realpath -m "${2:-$root/build/package-check}")
target="$work/root"

if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: needs root (debootstrap, mount, chroot); run 'sudo make package-check'" >&2
  exit 2
fi
for tool in debootstrap chroot; do
  if ! command -v "$tool" > /dev/null; then
    echo "package-check: $tool is missing (tools/install-deps.sh --package installs it)" >&2
    exit 2
  fi
done

# The bookworm mirror of this machine's apt sources (deb822 or one-line form).
host_mirror()
{
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         {
           deb = 0; bookworm = 0; uri = ""
           for (i = 1; i <= NF; i++) {
             n = split($i, w, /[ \t]+/)
             if (w[1] == "Types:") for (j = 2; j <= n; j++) if (w[j] == "deb") deb = 1
             if (w[1] == "Suites:") for (j = 2; j <= n; j++) if (w[j] == "bookworm") bookworm = 1
             if (w[1] == "URIs:") uri = w[2]
           }
           if (deb && bookworm && uri != "") { print uri; exit }
         }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $0 ~ / bookworm / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$f"
  done
}
mirror=${ORVEXA_DEBIAN_MIRROR:-$(host_mirror | head -n 1)}

unmount_all()
{
  local m
  for m in dev/pts proc sys; do
    if mountpoint -q "$target/$m" 2> /dev/null; then
      umount "$target/$m" || umount -l "$target/$m"
    fi
  done
}
trap unmount_all EXIT

unmount_all
rm -rf "$target"
mkdir -p "$work/cache"
echo "package-check: debootstrap bookworm into $target${mirror:+ from $mirror}"
debootstrap --variant=minbase --cache-dir="$work/cache" bookworm "$target" ${mirror:+"$mirror"} > "$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log" >&2
  echo "package-check: debootstrap failed (whole log: $work/debootstrap.log)" >&2
  exit 1
}

mount -t proc proc "$target/proc"
mkdir -p "$target/dev/pts"
mount -t devpts devpts "$target/dev/pts" 2> /dev/null || true
cp /etc/resolv.conf "$target/etc/resolv.conf"
cp "$deb" "$here/check-inside.sh" "$target/tmp/"

version=$(dpkg-deb -f "$deb" Version)
chroot "$target" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  bash /tmp/check-inside.sh "$version" "$(basename "$deb")"

unmount_all
rm -rf "$target"
echo "package-check: passed (orvexa $version on a fresh Debian 12 root)"
