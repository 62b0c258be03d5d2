#!/usr/bin/env bash
# Chunked updates on loopback: three new releases of a GRF-shaped archive (1 MiB overwritten in
# the middle, 1 MiB inserted in the middle, a 64 MiB entry appended), each installed over the
# previous archive by the launcher from a chunked release tree and from the same release published
# whole (--no-chunks); then a new installation from each. Prints the seconds of each `patch` run
# and the bytes nginx sent for it. Run from the repository root:
#   bench/chunked/run.sh [WORK_DIR] [MIB]
# BIN_DIR picks the build (default build/release, built here with the release preset).
# REPEAT (default 3): each run is made this many times, whole-file and chunked taking turns to go
# first; the summary at the end gives each one's median wall and processor time (the machine is
# shared, single runs vary).
# NGINX_LIMIT_RATE (for example 125m, nginx's limit_rate) caps each response's bytes per second,
# a stand-in for a real link; unset, the bytes move as fast as loopback takes them.
# TRACE=1 also records, for each run, the file opens, flushes and renames with their times
# (strace, WORK_DIR/traces/) and a CPU profile (perf, WORK_DIR/perf/): where a run's time goes.
# The timings of a traced run are not the benchmark's.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
work=${1:-/tmp/dv-bench-chunked}
mib=${2:-1024}
bin=${BIN_DIR:-$repo/build/release}
if [ -z "${BIN_DIR:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${DV_JOBS:-2}" --target duskvale-launcher duskvale-release bench_chunking
fi
release_tool="$bin/tools/release/duskvale-release"

mkdir -p "$work/samples"
"$bin/bench/bench_chunking" --dir "$work/samples" --mib "$mib" | tee "$work/chunking.txt"

rm -rf "$work/src" "$work/chunked" "$work/whole" "$work/tls" "$work/runs"
mkdir -p "$work/src" "$work/runs"
printf 'MZ sample client' > "$work/src/game.exe"
printf '[Data]\r\n0=data.grf\r\n' > "$work/src/DATA.INI"
publish() {  # version archive
  ln -f "$work/samples/$2" "$work/src/data.grf"
  "$release_tool" --source "$work/src" --version "$1" --out "$work/chunked" > /dev/null
  "$release_tool" --source "$work/src" --version "$1" --out "$work/whole" --no-chunks > /dev/null
}

# shellcheck source=../../scripts/lib/https-server.sh
source scripts/lib/https-server.sh
make_throwaway_ca "$work/tls"
mkdir -p "$work/tls2" && cp "$work/tls"/*.pem "$work/tls"/*.key "$work/tls2/"
port_c=$(free_port); start_nginx "$work/tls" "$work/chunked" "$port_c"; pid_c=$NGINX_PID
port_w=$(free_port); start_nginx "$work/tls2" "$work/whole" "$port_w"; pid_w=$NGINX_PID
trap 'kill $pid_c $pid_w 2>/dev/null || true' EXIT
export SSL_CERT_FILE="$work/tls/ca.pem" XDG_DATA_HOME="$work/user-data"

# An installation of the base archive: a copy of the new installation made below.
install_base() {  # dir from
  cp -a "$2" "$1"
}
trace=()
if [ "${TRACE:-0}" = 1 ]; then mkdir -p "$work/traces" "$work/perf"; fi
timed_patch() {  # label dir port log
  local before after t
  before=$(wc -l < "$4")
  # Every run starts with nothing left to write back: the releases and copies made before it
  # would otherwise be flushed during the run (a stage file's flush waits for them) and count
  # against whichever run comes first.
  sync
  if [ "${TRACE:-0}" = 1 ]; then
    local name=${1//[ ,]/_}
    trace=(perf record -q -F 499 -o "$work/perf/$name.data" --
           strace -f --seccomp-bpf -tt -o "$work/traces/$name.txt"
           -e trace=openat,fsync,fdatasync,syncfs,sync_file_range,rename,renameat,renameat2)
  fi
  t=$( { /usr/bin/time -f "%e %U %S" env PATCHING_URL="https://127.0.0.1:$3" "${trace[@]}" "$2/duskvale-launcher" patch > /dev/null; } 2>&1 | tail -1)
  after=$(tail -n +$((before + 1)) "$4" | awk '{s += $10} END {print s + 0}')
  # Wall time, then the launcher's processor time (user + system): the second hardly depends on
  # what else the shared machine runs.
  echo "$1: $(echo "$t" | awk '{printf "%s s, cpu %.2f s", $1, $2 + $3}'), $after bytes sent" |
    tee -a "$work/times.txt"
}

: > "$work/times.txt"
repeat=${REPEAT:-3}
pair() {  # round label whole-dir chunked-dir: both runs, in turns
  if [ $(($1 % 2)) = 1 ]; then
    timed_patch "$2, whole" "$3" "$port_w" "$work/tls2/access.log"
    timed_patch "$2, chunked" "$4" "$port_c" "$work/tls/access.log"
  else
    timed_patch "$2, chunked" "$4" "$port_c" "$work/tls/access.log"
    timed_patch "$2, whole" "$3" "$port_w" "$work/tls2/access.log"
  fi
}

publish 1.0 base.grf
echo "== new installation of the base release"
for round in $(seq 1 "$repeat"); do
  rm -rf "$work/runs/new-whole" "$work/runs/new-chunked"
  mkdir -p "$work/runs/new-whole" "$work/runs/new-chunked"
  cp "$bin/duskvale-launcher" "$work/runs/new-whole/"; cp "$bin/duskvale-launcher" "$work/runs/new-chunked/"
  pair "$round" "new install" "$work/runs/new-whole" "$work/runs/new-chunked"
done

minor=1
for edit in overwrite insert append; do
  echo "== release 1.$minor: $edit"
  publish "1.$minor" "$edit.grf"
  for round in $(seq 1 "$repeat"); do
    rm -rf "$work/runs/whole" "$work/runs/chunked"
    install_base "$work/runs/whole" "$work/runs/new-whole"
    install_base "$work/runs/chunked" "$work/runs/new-chunked"
    pair "$round" "$edit" "$work/runs/whole" "$work/runs/chunked"
  done
  # The next edit starts from the base archive again.
  minor=$((minor + 1))
  publish "1.$minor" base.grf
  minor=$((minor + 1))
done

echo "== medians of $repeat runs (time ratio = chunked / whole)"
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
for what in "new install" overwrite insert append; do
  for way in whole chunked; do
    grep "^$what, $way:" "$work/times.txt" | sed 's/^[^:]*: \([0-9.]*\) s, cpu \([0-9.]*\) s.*/\1 \2/' > "$work/$way.txt"
  done
  ww=$(cut -d' ' -f1 "$work/whole.txt" | median); cw=$(cut -d' ' -f1 "$work/chunked.txt" | median)
  wc=$(cut -d' ' -f2 "$work/whole.txt" | median); cc=$(cut -d' ' -f2 "$work/chunked.txt" | median)
  echo "$what: wall whole $ww s, chunked $cw s, ratio $(awk -v a="$cw" -v b="$ww" 'BEGIN {printf "%.2f", a / b}');" \
    "cpu whole $wc s, chunked $cc s, ratio $(awk -v a="$cc" -v b="$wc" 'BEGIN {printf "%.2f", a / b}')"
done | tee -a "$work/times.txt"
