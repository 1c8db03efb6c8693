#!/usr/bin/env bash
# Merged results of a run, on Qt's offscreen platform: 5,000 databases x
# 1,000 rows x 6 columns merged into one table that indexes the snapshots,
# shown in a result grid, side by side in the same run with the rows copied
# into one result table (what a plain program does): first frame, frames
# after jumps, heap per result set. Then orvexa-cli run --merge --output-dir
# against the same run without --merge (bench-merged-cli.sh).
set -euo pipefail
build=$(cd "${1:?usage: bench-merged.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dbs=${ORVEXA_BENCH_MERGED_DBS:-5000}
rows=${ORVEXA_BENCH_MERGED_ROWS:-1000}
QT_QPA_PLATFORM=offscreen "$build/bench/merged/bench_merged" "$dbs" "$rows" 2>&1 \
  | grep -v -e '^QStandardPaths:' -e 'This plugin does not support'
echo
bash "$here/merged/bench-merged-cli.sh" "$build"
