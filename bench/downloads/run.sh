#!/usr/bin/env bash
# Downloads over nginx on loopback: (1) a launcher killed at about 90 % of a new installation's
# 1 GiB file, then the bytes nginx sends the next run, and (1b) the same for a chunked update of
# that file; (2) the download limit's accuracy with four
# files at once over 30 s; (3) the download-progress records a second during one large file.
# Run from the repository root:
#   bench/downloads/run.sh [WORK_DIR] [MIB]
# BIN_DIR picks the build (default build/dev; the figures measured here hardly depend on the
# optimisation level, they are bytes and rates). LIMIT (default 4M) is the limit of (2).
# (4), how soon a change of the limit acts in a running download, needs bench_limit_change
# (LIMIT_BENCH, default build/release/bench/bench_limit_change: `cmake --preset release
# -DDUSKVALE_BUILD_BENCH=ON && cmake --build --preset release --target bench_limit_change`).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
work=${1:-/tmp/dv-bench-downloads}
mib=${2:-1024}
bin=${BIN_DIR:-$repo/build/dev}
limit=${LIMIT:-4M}
limit_bench=${LIMIT_BENCH:-$repo/build/release/bench/bench_limit_change}
release_tool="$bin/tools/release/duskvale-release"

rm -rf "$work"
mkdir -p "$work/src" "$work/tree" "$work/four-src" "$work/four-tree"
printf 'MZ sample client' > "$work/src/game.exe"
printf '[Data]\r\n0=data.grf\r\n' > "$work/src/DATA.INI"
head -c "$((mib << 20))" /dev/urandom > "$work/src/data.grf"
"$release_tool" publish --source "$work/src" --version 1.0 --out "$work/tree" --no-chunks > /dev/null
printf 'MZ sample client' > "$work/four-src/game.exe"
printf '[Data]\r\n0=a.grf\r\n' > "$work/four-src/DATA.INI"
for f in a b c d; do head -c $((64 << 20)) /dev/urandom > "$work/four-src/$f.grf"; done
"$release_tool" publish --source "$work/four-src" --version 1.0 --out "$work/four-tree" --no-chunks > /dev/null

