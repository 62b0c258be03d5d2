#!/usr/bin/env bash
# The Windows program under Wine against the Linux program, on the same data in one run: a full
# update into an empty installation (`patch`) and then a verification pass of the complete
# installation (`verify`), each build in turn, from the same nginx over HTTPS on loopback. Beside
# them, what Wine itself costs (starting and ending a trivial Windows program under the same
# running wineserver), the DLLs the program imports, and the DLLs Wine loads during a `patch` run.
# Run from the repository root:
#   bench/wine/run.sh [WORK_DIR]
# Settings (environment):
#   BENCH_LARGE_FILES, BENCH_LARGE_MIB  the sample's large archives: BENCH_LARGE_FILES episodes of
#                     BENCH_LARGE_MIB MiB, plus data.grf of that size and rdata.grf of half
#                     (default 30 × 32 MiB: 1,008 MiB in 32 archives)
#   BENCH_SMALL_FILES the sample's 4 KiB files (default 2000)
#   BENCH_RUNS        repetitions of each timed command per build (default 3); medians reported
#   BENCH_STARTS      repetitions of each start-up measurement (default 10)
#   BENCH_LINUX_BUILD, BENCH_WINDOWS_BUILD  build folders to take the programs from as they are
#                     (default: build/release and build/windows-release, built here first)
#   DV_WINEPREFIX     the Wine prefix (default build/bench-wine/wineprefix, made on first use and
#                     kept; only this prefix's wineserver is stopped at the end)
# Every timed run starts after `sync` with the files it reads in the page cache (the release's
# files before a `patch`, the installation's before a `verify`); the builds take turns to go first.
# Results: WORK_DIR/results.md (the tables), WORK_DIR/times.txt (every run), WORK_DIR/dlls/.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
work=${1:-/tmp/dv-bench-wine}
runs=${BENCH_RUNS:-3}
starts=${BENCH_STARTS:-10}
large_files=${BENCH_LARGE_FILES:-30}
large_mib=${BENCH_LARGE_MIB:-32}
small_files=${BENCH_SMALL_FILES:-2000}
jobs=${DV_JOBS:-2}

linux_dir=${BENCH_LINUX_BUILD:-$repo/build/release}
windows_dir=${BENCH_WINDOWS_BUILD:-$repo/build/windows-release}
scripts/bootstrap
launcher_cache=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$repo")}
  launcher_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ -z "${BENCH_LINUX_BUILD:-}" ]; then
  cmake --preset release "${launcher_cache[@]}" >/dev/null
  cmake --build --preset release -j "$jobs" --target duskvale-launcher duskvale-release
fi
if [ -z "${BENCH_WINDOWS_BUILD:-}" ]; then
  cmake --preset windows-release "${launcher_cache[@]}" -DDUSKVALE_BUILD_BENCH=ON >/dev/null
  cmake --build --preset windows-release -j "$jobs" --target duskvale-launcher bench_plain_reader
fi
linux_bin=$linux_dir/duskvale-launcher
windows_exe=$windows_dir/duskvale-launcher.exe
plain_reader=$windows_dir/bench/bench_plain_reader.exe
release_tool=$linux_dir/tools/release/duskvale-release

