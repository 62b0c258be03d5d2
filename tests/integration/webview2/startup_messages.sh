#!/usr/bin/env bash
# The Windows launcher's start-up under Wine, on an Xvfb display, where no WebView2 runtime exists
# (it cannot run under Wine at all):
# - started without WebView2Loader.dll beside it, and with the loader but without the runtime, it
#   must show a message box titled "Duskvale Launcher" that names the Evergreen WebView2 Runtime
#   and its download page, end with status 1 once the box is closed, and start nothing else (no
#   game folder, no folder lock, no log folder);
# - with a stand-in loader that reports a runtime (the only fake: the runtime itself), the first
#   launcher takes the game folder lock and a second one on the same folder is refused with the
#   lock's text in a message box and status 1, while the first keeps running.
# A screenshot of each box is kept under <build>/evidence/.
#
#   startup_messages.sh LAUNCHER.exe DV_WIN_DIALOG.exe BUILD_DIR FAKE_LOADER.dll
set -euo pipefail
launcher=$(realpath "$1")
dialog=$(realpath "$2")
build=$(realpath "$3")
fake_loader=$(realpath "$4")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
wine_run=$root/scripts/wine-run
title="Duskvale Launcher"
page="https://developer.microsoft.com/microsoft-edge/webview2/"

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# Our own display and our own prefix: the Wine programs of this test must all see the display,
# and the shared test prefix's server may have started without one.
exec 4< <(exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null)
xvfb_pid=$!
read -r -t 15 -u 4 display_number || { echo "Xvfb did not start" >&2; exit 1; }
export DV_WINE_DISPLAY=":$display_number"
export DV_WINEPREFIX="$build/wineprefix-display"
work=$(mktemp -d "$build/webview2-start.XXXXXX")
cleanup() {
  WINEPREFIX=$DV_WINEPREFIX wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$DV_WINEPREFIX" "$DV_WINEPREFIX.lock"
mkdir -p "$build/evidence"
# The prefix is made first (half a minute or more on a busy machine), so that the waits below
# time only the launcher.
"$wine_run" cmd /c exit </dev/null >/dev/null 2>&1

run_case() {
  local name=$1 with_loader=$2 expected=$3
  # A blank in the folder name, as in "Program Files".
  local dir="$work/$name install"
  mkdir -p "$dir"
  cp "$launcher" "$dir/duskvale-launcher.exe"
  if [ "$with_loader" = yes ]; then
    cp "$(dirname "$launcher")/WebView2Loader.dll" "$dir/"
  fi
  "$wine_run" "$dir/duskvale-launcher.exe" </dev/null >"$work/$name.out" 2>&1 &
  local pid=$!
  local text
  if ! text=$("$wine_run" "$dialog" wait "$title" 90 | tr -d '\r'); then
    fail "$name: no message box titled \"$title\""
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return
  fi
  echo "$name: message box says: $text"
  import -display "$DV_WINE_DISPLAY" -window root "$build/evidence/webview2-$name.png" ||
    fail "$name: no screenshot"
  "$wine_run" "$dialog" close "$title" || fail "$name: the box could not be closed"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 1 ] || fail "$name: exit status $status, expected 1"
  case "$text" in *"$expected"*) ;; *) fail "$name: the text does not say \"$expected\"" ;; esac
  case "$text" in *"Evergreen WebView2 Runtime"*"$page"*) ;;
    *) fail "$name: the text does not name the Evergreen WebView2 Runtime and $page" ;; esac
  [ ! -e "$dir/games" ] || fail "$name: a game folder was made before WebView2 was there"
  if compgen -G "$DV_WINEPREFIX/drive_c/users/*/AppData/*/com.duskvale.launcher" >/dev/null; then
    fail "$name: the launcher's data folder (logs) was made before WebView2 was there"
  fi
}

run_case no-loader no "WebView2Loader.dll could not be loaded"
run_case no-runtime yes "The Microsoft Edge WebView2 Runtime is not installed on this computer"

second_launcher() {
  # Inside the prefix's C: drive: under Wine the host's root (Z:\) reads as a link, which the
  # game folder's ancestors may not be.
  local dir="$DV_WINEPREFIX/drive_c/Duskvale second install"
  local lock_text="This game folder is already open in another launcher. Close that launcher first."
  mkdir -p "$dir"
  cp "$launcher" "$dir/duskvale-launcher.exe"
  cp "$fake_loader" "$dir/WebView2Loader.dll"
  "$wine_run" "$dir/duskvale-launcher.exe" </dev/null >"$work/first.out" 2>&1 &
  local first=$!
  # The first launcher holds the lock while its own box (the web view failed) is open.
  if ! "$wine_run" "$dialog" wait "$title" 90 "WebView2 Runtime" >/dev/null; then
    fail "second-launcher: the first launcher did not get past its set-up"
    kill "$first" 2>/dev/null || true
    return
  fi
  [ -e "$dir/games/duskvale/.dkv-launcher.lock" ] || fail "second-launcher: the first launcher holds no lock file"
  "$wine_run" "$dir/duskvale-launcher.exe" </dev/null >"$work/second.out" 2>&1 &
  local second=$!
  local text
  if text=$("$wine_run" "$dialog" wait "$title" 90 "already open" | tr -d '\r'); then
    echo "second-launcher: message box says: $text"
    [ "$text" = "$lock_text" ] || fail "second-launcher: the box says \"$text\""
    import -display "$DV_WINE_DISPLAY" -window root "$build/evidence/webview2-second-launcher.png" ||
      fail "second-launcher: no screenshot"
    "$wine_run" "$dialog" close "$title" "already open" || fail "second-launcher: the box could not be closed"
    local status=0
    wait "$second" || status=$?
    [ "$status" -eq 1 ] || fail "second-launcher: exit status $status, expected 1"
  else
    fail "second-launcher: no message box with the lock's text"
    kill "$second" 2>/dev/null || true
  fi
  kill -0 "$first" 2>/dev/null || fail "second-launcher: the first launcher ended"
  "$wine_run" "$dialog" close "$title" "WebView2 Runtime" || true
  wait "$first" || true
}
second_launcher

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "3 passed, 0 failed"
