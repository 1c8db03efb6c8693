#!/usr/bin/env bash
# orvexa-cli run --merge --output-dir against the same run without --merge,
# side by side: DBS databases (2,000) x ROWS rows (500) x 6 columns on a
# tds-sandbox, time and peak memory; then the merged run over a quarter of
# the databases, to show that its memory does not grow with their number.
set -euo pipefail
build=$(cd "${1:?usage: bench-merged-cli.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cli="$build/src/cli/orvexa-cli"
export TDS_SANDBOX="$build/tools/tds-sandbox/tds-sandbox"
ndb=${ORVEXA_BENCH_MERGED_CLI_DBS:-2000}
rows=${ORVEXA_BENCH_MERGED_CLI_ROWS:-500}
export ORVEXA_PASSWORD=Sandbox-2026

work=$(mktemp -d)
cleanup() {
  bash "$root/tools/tds-sandbox/sandbox.sh" stop "$work/srv" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME="$work/home"   # a store of its own: MergeResults off, as a new store has it

now() { date +%s.%N; }

# One database made through the server, then copied: a sandbox database is
# a SQLite file.
port=$(bash "$root/tools/tds-sandbox/sandbox.sh" start "$work/srv")
: > "$work/srv/db0001.db"
{
  echo "CREATE TABLE t (id int, big bigint, name nvarchar(40), amount decimal(18,2), stamp datetime, flag bit)"
  echo "GO"
  awk -v n="$rows" 'BEGIN { for (i = 1; i <= n; i++)
    printf "INSERT INTO t VALUES (%d, %d, N'"'"'customer name number %d'"'"', %d.%02d, '"'"'2024-01-01 10:00:00'"'"', %d)\n",
      i, i * 1000003, i, i % 100000, i % 100, i % 2 }'
} > "$work/setup.sql"
"$cli" run --user sa --target "127.0.0.1,$port/db0001" "$work/setup.sql" > "$work/setup.log" \
  || { echo "setting up the database failed:"; tail -n 20 "$work/setup.log"; exit 1; }
bash "$root/tools/tds-sandbox/sandbox.sh" stop "$work/srv"
for i in $(seq -f '%04g' 2 "$ndb"); do cp "$work/srv/db0001.db" "$work/srv/db$i.db"; done
port=$(bash "$root/tools/tds-sandbox/sandbox.sh" start "$work/srv")
printf 'SELECT id, big, name, amount, stamp, flag FROM t\r\n' > "$work/q.sql"

# run NAME COUNT [ARGS...]: one timed run over the first COUNT databases.
run() {
  local name=$1 count=$2 start end i
  shift 2
  local targets=()
  for i in $(seq -f '%04g' 1 "$count"); do targets+=(--target "127.0.0.1,$port/db$i"); done
  start=$(now)
  /usr/bin/time -f '%M' -o "$work/$name.kb" "$cli" run --user sa "${targets[@]}" --output-dir "$work/$name.out" \
    "$@" "$work/q.sql" > "$work/$name.log" 2> "$work/$name.err" \
    || { echo "run $name failed:"; tail -n 20 "$work/$name.log" "$work/$name.err"; exit 1; }
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }' > "$work/$name.s"
}

quarter=$((ndb / 4))
run warm "$ndb"          # untimed: the server's files in the page cache
run plain "$ndb"
run merged "$ndb" --merge
run merged-quarter "$quarter" --merge
run plain-quarter "$quarter"

s_plain=$(cat "$work/plain.s"); s_merged=$(cat "$work/merged.s")
kb_plain=$(tail -n1 "$work/plain.kb"); kb_merged=$(tail -n1 "$work/merged.kb")
kb_mq=$(tail -n1 "$work/merged-quarter.kb"); kb_pq=$(tail -n1 "$work/plain-quarter.kb")
lines=$(($(wc -l < "$work/merged.out/merged/Merged1.csv") - 1))
[ "$lines" -eq $((ndb * rows)) ] || { echo "Merged1.csv holds $lines rows, not $((ndb * rows))"; exit 1; }
diff -r -x merged "$work/plain.out" "$work/merged.out" > /dev/null \
  || { echo "the per-database output differs with --merge"; exit 1; }

echo "--- orvexa-cli run, $ndb databases x $rows rows x 6 columns, --output-dir (csv)"
printf '%-34s %9.3f s   peak %7d KB\n' "without --merge" "$s_plain" "$kb_plain"
printf '%-34s %9.3f s   peak %7d KB   time %.2fx (target <= 1.3x), peak %.2fx (target <= 1.5x)\n' \
  "--merge (merged/Merged1.csv)" "$s_merged" "$kb_merged" \
  "$(awk -v a="$s_merged" -v b="$s_plain" 'BEGIN { print a / b }')" \
  "$(awk -v a="$kb_merged" -v b="$kb_plain" 'BEGIN { print a / b }')"
printf '%-34s %9s     peak %7d KB   without --merge: %d KB; %d databases: %d KB (flat: %.2fx for 4x the databases)\n' \
  "--merge, $quarter databases" "" "$kb_mq" "$kb_pq" "$ndb" "$kb_merged" \
  "$(awk -v a="$kb_merged" -v b="$kb_mq" 'BEGIN { print a / b }')"
echo "Merged1.csv: $lines rows, per-database output identical to the run without --merge"