# One data set and one release, served to both builds.
rm -rf "$work"
mkdir -p "$work/game" "$work/runs" "$work/dlls"
echo "== data set: $large_files × $large_mib MiB + data.grf + rdata.grf, $small_files × 4 KiB"
scripts/make-sample-game "$work/game" "$large_files" "$large_mib" "$small_files" >/dev/null
"$release_tool" --source "$work/game" --version 1.0 --out "$work/server" >/dev/null 2>&1
data_bytes=$(find "$work/game" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
data_files=$(find "$work/game" -type f | wc -l)
release_dir=$(echo "$work"/server/builds/duskvale/releases/1.0/*)
echo "   $data_files files, $data_bytes bytes"

# shellcheck source=../../scripts/lib/https-server.sh
source scripts/lib/https-server.sh
make_throwaway_ca "$work/tls"
port=$(free_port)
start_nginx "$work/tls" "$work/server" "$port"
nginx_pid=$NGINX_PID
access_log=$work/tls/access.log

# The Wine prefix, with one wineserver kept running for every Windows program below (made by the
# same runner the Windows tests use).
export DV_WINEPREFIX=${DV_WINEPREFIX:-$repo/build/bench-wine/wineprefix}
export WINEPREFIX=$DV_WINEPREFIX WINEDEBUG=-all
cleanup() {
  kill "$nginx_pid" 2>/dev/null || true
  # This prefix's server only.
  WINEPREFIX=$DV_WINEPREFIX wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work/runs" "${DV_WINEPREFIX:?}/drive_c/dv-bench"
}
trap cleanup EXIT
echo "== Wine prefix $WINEPREFIX"
scripts/wine-run cmd /c exit </dev/null >/dev/null 2>&1
wine_server_pid() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/exe" 2>/dev/null) == */wineserver* ]] || continue
    if tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      basename "$p"
      return 0
    fi
  done
  return 1
}
server_pid=$(wine_server_pid) || { echo "no wineserver runs for $WINEPREFIX" >&2; exit 1; }
# Processor time so far (user + system, seconds) of the wineserver, and of the prefix's other
# running processes (winedevice.exe with the mount manager, services.exe, explorer.exe, ...).
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0; }
server_cpu() { cpu_of "$server_pid"; }
helpers_cpu() {
  local p total=0
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" != "$server_pid" ] || continue
    [[ $(readlink "$p/exe" 2>/dev/null) == */wine/* ]] || continue
    tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    total=$(awk -v a="$total" -v b="$(cpu_of "${p#/proc/}")" 'BEGIN {printf "%.2f", a + b}')
  done
  echo "$total"
}

# Both builds reach nginx by the name localhost: Wine's HTTPS stack does not match an IP address
# against a certificate. The CA goes to the Windows program as a Windows path.
url="https://localhost:$port"
wine_ca="Z:${work//\//\\}\\tls\\ca.pem"
export XDG_DATA_HOME="$work/user-data"
win_root=$WINEPREFIX/drive_c/dv-bench

# An installation folder holding the program and nothing else; under Wine on drive C of the
# prefix (Wine reports the host's root, Z:\, as a reparse point, which the game folder's
# ancestors may not be). Prints the program's path as the build runs it.
new_install() {  # build name
  if [ "$1" = linux ]; then
    mkdir -p "$work/runs/$2"
    cp "$linux_bin" "$work/runs/$2/duskvale-launcher"
    echo "$work/runs/$2/duskvale-launcher"
  else
    mkdir -p "$win_root/$2"
    cp "$windows_exe" "$win_root/$2/duskvale-launcher.exe"
    echo "C:\\dv-bench\\$2\\duskvale-launcher.exe"
  fi
}
game_folder() {  # build name
  if [ "$1" = linux ]; then echo "$work/runs/$2/games/duskvale"; else echo "$win_root/$2/games/duskvale"; fi
}

# One timed command: wall time, the process's own processor time (user + system; under Wine that
# of the Windows program's process, which the wine loader becomes), the wineserver's processor
# time meanwhile, and the bytes nginx sent.
TIMEFORMAT='%R %U %S'
: > "$work/times.txt"
: > "$work/failures.txt"
timed() {  # build op program args...
  local build=$1 op=$2 prog=$3 before s0 s1 h0 h1 sent
  shift 3
  sync
  before=$(wc -l < "$access_log")
  s0=$(server_cpu); h0=$(helpers_cpu)
  if [ "$build" = linux ]; then
    { time PATCHING_URL=$url SSL_CERT_FILE=$work/tls/ca.pem "$prog" "$@" >"$work/last.out" 2>&1; } 2>"$work/time.out" ||
      { echo "$build $op failed:" >&2; tail -n 3 "$work/last.out" >&2; echo "$build $op failed" >> "$work/failures.txt"; return 1; }
  else
    { time PATCHING_URL=$url SSL_CERT_FILE=$wine_ca wine "$prog" "$@" >"$work/last.out" 2>&1; } 2>"$work/time.out" ||
      { echo "$build $op failed:" >&2; tail -n 3 "$work/last.out" >&2; echo "$build $op failed" >> "$work/failures.txt"; return 1; }
  fi
  s1=$(server_cpu); h1=$(helpers_cpu)
  sent=$(tail -n +$((before + 1)) "$access_log" | awk '{s += $10} END {print s + 0}')
  awk -v b="$build" -v o="$op" -v s0="$s0" -v s1="$s1" -v h0="$h0" -v h1="$h1" -v n="$sent" \
    'END {printf "%s %s wall %.3f cpu %.2f server %.2f helpers %.2f sent %d\n", b, o, $1, $2 + $3, s1 - s0, h1 - h0, n}' \
    "$work/time.out" | tee -a "$work/times.txt"
}
warm() { find "$1" -type f -print0 | xargs -0 cat > /dev/null; }

# Wine's own cost: a trivial Windows program started and ended under the running server, and the
# launcher's own --version (no folder lock, no network) under Wine and natively.
echo "== start-up, $starts times each"
for i in $(seq 1 "$starts"); do
  { time wine cmd /c exit </dev/null >/dev/null 2>&1; } 2>>"$work/start-cmd.txt"
  { time wine "$windows_exe" --version </dev/null >/dev/null 2>&1; } 2>>"$work/start-exe.txt"
  { time "$linux_bin" --version </dev/null >/dev/null 2>&1; } 2>>"$work/start-linux.txt"
done
"$linux_bin" --version
wine "$windows_exe" --version | tr -d '\r'

# The timed runs: per repetition and build, a full update into a new installation, then a
# verification pass of that complete installation. Nothing is deleted until the end.
echo "== full update and verification, $runs repetitions per build"
for i in $(seq 1 "$runs"); do
  if [ $((i % 2)) = 1 ]; then order=(linux windows); else order=(windows linux); fi
  for build in "${order[@]}"; do
    prog=$(new_install "$build" "$build-$i")
    # A full update that fails part-way (under Wine now and then a TLS handshake, see
    # bench/README.md) is recorded in failures.txt and made again into the emptied game folder,
    # so only whole updates are timed. Up to three attempts.
    attempt=1
    until warm "$release_dir" && timed "$build" patch "$prog" patch; do
      [ "$attempt" -lt 3 ] || { echo "$build patch failed three times" >&2; exit 1; }
      rm -rf "$(game_folder "$build" "$build-$i")"
      attempt=$((attempt + 1))
    done
    warm "$(game_folder "$build" "$build-$i")"
    timed "$build" verify "$prog" verify || exit 1
  done
done

# The plain reader on each complete Windows installation, two passes in list order (the order
# of the release's file list, as the launcher checks), with the files in the page cache.
echo "== plain reader, two passes, $runs times"
win_list() {  # installation name -> the list's files as Windows paths, one a line
  jq -r '.files[].name' "$release_dir/fileList" |
    awk -v root="C:\\dv-bench\\$1\\games\\duskvale\\" '{gsub("/", "\\"); print root $0}'
}
: > "$work/reader.txt"
for i in $(seq 1 "$runs"); do
  win_list "windows-$i" > "$win_root/list-$i.txt"
  warm "$(game_folder windows "windows-$i")"
  sync
  wine "$plain_reader" "C:\\dv-bench\\list-$i.txt" 2 </dev/null 2>&1 | tr -d '\r' | tee -a "$work/reader.txt" |
    sed -n 's/^total \([0-9.]*\) s.*/reader two-passes wall \1/p' | tee -a "$work/times.txt"
done

# Opens per file in a verification run, from Wine's trace of the file calls (+file: every
# NtCreateFile and NtOpenFile, and the attribute queries by name), on the first complete
# installation: the run's path check and its two passes over every file, with the run's fixed
# opens (settings, logs, the TLS stack), which are not taken off.
echo "== file calls of a verification, traced"
warm "$(game_folder windows windows-1)"
PATCHING_URL=$url SSL_CERT_FILE=$wine_ca WINEDEBUG=-all,+file wine 'C:\dv-bench\windows-1\duskvale-launcher.exe' verify \
  >/dev/null 2>"$work/verify-file-trace.log" </dev/null || echo "the traced verification failed" >&2
# Wine's NtOpenFile is its NtCreateFile, traced once; the attribute queries by name show as the
# kernelbase calls that make them.
count() { grep -c "$1" "$work/verify-file-trace.log" || true; }
{
  echo "files $data_files"
  echo "NtCreateFile $(count ':trace:file:NtCreateFile ')"
  echo "GetFileAttributesW $(count ':trace:file:GetFileAttributesW ')"
  echo "GetFileAttributesExW $(count ':trace:file:GetFileAttributesExW ')"
  echo "FindFirstFileExW $(count ':trace:file:FindFirstFileExW ')"
} > "$work/verify-opens.txt"
cat "$work/verify-opens.txt"

# The DLLs: the import table, and what Wine loads during a patch run (untimed, a new
# installation). A failure of that run is recorded (its status and message in dlls/) and the
# benchmark goes on: the list then covers the run up to the failure.
echo "== DLLs"
x86_64-w64-mingw32-objdump -p "$windows_exe" | awk '/DLL Name:/ {print $3}' > "$work/dlls/imports.txt"
prog=$(new_install windows loaddll)
sync
status=0
PATCHING_URL=$url SSL_CERT_FILE=$wine_ca WINEDEBUG=-all,+pid,+loaddll wine "$prog" patch \
  >/dev/null 2>"$work/dlls/loaddll-patch.log" || status=$?
echo "$status" > "$work/dlls/loaddll-patch.status"
# Lines such as
#   0664:0668:trace:loaddll:build_module Loaded L"C:\\windows\\system32\\ws2_32.dll" at ...: builtin
# (process, thread). The launcher's process is the one that loads the program; other processes
# started meanwhile (explorer.exe for the desktop window) are listed apart. In load order.
awk '/:trace:loaddll:/ && / Loaded L"/ {
       split($1, id, ":"); pid = id[1]
       name = $0; sub(/.* Loaded L"/, "", name); sub(/" at .*/, "", name); gsub(/\\\\/, "\\", name)
       kind = $0; sub(/.*: /, "", kind)
       if (name ~ /duskvale-launcher\.exe$/) launcher = pid
       if (!seen[pid, name]++) print (pid == launcher ? "launcher" : "other:" pid), name, kind
     }' "$work/dlls/loaddll-patch.log" > "$work/dlls/loaded-patch.txt"
if [ "$status" != 0 ]; then
  echo "the patch run with +loaddll ended with status $status:" >&2
  grep -v ':trace:' "$work/dlls/loaddll-patch.log" >&2 || true
fi

# Where the Windows program's per-file work goes under Wine: the file calls it makes for each
# component of a path, one at a time, on a file at the depth of the installation's small files.
echo "== file calls under Wine"
x86_64-w64-mingw32-gcc-posix -O2 -municode -static -o "$work/file_calls.exe" bench/wine/file_calls.c
mkdir -p "$win_root/probe/games/duskvale/data/sprites"
head -c 4096 /dev/urandom > "$win_root/probe/games/duskvale/data/sprites/sprite_00000"
wine "$work/file_calls.exe" 'C:\dv-bench\probe\games\duskvale\data\sprites\sprite_00000' 2000 |
  tr -d '\r' > "$work/file-calls.txt"

bench/wine/summary.sh "$work" "$linux_bin" "$windows_exe" | tee "$work/results.md"
