#!/usr/bin/env bash
# Bytes on disk of a release tree: a 1 GB sample game published ten times with 1 % of it changed
# each time, then `prune --keep 2`. Two kinds of change, each in a tree of its own:
#   files:    each release rewrites 100 of the small files and adds one new archive of 1 % of the
#             game (what most game patches do);
#   archive:  each release overwrites 1 % of the game's bytes inside one large archive, at a new
#             place each time (the archive is 216 MiB, so a fifth of it changes: every release
#             holds a whole new copy of it at static/<its digest>).
# Bytes are what `du -s -B1` counts (each stored file once, however many names it has).
# BENCH_VOLUME=xfs puts the trees on an XFS with reflinks on a loop device (root and xfsprogs),
# where a changed archive's unchanged chunks share the blocks of its earlier copy; bytes are then
# the volume's own count of used blocks (du counts a shared block once for every file).
# Run from the repository root: bench/release_store/run.sh [WORK_DIR]
# BIN_DIR picks the build (default build/dev, which must hold duskvale-release).
set -euo pipefail
cd "$(dirname "$0")/../.."
work=${1:-/tmp/dv-bench-release-store}
tool=${BIN_DIR:-$PWD/build/dev}/tools/release/duskvale-release
rm -rf "$work"
mkdir -p "$work"

du_bytes() { du -s -B1 "$1" | cut -f1; }
trees=$work
if [ "${BENCH_VOLUME:-}" = xfs ]; then
  truncate -s 16G "$work/xfs.img"
  mkfs.xfs -q -m reflink=1 "$work/xfs.img"
  mkdir "$work/xfs"
  mount -o loop "$work/xfs.img" "$work/xfs"
  trap 'umount "$work/xfs" 2>/dev/null || true; rm -rf "$work"' EXIT
  trees=$work/xfs
fi
volume_used() { sync; df --output=used -B1 "$trees" | tail -1 | tr -d ' '; }
# What a tree takes: du's count, or on the XFS the volume's used blocks beyond those before the
# tree's first publish.
tree_bytes() {
  if [ "$trees" = "$work" ]; then du_bytes "$1"; else echo $(( $(volume_used) - base )); fi
}
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

# The sample: 3 archives of 216 MiB, data.grf 216 MiB, rdata.grf 108 MiB, 2,000 files of 4 KiB.
scripts/make-sample-game "$work/game" 3 216 2000 > /dev/null
game=$(du_bytes "$work/game")
one_percent=$((game / 100))
echo "sample: $(mib "$game") ($game bytes); 1 % = $one_percent bytes"

run() {  # kind
  local kind=$1 src=$work/src-$1 tree=$trees/tree-$1 i start end t
  rm -rf "$src" "$tree"
  cp -a "$work/game" "$src"
  base=$(volume_used)
  start=$(date +%s.%N)
  for i in $(seq 0 9); do
    if [ "$i" -gt 0 ]; then
      if [ "$kind" = files ]; then
        for f in $(seq -w $((i * 100)) $((i * 100 + 99))); do
          head -c 4096 /dev/urandom > "$src/data/sprites/sprite_00$f" 2>/dev/null || true
        done
        head -c $((one_percent - 100 * 4096)) /dev/urandom > "$src/patch$i.grf"
      else
        # 1 % of the game overwritten in place, at a new offset of the archive each time.
        head -c "$one_percent" /dev/urandom |
          dd of="$src/episode1.grf" bs=1M seek=$(( (i * 20) % 200 )) conv=notrunc iflag=fullblock status=none
      fi
    fi
    "$tool" --source "$src" --version "1.$i" --out "$tree" | sed -n 1p
    echo "  $kind after 1.$i: $(mib "$(tree_bytes "$tree")")"
  done
  end=$(date +%s.%N)
  local after_ten after_prune logical kept_changes
  after_ten=$(tree_bytes "$tree")
  "$tool" prune --out "$tree" --keep 2 --grace 0 | tail -1
  after_prune=$(tree_bytes "$tree")
  logical=$(du -s -B1 "$src" | cut -f1)
  "$tool" check --out "$tree" --all | tail -1
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
  echo "RESULT $kind: game $logical, after ten publishes $after_ten ($(mib "$after_ten")), after prune --keep 2 $after_prune ($(mib "$after_prune")), ratio to the game $(awk -v a="$after_prune" -v g="$logical" 'BEGIN { printf "%.3f", a / g }'), ten publishes in ${t} s"
}

run files
rm -rf "$trees/tree-files" "$work/src-files"
run archive
if [ "$trees" = "$work" ]; then rm -rf "$work"; fi
