#!/usr/bin/env bash
# TLS must not slow the common run: orvexa-cli run over 200 databases x 3
# small script files, one database after another, on a tds-sandbox with a
# certificate (the whole session encrypted, the certificate checked against
# a CA made here and given with --ca-file) side by side with the same run on
# a sandbox without TLS, in the same run of this script. Goal: at most 1.5x.
# Most of the difference is the TLS handshake of each database's connection.
set -euo pipefail
build=$(cd "${1:?usage: bench-tls.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cli="$build/src/cli/orvexa-cli"
export TDS_SANDBOX="$build/tools/tds-sandbox/tds-sandbox"
ndb=${ORVEXA_BENCH_DATABASES:-200}
rounds=${ORVEXA_BENCH_ROUNDS:-3}
export ORVEXA_PASSWORD=Sandbox-2026

work=$(mktemp -d)
cleanup() {
  bash "$root/tools/tds-sandbox/sandbox.sh" stop "$work/clear" 2>/dev/null || true
  bash "$root/tools/tds-sandbox/sandbox.sh" stop "$work/tls" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME="$work/home"
cp "$here/small-scripts/"*.sql "$work/"

# The CA and the stand-in's certificate, as an administrator would make them.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout "$work/ca.key" \
  -out "$work/ca.pem" -subj "/CN=bench CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/srv.key" -out "$work/srv.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$work/srv.ext"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/srv.ext" -out "$work/srv.pem" 2>/dev/null

now() { date +%s.%N; }

# start DIR SECURITY... : a sandbox with ndb databases, set up and warmed;
# the run's arguments in ARGS_<dir>.
declare -A args
start() {
  local dir=$1 port i
  shift
  local security=("$@")
  if [ "$dir" = tls ]; then
    port=$(bash "$root/tools/tds-sandbox/sandbox.sh" start "$work/$dir" --tls-cert "$work/srv.pem" --tls-key "$work/srv.key")
  else
    port=$(bash "$root/tools/tds-sandbox/sandbox.sh" start "$work/$dir")
  fi
  local targets=()
  for i in $(seq -f '%03g' 1 "$ndb"); do
    : > "$work/$dir/db$i.db"
    targets+=(--target "127.0.0.1,$port/db$i")
  done
  args[$dir]="--user sa ${security[*]} ${targets[*]}"
  # shellcheck disable=SC2086
  "$cli" run --parallel 16 ${args[$dir]} "$work/setup.sql" > "$work/$dir-setup.log" \
    || { echo "setting up the databases failed:"; tail -n 20 "$work/$dir-setup.log"; exit 1; }
  # shellcheck disable=SC2086
  "$cli" run ${args[$dir]} "$work/01.sql" "$work/02.sql" "$work/03.sql" > "$work/$dir-warm.log" \
    || { echo "the first run failed:"; tail -n 20 "$work/$dir-warm.log"; exit 1; }
}

# timed DIR ROUND: one run, one database after another; seconds in DIR-ROUND.s
timed() {
  local dir=$1 round=$2 t0 t1
  t0=$(now)
  # shellcheck disable=SC2086
  "$cli" run ${args[$dir]} "$work/01.sql" "$work/02.sql" "$work/03.sql" > "$work/$dir-$round.log" \
    || { echo "run $dir failed:"; tail -n 20 "$work/$dir-$round.log"; exit 1; }
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }' > "$work/$dir-$round.s"
}

start clear --encrypt optional
start tls --ca-file "$work/ca.pem"
# Alternating rounds, so that a busy moment of the machine falls on both.
for r in $(seq 1 "$rounds"); do
  timed clear "$r"
  timed tls "$r"
done
grep -q 'Execution completed successfully' "$work/tls-1.log" || { echo "the TLS run failed"; exit 1; }
best() { for r in $(seq 1 "$rounds"); do cat "$work/$1-$r.s"; echo; done | sort -n | head -n1; }
clear_s=$(best clear)
tls_s=$(best tls)
echo "--- $ndb databases x 3 files, one database after another (best of $rounds)"
printf '%-34s %8.3f s\n' "no TLS (Encryption Optional)" "$clear_s"
printf '%-34s %8.3f s   %.2fx (goal: at most 1.5x)\n' "TLS, certificate checked" "$tls_s" \
  "$(awk -v a="$tls_s" -v b="$clear_s" 'BEGIN { printf "%f", a / b }')"
