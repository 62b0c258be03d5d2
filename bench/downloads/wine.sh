#!/usr/bin/env bash
# The downloads benchmark's kills and limit with the Windows program under Wine (WinHTTP), over
# nginx on loopback: (1) a kill at about 90 % of a new installation's file, then the bytes nginx
# sends the next run; (1b) the same for a chunked update of that file; (2) the download limit's
# accuracy with four files at once. Run from the repository root:
#   bench/downloads/wine.sh [WORK_DIR] [MIB]
# WINDOWS_BUILD picks the Windows build (default build/windows), LINUX_BUILD the build whose
# release tool publishes (default build/dev); LIMIT (default 4M) is the limit of (2).
# DV_WINEPREFIX is the prefix (default build/bench-wine/wineprefix, made on first use).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
work=${1:-/tmp/dv-bench-downloads-wine}
mib=${2:-1024}
windows_dir=${WINDOWS_BUILD:-$repo/build/windows}
linux_dir=${LINUX_BUILD:-$repo/build/dev}
limit=${LIMIT:-4M}
release_tool="$linux_dir/tools/release/duskvale-release"
export DV_WINEPREFIX=${DV_WINEPREFIX:-$repo/build/bench-wine/wineprefix}
export WINEPREFIX=$DV_WINEPREFIX WINEDEBUG=-all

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
scripts/wine-run cmd /c exit </dev/null >/dev/null 2>&1
win_root=$WINEPREFIX/drive_c/dv-bench-downloads
cleanup() {
  kill $pid1 $pid2 2>/dev/null || true
  WINEPREFIX=$DV_WINEPREFIX wineserver -k >/dev/null 2>&1 || true
  rm -rf "$win_root"
}
trap cleanup EXIT
# Wine's HTTPS stack does not match an IP address against a certificate: the name localhost. The
# CA goes to the Windows program as a Windows path.
export SSL_CERT_FILE="Z:${work//\//\\}\\tls\\ca.pem" XDG_DATA_HOME="$work/user-data"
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
# The program straight under wine, not through scripts/wine-run, which hands on the output only
# at the end; the prefix and its wineserver are made and started by scripts/wine-run above.
launcher() {  # installation, then the program's arguments
  local inst=$1; shift
  PATCHING_URL="https://localhost:$port" wine "C:\\dv-bench-downloads\\$inst\\duskvale-launcher.exe" "$@"
}
# Waits until the installation's partial download holds $target bytes, then kills the program.
kill_at() {  # installation, target bytes
  local game="$win_root/$1/games/duskvale" size
  while :; do
    size=$(stat -c %s "$game"/.dkv-partial-* 2>/dev/null | head -1 || true)
    if [ -n "$size" ] && [ "$size" -ge "$2" ]; then break; fi
    sleep 0.02
  done
  pkill -KILL -f "dv-bench-downloads.$1.duskvale-launcher.exe" || true
}

mkdir -p "$win_root/inst"
cp "$windows_dir/duskvale-launcher.exe" "$win_root/inst/"
game="$win_root/inst/games/duskvale"
target=$(( (mib << 20) * 9 / 10 ))

echo "== (1) a kill at about 90 % of a ${mib} MiB file, then the next run (under Wine)"
launcher inst --json patch > "$work/first.json" 2>&1 &
first=$!
kill_at inst "$target"
wait "$first" 2>/dev/null || true
kept=$(stat -c %s "$game"/.dkv-partial-*)
before=$(settled_lines "$work/tls/access.log")
t0=$(date +%s.%N); launcher inst patch > /dev/null; t=$(awk "BEGIN {printf \"%.2f\", $(date +%s.%N) - $t0}")
sent=$(tail -n +$((before + 1)) "$work/tls/access.log" | log_bytes)
statuses=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /static/ {print $9 " " $10}' | tr '\n' ' ')
cmp -s "$game/data.grf" "$work/src/data.grf" && same=yes || same=NO
echo "kept $kept of $((mib << 20)) bytes ($(awk "BEGIN {printf \"%.1f\", $kept * 100 / ($mib * 1048576)}") %); next run: $sent bytes sent in $t s (content answers, status and bytes: $statuses; file matches the release: $same)"
echo "goal: at most $(( (mib << 20) / 10 + (8 << 20) )) bytes"

echo "== (1b) the same for a chunked update: 1.1 changes all but the first and last MiB of the file"
cp "$work/src/data.grf" "$work/src/data.grf.new"
dd if=/dev/urandom of="$work/src/data.grf.new" bs=1M seek=1 count=$((mib - 2)) conv=notrunc status=none
mv "$work/src/data.grf.new" "$work/src/data.grf"
"$release_tool" publish --source "$work/src" --version 1.1 --out "$work/tree" > /dev/null
launcher inst --json patch > "$work/chunked.json" 2>&1 &
first=$!
kill_at inst "$target"
wait "$first" 2>/dev/null || true
kept=$(stat -c %s "$game"/.dkv-partial-*)
before=$(settled_lines "$work/tls/access.log")
t0=$(date +%s.%N); launcher inst patch > /dev/null; t=$(awk "BEGIN {printf \"%.2f\", $(date +%s.%N) - $t0}")
sent=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /chunks|static/' | log_bytes)
ranges=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /chunks/ && $9 == 206' | wc -l)
whole=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /static/ && $10 > 1048576' | wc -l)
cmp -s "$game/data.grf" "$work/src/data.grf" && same=yes || same=NO
echo "kept $kept of $((mib << 20)) bytes ($(awk "BEGIN {printf \"%.1f\", $kept * 100 / ($mib * 1048576)}") %); next run: $sent content bytes sent in $t s ($ranges range answers of the chunk store, $whole whole-file answers; file matches the release: $same)"
echo "goal: at most $(( (mib << 20) / 10 + (8 << 20) )) bytes"

echo "== (2) the limit $limit over 30 s, four files at once (under Wine)"
mkdir -p "$win_root/four"
cp "$windows_dir/duskvale-launcher.exe" "$win_root/four/"
# Processes Wine starts for a program may keep its output open after it ended: the lines go
# through a reader that is not waited for.
PATCHING_URL="https://localhost:$port2" wine 'C:\dv-bench-downloads\four\duskvale-launcher.exe' \
  --json patch --limit-rate "$limit" > >(while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done > "$work/four.json") &
sleep 34
pkill -KILL -f 'dv-bench-downloads.four.duskvale-launcher.exe' || true
sleep 1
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
