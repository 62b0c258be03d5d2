#!/bin/sh
# Removes the Duskvale launcher from the folder this script is in. The game (games/duskvale beside
# the launcher) and the player's own files (logs, settings) stay unless --purge is given.
set -eu

dir=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
app_id=com.duskvale.launcher
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
cache_home=${XDG_CACHE_HOME:-$HOME/.cache}
purge=0
for arg in "$@"; do
  case "$arg" in
    --purge) purge=1 ;;
    -h|--help)
      printf 'Usage: uninstall.sh [--purge]\n  --purge  also remove the game folder (games/duskvale), your launcher settings and logs, and downloaded launcher updates\n'
      exit 0 ;;
    *) printf 'uninstall.sh: unknown option: %s\n' "$arg" >&2; exit 2 ;;
  esac
done

[ -f "$dir/duskvale-launcher" ] || { printf 'uninstall.sh: no launcher in %s\n' "$dir" >&2; exit 1; }

if [ -f "$dir/.desktop-entry" ]; then
  entry=$(cat "$dir/.desktop-entry")
  # Another installation may have taken the entry over since.
  if [ -f "$entry" ] && grep -qxF "Path=$(printf '%s' "$dir" | sed -e 's/\\/\\\\/g')" "$entry"; then
    rm -f -- "$entry"
  fi
fi
rm -f -- "$dir/duskvale-launcher" "$dir/duskvale.svg" "$dir/VERSION" "$dir/.desktop-entry" "$dir/setup.log"
if [ "$purge" = 1 ]; then
  rm -rf -- "$dir/games/duskvale"
  rmdir -- "$dir/games" 2>/dev/null || :
  rm -rf -- "$data_home/$app_id"
  # The downloaded launcher updates.
  rm -rf -- "$cache_home/duskvale-launcher"
fi
rm -f -- "$dir/uninstall.sh"
rmdir -- "$dir" 2>/dev/null || :
if [ -d "$dir" ]; then
  printf 'Duskvale Launcher removed; kept in %s: %s\n' "$dir" "$(ls -A "$dir" | tr '\n' ' ')"
else
  printf 'Duskvale Launcher removed.\n'
fi
