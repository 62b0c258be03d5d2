#!/usr/bin/env bash
# Downloads over nginx on loopback: (1) a launcher killed at about 90 % of a new installation's
# 1 GiB file, then the bytes nginx sends the next run, and (1b) the same for a chunked update of
# that file; (2) the download limit's accuracy with four files at once over 30 s; (3) the
# download-progress records a second during one large file; (4) how soon a change of the limit
# acts in a running download. bench/downloads/wine.sh does (1), (1b) and (2) under Wine.
# Run from the repository root:
#   bench/downloads/run.sh [WORK_DIR] [MIB]
# BIN_DIR picks the build (default build/dev; the figures measured here hardly depend on the
# optimisation level, they are bytes and rates). LIMIT (default 4M) is the limit of (2).
# (4) needs bench_limit_change (LIMIT_BENCH, default build/release/bench/bench_limit_change:
# `cmake --preset release -DDUSKVALE_BUILD_BENCH=ON && cmake --build --preset release --target
# bench_limit_change`).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
work=${1:-/tmp/dv-bench-downloads}
mib=${2:-1024}
bin=${BIN_DIR:-$repo/build/dev}
limit=${LIMIT:-4M}
limit_bench=${LIMIT_BENCH:-$repo/build/release/bench/bench_limit_change}
release_tool="$bin/tools/release/duskvale-release"
# shellcheck source=common.sh
source bench/downloads/common.sh

make_data_sets
start_servers
trap 'kill $pid1 $pid2 2>/dev/null || true' EXIT
export SSL_CERT_FILE="$work/tls/ca.pem" XDG_DATA_HOME="$work/user-data"

# Each --json line with the seconds since the start in front.
stamped() {  # out-file command...
  local out=$1; shift
  "$@" | while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done > "$out"
}
mkdir -p "$work/inst"
cp "$bin/duskvale-launcher" "$work/inst/"
game="$work/inst/games/duskvale"
start_launcher() {
  stamped "$1" env PATCHING_URL="https://127.0.0.1:$port" "$work/inst/duskvale-launcher" --json patch &
  launcher_pid=$!
}
kill_launcher() { pkill -KILL -P "$launcher_pid" duskvale-launc || true; }  # by its parent
patch_once() { PATCHING_URL="https://127.0.0.1:$port" "$work/inst/duskvale-launcher" patch; }

echo "== (1) a kill at about 90 % of a ${mib} MiB file, then the next run"
kill_and_resume "$work/first.json"

echo "== (1b) the same for a chunked update: 1.1 changes all but the first and last MiB of the file"
publish_changed_middle
kill_and_resume "$work/chunked.json"

echo "== (3) download-progress records during one large file"
rm -rf "$work/inst/games"
stamped "$work/one.json" env PATCHING_URL="https://127.0.0.1:$port" "$work/inst/duskvale-launcher" --json patch
# The shortest gap between two records other than the last (which comes when the downloads end).
awk '/"download-progress"/ {t[++n] = $1} END {
  gap = 1e9; for (i = 2; i < n; i++) if (t[i] - t[i - 1] < gap) gap = t[i] - t[i - 1]
  printf "%d records in %.2f s; shortest gap between two before the last %.3f s\n", n, t[n] - t[1], gap
}' "$work/one.json"

echo "== (2) the limit $limit over 30 s, four files at once"
mkdir -p "$work/four"
cp "$bin/duskvale-launcher" "$work/four/"
stamped "$work/four.json" timeout -s KILL 34 env PATCHING_URL="https://127.0.0.1:$port2" "$work/four/duskvale-launcher" --json patch --limit-rate "$limit" || true
limit_accuracy "$work/four.json" "$limit"
echo "content requests in nginx's log (the kill cut the four large ones): $(awk '$7 ~ /static/' "$work/tls2/access.log" | wc -l)"

echo "== (4) the limit changed during a download: 1 MiB/s, 8 MiB/s after 5 s, 1 MiB/s after 10 s"
if [ -x "$limit_bench" ]; then
  "$limit_bench" --url "https://127.0.0.1:$port2" --game "$work/change"
else
  echo "skipped: $limit_bench is not built"
fi
