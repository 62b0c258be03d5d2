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
# shellcheck source=common.sh
source bench/downloads/common.sh

make_data_sets
start_servers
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

# The program straight under wine, not through scripts/wine-run, which hands on the output only
# at the end; the prefix and its wineserver are made and started by scripts/wine-run above.
mkdir -p "$win_root/inst"
cp "$windows_dir/duskvale-launcher.exe" "$win_root/inst/"
game="$win_root/inst/games/duskvale"
start_launcher() {
  PATCHING_URL="https://localhost:$port" wine 'C:\dv-bench-downloads\inst\duskvale-launcher.exe' --json patch > "$1" 2>&1 &
  launcher_pid=$!
}
kill_launcher() { pkill -KILL -f 'dv-bench-downloads.inst.duskvale-launcher.exe' || true; }
patch_once() { PATCHING_URL="https://localhost:$port" wine 'C:\dv-bench-downloads\inst\duskvale-launcher.exe' patch; }

echo "== (1) a kill at about 90 % of a ${mib} MiB file, then the next run (under Wine)"
kill_and_resume "$work/first.json"

echo "== (1b) the same for a chunked update: 1.1 changes all but the first and last MiB of the file"
publish_changed_middle
kill_and_resume "$work/chunked.json"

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
limit_accuracy "$work/four.json" "$limit"