# shellcheck source=../../scripts/lib/https-server.sh
source scripts/lib/https-server.sh
make_throwaway_ca "$work/tls"
mkdir -p "$work/tls2" && cp "$work/tls"/*.pem "$work/tls"/*.key "$work/tls2/"
port=$(free_port); start_nginx "$work/tls" "$work/tree" "$port"; pid1=$NGINX_PID
port2=$(free_port); start_nginx "$work/tls2" "$work/four-tree" "$port2"; pid2=$NGINX_PID
trap 'kill $pid1 $pid2 2>/dev/null || true' EXIT
export SSL_CERT_FILE="$work/tls/ca.pem" XDG_DATA_HOME="$work/user-data"
log_bytes() { awk '{s += $10} END {print s + 0}'; }
# The lines of an access log once it stops growing: nginx logs a killed program's request when it
# sees the connection close, which may come a moment after the kill.
settled_lines() {  # log
  local n m
  n=$(wc -l < "$1")
  for _ in $(seq 10); do
    sleep 0.5
    m=$(wc -l < "$1")
    [ "$m" = "$n" ] && break
    n=$m
  done
  echo "$n"
}

# Each --json line with the seconds since the start in front.
stamped() {  # out-file command...
  local out=$1; shift
  "$@" | while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done > "$out"
}

echo "== (1) a kill at about 90 % of a ${mib} MiB file, then the next run"
mkdir -p "$work/inst"
cp "$bin/duskvale-launcher" "$work/inst/"
game="$work/inst/games/duskvale"
stamped "$work/first.json" env PATCHING_URL="https://127.0.0.1:$port" "$work/inst/duskvale-launcher" --json patch &
first=$!
target=$(( (mib << 20) * 9 / 10 ))
while :; do
  size=$(stat -c %s "$game"/.dkv-partial-* 2>/dev/null | head -1 || true)
  if [ -n "$size" ] && [ "$size" -ge "$target" ]; then break; fi
  sleep 0.02
done
pkill -KILL -P "$first" duskvale-launc || true  # the launcher of this run, by its parent
wait "$first" 2>/dev/null || true
kept=$(stat -c %s "$game"/.dkv-partial-*)
before=$(settled_lines "$work/tls/access.log")
t=$( { /usr/bin/time -f "%e" env PATCHING_URL="https://127.0.0.1:$port" "$work/inst/duskvale-launcher" patch > /dev/null; } 2>&1 | tail -1)
sent=$(tail -n +$((before + 1)) "$work/tls/access.log" | log_bytes)
statuses=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /static/ {print $9 " " $10}' | tr '\n' ' ')
echo "kept $kept of $((mib << 20)) bytes ($(awk "BEGIN {printf \"%.1f\", $kept * 100 / ($mib * 1048576)}") %); next run: $sent bytes sent in $t s (content answers, status and bytes: $statuses)"
echo "goal: at most $(( (mib << 20) / 10 + (8 << 20) )) bytes"

echo "== (1b) the same for a chunked update: 1.1 changes all but the first and last MiB of the file"
cp "$work/src/data.grf" "$work/src/data.grf.new"
dd if=/dev/urandom of="$work/src/data.grf.new" bs=1M seek=1 count=$((mib - 2)) conv=notrunc status=none
mv "$work/src/data.grf.new" "$work/src/data.grf"
"$release_tool" publish --source "$work/src" --version 1.1 --out "$work/tree" > /dev/null
stamped "$work/chunked.json" env PATCHING_URL="https://127.0.0.1:$port" "$work/inst/duskvale-launcher" --json patch &
first=$!
while :; do
  size=$(stat -c %s "$game"/.dkv-partial-* 2>/dev/null | head -1 || true)
  if [ -n "$size" ] && [ "$size" -ge "$target" ]; then break; fi
  sleep 0.02
done
pkill -KILL -P "$first" duskvale-launc || true
wait "$first" 2>/dev/null || true
kept=$(stat -c %s "$game"/.dkv-partial-*)
before=$(settled_lines "$work/tls/access.log")
t=$( { /usr/bin/time -f "%e" env PATCHING_URL="https://127.0.0.1:$port" "$work/inst/duskvale-launcher" patch > /dev/null; } 2>&1 | tail -1)
sent=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /chunks|static/' | log_bytes)
ranges=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /chunks/ && $9 == 206' | wc -l)
whole=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /static/ && $10 > 1048576' | wc -l)
cmp -s "$game/data.grf" "$work/src/data.grf" && same=yes || same=NO
echo "kept $kept of $((mib << 20)) bytes ($(awk "BEGIN {printf \"%.1f\", $kept * 100 / ($mib * 1048576)}") %); next run: $sent content bytes sent in $t s ($ranges range answers of the chunk store, $whole whole-file answers; file matches the release: $same)"
echo "goal: at most $(( (mib << 20) / 10 + (8 << 20) )) bytes"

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
awk -v limit="$limit" '
  function bytes(text,   n) { n = text + 0; if (text ~ /K$/) n *= 1024; if (text ~ /M$/) n *= 1048576; return n }
  /"download-progress"/ {
    match($0, /"receivedBytes":[0-9]+/); r = substr($0, RSTART + 16, RLENGTH - 16) + 0
    if (!start) start = $1
    if ($1 - start >= 2 && !t0) { t0 = $1; r0 = r }
    if (t0 && $1 - t0 <= 30) { t1 = $1; r1 = r }
  }
  END {
    rate = (r1 - r0) / (t1 - t0); want = bytes(limit)
    printf "%.0f bytes a second over %.1f s (limit %d): %+.1f %%\n", rate, t1 - t0, want, (rate - want) * 100 / want
  }' "$work/four.json"
echo "content requests in nginx's log (the kill cut the four large ones): $(awk '$7 ~ /static/' "$work/tls2/access.log" | wc -l)"

echo "== (4) the limit changed during a download: 1 MiB/s, 8 MiB/s after 5 s, 1 MiB/s after 10 s"
if [ -x "$limit_bench" ]; then
  SSL_CERT_FILE="$work/tls/ca.pem" "$limit_bench" --url "https://127.0.0.1:$port2" --game "$work/change"
else
  echo "skipped: $limit_bench is not built"
fi
