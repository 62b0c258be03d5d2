# shellcheck shell=bash
# What bench/downloads/run.sh (the Linux program) and bench/downloads/wine.sh (the Windows program
# under Wine) share: the data sets, the two servers, and the kill-and-resume steps. Sourced from
# the repository root with `work`, `mib` and `release_tool` set. A script defines, before calling
# kill_and_resume:
#   start_launcher OUT-FILE  starts `--json patch` of the installation in the background, its
#                            output into OUT-FILE; sets `launcher_pid`
#   kill_launcher            kills that program (SIGKILL)
#   patch_once               runs `patch` of the installation to its end
#   game                     the installation's game folder

# (1)'s release: one file of `mib` MiB (whole files only); (2)'s: four files of 64 MiB.
make_data_sets() {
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
}

# nginx over HTTPS for each release, one CA: sets port, port2, pid1, pid2.
start_servers() {
  # shellcheck source=../../scripts/lib/https-server.sh
  source scripts/lib/https-server.sh
  make_throwaway_ca "$work/tls"
  mkdir -p "$work/tls2" && cp "$work/tls"/*.pem "$work/tls"/*.key "$work/tls2/"
  port=$(free_port); start_nginx "$work/tls" "$work/tree" "$port"; pid1=$NGINX_PID
  port2=$(free_port); start_nginx "$work/tls2" "$work/four-tree" "$port2"; pid2=$NGINX_PID
}

log_bytes() { awk '{s += $10} END {print s + 0}'; }

# The lines of an access log once it stops growing: nginx logs a killed program's request when it
# sees the connection close, which may come a moment after the kill (under Wine once the
# wineserver has closed the program's connections).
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

# 1.1 of the file: all but its first and last MiB changed, published with chunk indexes.
publish_changed_middle() {
  cp "$work/src/data.grf" "$work/src/data.grf.new"
  dd if=/dev/urandom of="$work/src/data.grf.new" bs=1M seek=1 count=$((mib - 2)) conv=notrunc status=none
  mv "$work/src/data.grf.new" "$work/src/data.grf"
  "$release_tool" publish --source "$work/src" --version 1.1 --out "$work/tree" > /dev/null
}

# Starts the update, kills it once its partial download holds 90 % of the file, runs `patch`
# again and prints what was kept and what nginx sent the next run.
kill_and_resume() {  # json-out-file
  local target size kept before t0 t sent statuses ranges whole same
  target=$(( (mib << 20) * 9 / 10 ))
  start_launcher "$1"
  while :; do
    size=$(stat -c %s "$game"/.dkv-partial-* 2>/dev/null | head -1 || true)
    if [ -n "$size" ] && [ "$size" -ge "$target" ]; then break; fi
    if ! kill -0 "$launcher_pid" 2>/dev/null; then
      echo "the update ended before its partial download held 90 % of the file: take a larger MIB"
      return 0
    fi
    sleep 0.02
  done
  kill_launcher
  wait "$launcher_pid" 2>/dev/null || true
  kept=$(stat -c %s "$game"/.dkv-partial-*)
  before=$(settled_lines "$work/tls/access.log")
  t0=$(date +%s.%N)
  patch_once > /dev/null
  t=$(awk "BEGIN {printf \"%.2f\", $(date +%s.%N) - $t0}")
  sent=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /chunks|static/' | log_bytes)
  statuses=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /static/ && $10 > 1048576 {print $9 " " $10}' | tr '\n' ' ')
  ranges=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /chunks/ && $9 == 206' | wc -l)
  whole=$(tail -n +$((before + 1)) "$work/tls/access.log" | awk '$7 ~ /static/ && $10 > 1048576' | wc -l)
  cmp -s "$game/data.grf" "$work/src/data.grf" && same=yes || same=NO
  echo "kept $kept of $((mib << 20)) bytes ($(awk "BEGIN {printf \"%.1f\", $kept * 100 / ($mib * 1048576)}") %); next run: $sent content bytes sent in $t s ($whole answers of whole-file content: ${statuses:-none}; $ranges range answers of the chunk store; file matches the release: $same)"
  echo "goal: at most $(( (mib << 20) / 10 + (8 << 20) )) bytes"
}

# The rate of receivedBytes in a file of stamped download-progress lines, from 2 s after the
# first to 30 s after that, against the limit given.
limit_accuracy() {  # stamped-json-file limit
  awk -v limit="$2" '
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
    }' "$1"
}
