#!/usr/bin/env bash
# Many result sets into an output folder: orvexa-cli run --results of one
# script that returns 4,000 small result sets on one database, with
# --output-dir (csv, then xlsx) side by side with the same run without it.
# Target: the output folder costs at most 2x the run without it. Each figure
# is the best of three runs, as the machine is shared.
set -euo pipefail
build=$(cd "${1:?usage: bench-output.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cli="$build/src/cli/orvexa-cli"
export TDS_SANDBOX="$build/tools/tds-sandbox/tds-sandbox"
nsets=${ORVEXA_BENCH_RESULT_SETS:-4000}
rounds=${ORVEXA_BENCH_ROUNDS:-3}
export ORVEXA_PASSWORD=Sandbox-2026

work=$(mktemp -d)
cleanup() {
  bash "$root/tools/tds-sandbox/sandbox.sh" stop "$work/server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME="$work/home"

port=$(bash "$root/tools/tds-sandbox/sandbox.sh" start "$work/server")
: > "$work/server/many.db"   # a sandbox database is a SQLite file; empty is empty
target="127.0.0.1,$port/many"

# One batch of nsets SELECTs, each a result set of one row.
awk -v n="$nsets" 'BEGIN { for (i = 1; i <= n; ++i) printf "SELECT %d AS k, N%cset %d%c AS name\r\n", i, 39, i, 39 }' \
  > "$work/many.sql"

now() { date +%s.%N; }

# best NAME ARGS...: the best wall time of `rounds` runs, in seconds.
best() {
  local name=$1 start end s b=""
  shift
  for _ in $(seq "$rounds"); do
    rm -rf "$work/$name.out"
    start=$(now)
    "$cli" run --results --user sa --target "$target" "$@" "$work/many.sql" > "$work/$name.log" \
      2> "$work/$name.err" || { echo "run $name failed:"; tail -n 20 "$work/$name.log" "$work/$name.err"; exit 1; }
    end=$(now)
    s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    b=$(awk -v s="$s" -v b="$b" 'BEGIN { print (b == "" || s < b) ? s : b }')
  done
  echo "$b"
}

plain=$(best plain)
csv=$(best csv --output-dir "$work/csv.out")
xlsx=$(best xlsx --output-dir "$work/xlsx.out" --format xlsx)

# The output is there, whole: one file per result set and results.json names each.
[ "$(find "$work/csv.out/1" -name 'Result*.csv' | wc -l)" -eq "$nsets" ] || { echo "csv files missing"; exit 1; }
grep -c '"file"' "$work/csv.out/1/results.json" | grep -qx "$nsets" || { echo "results.json incomplete"; exit 1; }
grep -c '"sheet"' "$work/xlsx.out/1/results.json" | grep -qx "$nsets" || { echo "xlsx results.json incomplete"; exit 1; }

echo "--- $nsets result sets on one database, best of $rounds runs"
printf '%-32s %8.3f s\n' "without --output-dir" "$plain"
printf '%-32s %8.3f s   %.2fx the run without (target at most 2x)\n' "--output-dir (csv)" "$csv" \
  "$(awk -v a="$csv" -v b="$plain" 'BEGIN { printf "%f", a / b }')"
printf '%-32s %8.3f s   %.2fx the run without\n' "--output-dir --format xlsx" "$xlsx" \
  "$(awk -v a="$xlsx" -v b="$plain" 'BEGIN { printf "%f", a / b }')"
