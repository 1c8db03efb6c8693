#!/usr/bin/env bash
# Runs inside the fresh Debian 12 root that check.sh made, as root:
#
#   check-inside.sh VERSION DEB_FILE_NAME    (the package in /tmp)
#
# Installs the package with apt-get as a user would and checks what a user
# meets: the programs answer --help and --version, orvexa starts on the
# offscreen platform and stays up, every installed file is in place, the
# FreeTDS ODBC driver is registered and found, completion works, and purging
# the package leaves none of its files.
set -euo pipefail

version=$1
deb=$2
export DEBIAN_FRONTEND=noninteractive

step() { echo "package-check: $*"; }
fail()
{
  echo "package-check: FAILED: $*" >&2
  exit 1
}
indent() { sed 's/^/    /'; }

cd /tmp
step "apt-get install ./$deb"
apt-get update -qq > /tmp/apt-update.log 2>&1 || {
  cat /tmp/apt-update.log >&2
  fail "apt-get update"
}
before=$(dpkg-query -W -f '${binary:Package}\n' | wc -l)
# Without Recommends: what Depends names must be enough.
apt-get install -y -q --no-install-recommends "./$deb" > /tmp/apt-install.log 2>&1 || {
  tail -n 30 /tmp/apt-install.log >&2
  fail "apt-get install ./$deb"
}
after=$(dpkg-query -W -f '${binary:Package}\n' | wc -l)
echo "    installed orvexa and $((after - before - 1)) packages it depends on"
dpkg-query -W -f '    ${Package} ${Version}\n    Depends: ${Depends}\n' orvexa

step "orvexa-cli --help"
out=$(orvexa-cli --help) || fail "orvexa-cli --help exited with $?"
printf '%s\n' "$out" | indent
[[ $out == "Usage: orvexa-cli "* ]] || fail "orvexa-cli --help does not start with its usage"

step "orvexa-cli --version"
out=$(orvexa-cli --version) || fail "orvexa-cli --version exited with $?"
printf '%s\n' "$out" | indent
[ "$out" = "orvexa-cli $version" ] || fail "orvexa-cli --version says '$out', the package is $version"

step "orvexa --version, orvexa --help"
out=$(orvexa --version) || fail "orvexa --version exited with $?"
printf '%s\n' "$out" | indent
[ "$out" = "orvexa $version" ] || fail "orvexa --version says '$out', the package is $version"
out=$(orvexa --help) || fail "orvexa --help exited with $?"
[[ $out == "Usage: orvexa "* ]] || fail "orvexa --help does not start with its usage"

step "orvexa on the offscreen platform for 5 seconds"
home=$(mktemp -d)
mkdir -m 700 "$home/runtime"
set +e
env HOME="$home" XDG_DATA_HOME="$home/share" XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=offscreen \
  timeout 5 orvexa > "$home/stdout" 2> "$home/stderr"
rc=$?
set -e
cat "$home/stdout" "$home/stderr" | indent
# 124: still running when timeout stopped it.
[ "$rc" -eq 124 ] || fail "orvexa ended within 5 seconds with status $rc"
[ -s "$home/share/Velmora/Data.db" ] || fail "orvexa did not create its store $home/share/Velmora/Data.db"
[ ! -s "$home/stderr" ] || fail "orvexa wrote to stderr while starting"
echo "    still running after 5 s; created its store $home/share/Velmora/Data.db"

step "installed files"
files=(
  /usr/bin/orvexa /usr/bin/orvexa-cli
  /usr/share/applications/orvexa.desktop
  /usr/share/icons/hicolor/scalable/apps/orvexa.svg
  /usr/share/orvexa/Orvexa.html
  /usr/share/man/man1/orvexa.1.gz /usr/share/man/man1/orvexa-cli.1.gz
  /usr/share/bash-completion/completions/orvexa-cli
  /usr/share/doc/orvexa/copyright
)
for size in 16 22 24 32 48 64 128 256; do
  files+=("/usr/share/icons/hicolor/${size}x${size}/apps/orvexa.png")
done
for f in "${files[@]}"; do
  [ -s "$f" ] || fail "$f is missing or empty"
done
# Loaded at run time (Depends, not shlibdeps): without it every icon is blank.
compgen -G '/usr/lib/*/qt6/plugins/iconengines/libqsvgicon.so' > /dev/null ||
  fail "Qt's SVG icon engine (libqt6svg6) is not installed"
echo "    ${#files[@]} files in place, and Qt's SVG icon engine"
zcat /usr/share/man/man1/orvexa-cli.1.gz | grep -q '^\.TH ORVEXA-CLI 1 .*"orvexa-cli '"$version"'"' ||
  fail "orvexa-cli(1) does not name version $version"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' /usr/share/doc/orvexa/copyright ||
  fail "the copyright file is not in the machine-readable format"
grep -q '^License: LGPL-3+' /usr/share/doc/orvexa/copyright || fail "the copyright file does not name the Breeze icons' licence"

step "the FreeTDS ODBC driver"
odbcinst -q -d | indent
odbcinst -q -d | grep -qx '\[FreeTDS\]' || fail "tdsodbc did not register the FreeTDS driver with unixODBC"
# Nothing listens on port 1: the error must come from the driver itself,
# which shows that orvexa-cli found and loaded it.
set +e
out=$(ORVEXA_PASSWORD=x timeout 60 orvexa-cli check --instance 127.0.0.1,1 --user sa 2>&1)
rc=$?
set -e
printf '%s\n' "$out" | indent
[ "$rc" -eq 1 ] || fail "orvexa-cli check on a closed port exited with $rc"
[[ $out == *"Adaptive Server is unavailable"* ]] || fail "orvexa-cli check did not reach the FreeTDS driver"

step "bash completion"
apt-get install -y -q --no-install-recommends bash-completion > /tmp/apt-completion.log 2>&1 || {
  tail -n 20 /tmp/apt-completion.log >&2
  fail "apt-get install bash-completion"
}
complete_line()
{
  bash -c 'source /usr/share/bash-completion/bash_completion
           _completion_loader orvexa-cli
           read -r -a COMP_WORDS <<< "$1"
           [[ $1 == *" " ]] && COMP_WORDS+=("")
           COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$1 COMP_POINT=${#1}
           $(complete -p orvexa-cli | sed -n "s/.*-F \([^ ]*\) .*/\1/p") orvexa-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
           printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$1"
}
while IFS='|' read -r line expected; do
  got=$(complete_line "$line")
  echo "    '$line' -> $got"
  [ "$got" = "$expected " ] || fail "completing '$line' gave '$got', expected '$expected'"
done << 'EOF'
orvexa-cli |check databases list run split
orvexa-cli ru|run
orvexa-cli run --par|--parallel
orvexa-cli run --format |csv xlsx
orvexa-cli list |clear export import show
EOF

step "apt-get purge orvexa"
mapfile -t owned < <(dpkg -L orvexa)
apt-get purge -y -q orvexa > /tmp/apt-purge.log 2>&1 || {
  tail -n 20 /tmp/apt-purge.log >&2
  fail "apt-get purge orvexa"
}
left=()
for f in "${owned[@]}"; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then left+=("$f"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left after purging: ${left[*]}"
! command -v orvexa > /dev/null || fail "orvexa is still on PATH after purging"
echo "    none of its ${#owned[@]} paths left"
