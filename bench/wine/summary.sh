#!/usr/bin/env bash
# The tables of a bench/wine/run.sh run, from what it left in WORK_DIR (medians of times.txt, the
# start-up times, the DLL lists, the file call costs), as Markdown:
#   bench/wine/summary.sh WORK_DIR LINUX_PROGRAM WINDOWS_PROGRAM
set -euo pipefail
work=$1 linux_bin=$2 windows_exe=$3
data_bytes=$(find "$work/game" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
data_files=$(find "$work/game" -type f | wc -l)
large=$(find "$work/game" -maxdepth 1 -name '*.grf' | wc -l)
small=$(find "$work/game/data/sprites" -type f | wc -l)
runs=$(awk '$1 == "windows" && $2 == "patch"' "$work/times.txt" | wc -l)
starts=$(wc -l < "$work/start-cmd.txt")

median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() {  # build op field-name
  awk -v b="$1" -v o="$2" -v f="$3" '$1 == b && $2 == o {for (i = 3; i < NF; i += 2) if ($i == f) print $(i + 1)}' \
    "$work/times.txt" | median
}
start_median() { awk '{print $1}' "$1" | median; }

echo "Data: $data_files files, $data_bytes bytes ($large GRF archives, $small files of 4 KiB, a few others)."
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(date -u '+%Y-%m-%d %H:%M UTC'), load average now: $(cut -d' ' -f1-3 /proc/loadavg)."
echo "$(wine --version), $(x86_64-w64-mingw32-g++-posix --version | head -1); $("$linux_bin" --version)."
echo
echo "Medians of $runs runs. CPU: the launcher's process (user + system) / the wineserver / the prefix's other processes, during the run:"
echo
echo "| build | full update | MB/s | verification | MB/s | update CPU | verification CPU |"
echo "|---|---|---|---|---|---|---|"
for build in linux windows; do
  awk -v b="$build" -v d="$data_bytes" \
    -v pw="$(field "$build" patch wall)" -v vw="$(field "$build" verify wall)" \
    -v pc="$(field "$build" patch cpu)" -v ps="$(field "$build" patch server)" -v ph="$(field "$build" patch helpers)" \
    -v vc="$(field "$build" verify cpu)" -v vs="$(field "$build" verify server)" -v vh="$(field "$build" verify helpers)" \
    'BEGIN {name = (b == "linux") ? "Linux (`release`)" : "Windows under Wine (`windows-release`)";
            if (b == "linux") {
              printf "| %s | %.2f s | %.0f | %.2f s | %.0f | %.2f s | %.2f s |\n",
                     name, pw, d / pw / 1e6, vw, d / vw / 1e6, pc, vc
            } else {
              printf "| %s | %.2f s | %.0f | %.2f s | %.0f | %.2f / %.2f / %.2f s | %.2f / %.2f / %.2f s |\n",
                     name, pw, d / pw / 1e6, vw, d / vw / 1e6, pc, ps, ph, vc, vs, vh
            }}'
done
echo
echo "Every run:"
echo
echo '```'
cat "$work/times.txt"
echo '```'
echo
echo "Start and end of a program under the running wineserver, medians of $starts:"
echo
echo "| command | wall |"
echo "|---|---|"
echo "| \`wine cmd /c exit\` | $(start_median "$work/start-cmd.txt") s |"
echo "| \`wine duskvale-launcher.exe --version\` | $(start_median "$work/start-exe.txt") s |"
echo "| \`duskvale-launcher --version\` (Linux) | $(start_median "$work/start-linux.txt") s |"
if [ -s "$work/file-calls.txt" ]; then
  echo
  echo "File calls under Wine, microseconds per call (bench/wine/file_calls.c):"
  echo
  echo "| call | µs |"
  echo "|---|---|"
  sed -n 's/^\(.*\) \([0-9.]*\) us$/| \1 | \2 |/p' "$work/file-calls.txt"
fi
echo
echo "Import table (\`x86_64-w64-mingw32-objdump -p\`): $(tr '\n' ' ' < "$work/dlls/imports.txt" | sed 's/ $//; s/ /, /g')."
echo
echo "Loaded by Wine during a \`patch\` run (\`WINEDEBUG=+loaddll\`, in load order; exit status $(cat "$work/dlls/loaddll-patch.status" 2>/dev/null || echo '?')):"
echo
echo "- the launcher's process: $(awk '$1 == "launcher" {n = $2; sub(/.*\\/, "", n); printf "%s%s (%s)", sep, n, $3; sep = ", "}' "$work/dlls/loaded-patch.txt")"
# Another process: its program and how many modules it loaded.
others=$(awk '$1 != "launcher" {if (!($1 in first)) {n = $2; sub(/.*\\/, "", n); first[$1] = n; order[++k] = $1}; count[$1]++}
              END {for (i = 1; i <= k; i++) printf "%s%s (%d modules)", (i > 1 ? ", " : ""), first[order[i]], count[order[i]]}' \
         "$work/dlls/loaded-patch.txt")
if [ -n "$others" ]; then echo "- other processes started meanwhile: $others"; fi
