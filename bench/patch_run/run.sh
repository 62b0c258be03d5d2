#!/usr/bin/env bash
# Full update benchmark: the launcher installs a release of 2 GiB in about 200 files plus 10,000
# small files into an empty installation (verifying the folder before and after), against the same
# work done by curl --parallel --parallel-max 4 from the same nginx followed by openssl dgst
# -sha256 over every file. Then the peak resident memory of installing a release that holds one
# 4 GiB file. Run from the repository root: bench/patch_run/run.sh [WORK_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
work=${1:-/tmp/dv-bench-patch}
runs=${BENCH_RUNS:-3}

scripts/bootstrap
cmake --preset release >/dev/null
cmake --build --preset release -j "${DV_JOBS:-2}" --target duskvale-launcher duskvale-release
bin=$repo/build/release

# BENCH_REUSE=1 keeps the data sets and releases of an earlier run of this script in WORK_DIR.
if [ "${BENCH_REUSE:-0}" = 1 ] && [ -d "$work/server" ] && [ -d "$work/big-server" ]; then
  echo "== reusing the data sets in $work"
  rm -rf "$work/tls" "$work/tls2" "$work/runs" "$work/big-install" "$work/baseline"
else
  rm -rf "$work"
  mkdir -p "$work/game" "$work/big-game"
  echo "== data set: 200 files of 10 MiB (2000 MiB) and 10,000 files of 4 KiB"
  scripts/make-sample-game "$work/game" 0 1 0 >/dev/null
  rm -f "$work/game/data.grf" "$work/game/rdata.grf"
  mkdir -p "$work/game/data/large" "$work/game/data/small"
  for i in $(seq -w 1 200); do head -c $((10 * 1048576)) /dev/urandom > "$work/game/data/large/part$i.grf"; done
  head -c $((10000 * 4096)) /dev/urandom | split -b 4096 -a 5 -d - "$work/game/data/small/s"
  printf '[Data]\r\n0=data/large/part001.grf\r\n' > "$work/game/DATA.INI"
  "$bin/tools/release/duskvale-release" --source "$work/game" --version 1.0 --out "$work/server" 2>/dev/null

  echo "== data set: one file of 4 GiB"
  scripts/make-sample-game "$work/big-game" 0 1 0 >/dev/null
  rm -rf "$work/big-game/data" "$work/big-game/data.grf" "$work/big-game/rdata.grf"
  head -c $((4096 * 1048576)) /dev/urandom > "$work/big-game/huge.grf"
  printf '[Data]\r\n0=huge.grf\r\n' > "$work/big-game/DATA.INI"
  "$bin/tools/release/duskvale-release" --source "$work/big-game" --version 1.0 --out "$work/big-server" 2>/dev/null
fi

# shellcheck source=../../scripts/lib/https-server.sh
source scripts/lib/https-server.sh
make_throwaway_ca "$work/tls"
mkdir -p "$work/tls2" && cp "$work/tls"/*.pem "$work/tls"/*.key "$work/tls2/"
port=$(free_port)
start_nginx "$work/tls" "$work/server" "$port"
pid1=$NGINX_PID
port2=$(free_port)
start_nginx "$work/tls2" "$work/big-server" "$port2"
pid2=$NGINX_PID
trap 'kill $pid1 $pid2 2>/dev/null || true' EXIT

mkdir -p "$work/big-install"
cp "$bin/duskvale-launcher" "$work/big-install/"
export SSL_CERT_FILE="$work/tls/ca.pem" XDG_DATA_HOME="$work/user-data"

# The baseline's work list: every content file of the release, as curl config lines.
release_dir=$(echo "$work"/server/builds/duskvale/releases/1.0/*)
base="https://127.0.0.1:$port/builds/duskvale/releases/1.0/$(basename "$release_dir")/static"
: > "$work/curl.cfg"
for f in "$release_dir"/static/*; do
  h=$(basename "$f")
  printf 'url = "%s/%s"\noutput = "%s/baseline/%s"\n' "$base" "$h" "$work" "$h" >> "$work/curl.cfg"
done
# The baseline for run N: curl into a folder of its own, then a digest of every file it wrote.
cat > "$work/baseline.sh" <<SH
#!/usr/bin/env bash
set -e
out="$work/runs/baseline-\$1"
sed "s#$work/baseline/#\$out/#" "$work/curl.cfg" > "\$out.cfg"
curl -sS --fail --cacert "$work/tls/ca.pem" --parallel --parallel-max 4 --create-dirs -K "\$out.cfg"
find "\$out" -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null
if [ "\${2:-}" = durable ]; then sync; fi
SH
chmod +x "$work/baseline.sh"

# Every run writes into a folder never used before, and nothing is deleted while the runs go on:
# on ext4 without a journal, new files skip inodes freed in the last minutes, so a run made right
# after deleting the previous run's 10,000 files pays for a scan the other command may not (which
# hit either side at random, by up to a factor of two). Before each run: the previous run's data
# goes to the disk, the page cache is emptied and the release's files are read back into it, so
# both commands start from the same memory state.
rm -rf "$work/runs"
mkdir -p "$work/runs"
sync
echo "== waiting 61 s until no inode counts as recently deleted"
sleep 61
prepare() {
  sync
  if [ -w /proc/sys/vm/drop_caches ]; then echo 3 > /proc/sys/vm/drop_caches; fi
  cat "$release_dir"/static/* > /dev/null
}
elapsed() { /usr/bin/time -f "%e" "$@" 2>&1 >/dev/null | tail -1; }

# Besides the target's baseline, one that also ends with sync: the launcher may only end once its
# files are on the disk (each one is flushed before its rename), the plain baseline ends with its
# writes still in the page cache. Reported beside the target, not instead of it.
echo "== full update: launcher vs curl --parallel-max 4 + openssl dgst ($runs runs each, alternating)"
: > "$work/times.txt"
for i in $(seq 1 "$runs"); do
  mkdir -p "$work/runs/launcher-$i"
  cp "$bin/duskvale-launcher" "$work/runs/launcher-$i/"
  prepare
  t=$(elapsed env PATCHING_URL="https://127.0.0.1:$port" "$work/runs/launcher-$i/duskvale-launcher" patch)
  echo "launcher $t" | tee -a "$work/times.txt"
  prepare
  t=$(elapsed "$work/baseline.sh" "$i")
  echo "baseline $t" | tee -a "$work/times.txt"
  prepare
  t=$(elapsed "$work/baseline.sh" "$i-durable" durable)
  echo "baseline+sync $t" | tee -a "$work/times.txt"
done
awk '{ n[$1]++; s[$1] += $2; q[$1] += $2 * $2 }
     END { for (k in n) { m = s[k] / n[k]; v = q[k] / n[k] - m * m; if (v < 0) v = 0;
                          printf "%s mean %.2f s ± %.2f (%d runs)\n", k, m, sqrt(v), n[k]; mean[k] = m }
           printf "ratio %.2f (against the baseline followed by sync: %.2f)\n",
                  mean["launcher"] / mean["baseline"], mean["launcher"] / mean["baseline+sync"] }' \
  "$work/times.txt" \
  | tee "$work/full-update.txt"
rm -rf "$work/runs"

echo "== peak resident memory while installing one 4 GiB file"
rm -rf "$work/big-install/games"
PATCHING_URL="https://127.0.0.1:$port2" /usr/bin/time -v "$work/big-install/duskvale-launcher" patch \
  2> "$work/big-time.txt" >/dev/null
grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$work/big-time.txt"
