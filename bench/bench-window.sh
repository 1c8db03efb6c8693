#!/usr/bin/env bash
# The main window's benchmarks, on Qt's offscreen platform with the window
# shown, each figure beside its peer:
#   1. LoadDBList of 10,000 stored databases and AddSQLFiles of 5,000 script
#      paths: time to the repainted list and the list's paint events, beside
#      the same items added one at a time, each shown (the first 1,000 only:
#      that way costs milliseconds per item);
#   2. 1,000,000 rows x 6 columns from one SELECT, through the window up to
#      the result grid painted once, against orvexa-cli run of the same
#      script: wall time and peak memory of each process;
#   3. 500 databases x 3 small script files through the window against
#      orvexa-cli run (the same log from both), and how long the window's
#      event loop goes without processing events during the run.
# Every process has a store of its own (new-store options: results fetched,
# one database at a time).
set -euo pipefail
build=$(cd "${1:?usage: bench-window.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
driver="$build/bench/window/bench_window"
engine="$build/bench/engine/bench_engine"   # creates the sandbox's data
cli="$build/src/cli/orvexa-cli"
export TDS_SANDBOX="$build/tools/tds-sandbox/tds-sandbox"
export QT_QPA_PLATFORM=offscreen
rows=${ORVEXA_BENCH_ROWS:-1000000}
ndb=${ORVEXA_BENCH_WINDOW_DATABASES:-500}
user=sa
export ORVEXA_PASSWORD=Sandbox-2026

work=$(mktemp -d)
cleanup() {
  bash "$root/tools/tds-sandbox/sandbox.sh" stop "$work/data" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME="$work/home"   # orvexa-cli's store

value() { sed -n "s/^$1=//p" "$2"; }
# fail WHAT FILE...: says what failed, with the end of each file, and stops.
fail() {
  echo "$1 failed:"
  shift
  tail -n 20 "$@" 2>/dev/null | grep -v -e '^QStandardPaths:' -e 'This plugin does not support'
  exit 1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "--- lists: LoadDBList of 10,000 stored databases, AddSQLFiles of 5,000 script paths"
"$driver" lists 10000 5000 1000 > "$work/lists.txt" 2> "$work/lists.err" || fail "the lists benchmark" "$work/lists.err"
l="$work/lists.txt"
printf '%-26s %-30s %s\n' "" "the window (one call)" "one at a time, each shown"
for side in db files; do
  name=$([ $side = db ] && echo "10,000 databases" || echo "5,000 script files")
  n=$(value ${side}_naive_n "$l")
  printf '%-26s %7.0f ms, %2d paint(s)          %d of them: %.0f ms, %d paints (%.1f ms each)\n' "$name" \
    "$(value ${side}_ms "$l")" "$(value ${side}_paints "$l")" "$n" "$(value ${side}_naive_ms "$l")" \
    "$(value ${side}_naive_paints "$l")" "$(awk -v a="$(value ${side}_naive_ms "$l")" -v n="$n" 'BEGIN { print a / n }')"
done
echo "targets: one paint and under 200 ms each (the store read of 10,000 databases takes $(value db_store_read_ms "$l" | cut -d. -f1) ms of it)"

port=$(bash "$root/tools/tds-sandbox/sandbox.sh" start "$work/data")
instance="127.0.0.1,$port"

echo "--- $rows rows x 6 columns (int, bigint, nvarchar(40), decimal(18,2), datetime, bit), one SELECT"
"$engine" populate "$instance" "$user" "$ORVEXA_PASSWORD" fetchdb "$rows" > /dev/null
echo "SELECT id, big, name, amount, stamp, flag FROM t" > "$work/fetch.sql"
echo "SELECT 1 AS one" > "$work/one.sql"
# Each side three times, alternately, as processes of their own; the best
# wall time of each counts (the machine may be busy with other work).
best_cli=0 best_win=0
for i in 1 2 3; do
  /usr/bin/time -o "$work/cli.t" -f '%e %M' "$cli" run --results --user "$user" --encrypt optional --target "$instance/fetchdb" \
    "$work/fetch.sql" > "$work/cli-fetch.log" 2> "$work/cli-fetch.err" \
    || fail "orvexa-cli run" "$work/cli-fetch.log" "$work/cli-fetch.err"
  grep -q 'Execution completed successfully' "$work/cli-fetch.log" || { echo "orvexa-cli: the run failed"; exit 1; }
  read -r s kb < "$work/cli.t"
  if [ "$best_cli" = 0 ] || awk -v a="$s" -v b="$best_cli" 'BEGIN { exit !(a < b) }'; then best_cli=$s; fi
  cli_kb=$kb
  /usr/bin/time -o "$work/win.t" -f '%e %M' "$driver" fetch "$instance" "$user" "$ORVEXA_PASSWORD" fetchdb \
    > "$work/win-fetch.txt" 2> "$work/win-fetch.err" || fail "the window's run" "$work/win-fetch.err"
  [ "$(value rows "$work/win-fetch.txt")" = "$rows" ] || { echo "the window's grid did not hold $rows rows"; exit 1; }
  read -r s kb < "$work/win.t"
  if [ "$best_win" = 0 ] || awk -v a="$s" -v b="$best_win" 'BEGIN { exit !(a < b) }'; then
    best_win=$s
    cp "$work/win-fetch.txt" "$work/win-best.txt"
  fi
  win_kb=$kb
done
/usr/bin/time -o "$work/one.t" -f '%e %M' "$cli" run --results --user "$user" --encrypt optional --target "$instance/fetchdb" \
  "$work/one.sql" > /dev/null 2> "$work/one.err" || fail "orvexa-cli run of SELECT 1" "$work/one.err"
read -r _ cli_base_kb < "$work/one.t"
f="$work/win-best.txt"
printf '%-26s %8s   %10s   %s\n' "" "wall" "peak" ""
printf '%-26s %7.2f s   %7.1f MB   (%.1f MB after a SELECT 1: the run adds %.1f MB)\n' "orvexa-cli run" "$best_cli" \
  "$(awk -v k="$cli_kb" 'BEGIN { print k / 1024 }')" "$(awk -v k="$cli_base_kb" 'BEGIN { print k / 1024 }')" \
  "$(awk -v k="$cli_kb" -v b="$cli_base_kb" 'BEGIN { print (k - b) / 1024 }')"
printf '%-26s %7.2f s   %7.1f MB   (%.1f MB before Run: the run adds %.1f MB, the grid %.1f MB)\n' "the window" \
  "$best_win" "$(awk -v k="$win_kb" 'BEGIN { print k / 1024 }')" "$(value base_kb "$f" | awk '{ print $1 / 1024 }')" \
  "$(awk -v p="$(value run_peak_kb "$f")" -v b="$(value base_kb "$f")" 'BEGIN { print (p - b) / 1024 }')" \
  "$(awk -v p="$(value peak_kb "$f")" -v r="$(value run_peak_kb "$f")" 'BEGIN { print (p - r) / 1024 }')"
echo "window: Run to the end of the run $(value run_ms "$f" | cut -d. -f1) ms, then the grid shown and painted in $(value grid_ms "$f" | cut -d. -f1) ms"
win_added=$(( $(value peak_kb "$f") - $(value base_kb "$f") ))
echo "window / runner: wall $(ratio "$best_win" "$best_cli")x (target <= 1.2x), peak $(ratio "$win_kb" "$cli_kb")x" \
  "(target <= 1.3x); memory the run adds $(ratio "$win_added" $((cli_kb - cli_base_kb)))x"

echo "--- $ndb databases x 3 script files"
# The small scripts (bench/small-scripts) leave every database as they found
# it, so that each run does the same work and prints the same log.
cp "$here/small-scripts/"*.sql "$work/"
"$engine" createdbs "$instance" "$user" "$ORVEXA_PASSWORD" db "$ndb"
targets=()
for i in $(seq -f '%03g' 1 "$ndb"); do targets+=(--target "$instance/db$i"); done
"$cli" run --parallel 2 --user "$user" --encrypt optional "${targets[@]}" "$work/setup.sql" > "$work/setup.log" 2>&1 \
  || fail "setting up the databases" "$work/setup.log"
start=$(date +%s.%N)
"$cli" run --user "$user" --encrypt optional "${targets[@]}" "$work/01.sql" "$work/02.sql" "$work/03.sql" > "$work/cli-many.log" \
  2> "$work/cli-many.err" || fail "orvexa-cli run" "$work/cli-many.log" "$work/cli-many.err"
end=$(date +%s.%N)
cli_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
"$driver" many "$instance" "$user" "$ORVEXA_PASSWORD" db "$ndb" "$work/win-many.log" \
  "$work/01.sql" "$work/02.sql" "$work/03.sql" > "$work/many.txt" 2> "$work/many.err" || fail "the window's run" "$work/many.err"
cmp -s "$work/cli-many.log" "$work/win-many.log" \
  || { echo "the window's log differs from the runner's:"; diff "$work/cli-many.log" "$work/win-many.log" | head; exit 1; }
m="$work/many.txt"
win_s=$(awk -v ms="$(value run_ms "$m")" 'BEGIN { printf "%.3f", ms / 1000 }')
printf '%-26s %7.2f s   (the whole process)\n' "orvexa-cli run" "$cli_s"
printf '%-26s %7.2f s   (Run to the end of the run; %.2fx, target <= 1.5x)\n' "the window" "$win_s" \
  "$(ratio "$win_s" "$cli_s")"
echo "same log from both ($(wc -l < "$work/cli-many.log") lines)"
printf '%-26s %7.2f s of CPU on the GUI thread, %.2f s of it in %d repaint passes\n' "window's own work" \
  "$(awk -v ms="$(value run_gui_cpu_ms "$m")" 'BEGIN { print ms / 1000 }')" \
  "$(awk -v ms="$(value run_repaint_cpu_ms "$m")" 'BEGIN { print ms / 1000 }')" "$(value run_repaints "$m")"
printf 'window responsiveness: longest gap between two events during a run %.0f ms (target < 100 ms);\n' \
  "$(value max_gap_ms "$m")"
printf '  longest single event %.0f ms (%.1f ms of CPU; Qt event %s); Run pressed on the last run'"'"'s %d pages: %.0f ms (%.0f ms of CPU)\n' \
  "$(value longest_event_ms "$m")" "$(value longest_event_cpu_ms "$m")" "$(value longest_event "$m")" "$ndb" \
  "$(value press_ms "$m")" "$(value press_cpu_ms "$m")"
