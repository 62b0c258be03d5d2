#!/bin/sh
# Runs inside the self-extracting installer, from the folder it was unpacked into.
#
#   setup.sh [--dir FOLDER]                          install (default ~/.local/share/Duskvale)
#   setup.sh --update --dir FOLDER --wait-pid PID    the launcher's own update: silent, waits for
#                                                    that launcher to end, replaces it, starts the
#                                                    new one
#
# The launcher's files are replaced by renames, so a launcher that is still starting never sees a
# half-written program. The game (games/duskvale) and the player's files are never touched.
set -eu
# makeself unpacks with umask 077; the installed launcher is an ordinary per-user program.
umask 022

here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
version=$(cat "$here/VERSION")
program=duskvale-launcher
app_id=com.duskvale.launcher
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
wait_limit=${DUSKVALE_SETUP_WAIT_SECONDS:-120}

dir=
update=0
wait_pid=

say() { [ "$update" = 1 ] || printf '%s\n' "$*"; }
fail() {
  printf 'Duskvale setup: %s\n' "$*" >&2
  # A silent update has nobody watching its output: leave the reason beside the launcher.
  if [ "$update" = 1 ] && [ -n "$dir" ] && [ -d "$dir" ]; then
    printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >> "$dir/setup.log" 2>/dev/null || :
  fi
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --dir) [ $# -ge 2 ] || fail "--dir needs a folder."; dir=$2; shift 2 ;;
    --dir=*) dir=${1#--dir=}; shift ;;
    --update) update=1; shift ;;
    --wait-pid) [ $# -ge 2 ] || fail "--wait-pid needs a process id."; wait_pid=$2; shift 2 ;;
    -h|--help)
      printf 'Duskvale Launcher %s setup\n\n' "$version"
      printf '  (no options)      install into %s/Duskvale\n' "$data_home"
      printf '  --dir FOLDER      install into FOLDER instead\n'
      printf '  --update --dir FOLDER --wait-pid PID\n'
      printf '                    replace the launcher in FOLDER once process PID has ended, then start it\n'
      exit 0 ;;
    *) fail "unknown option: $1 (see --help)" ;;
  esac
done

[ -n "$dir" ] || dir=$data_home/Duskvale
case "$dir" in
  /*) ;;
  *) dir=$(pwd)/$dir ;;
esac
case "$dir" in
  *'
'*) fail "the folder name may not contain a line break." ;;
esac
if [ "$update" = 1 ]; then
  [ -n "$wait_pid" ] || fail "--update needs --wait-pid."
  case "$wait_pid" in
    ''|*[!0-9]*) fail "--wait-pid needs a process id, got '$wait_pid'." ;;
  esac
  [ -x "$dir/$program" ] || fail "no launcher is installed in $dir."
fi

# The launcher that started the update is gone once its process is, or once that process id runs
# another program (it was reused).
launcher_running() {
  exe=$(readlink "/proc/$wait_pid/exe" 2>/dev/null) || return 1
  case "$exe" in
    "$dir/$program"|"$dir/$program (deleted)") return 0 ;;
    *) return 1 ;;
  esac
}

if [ "$update" = 1 ]; then
  waited=0
  while launcher_running; do
    [ "$waited" -lt $((wait_limit * 10)) ] || fail "the launcher (process $wait_pid) did not end within $wait_limit seconds; nothing was replaced."
    sleep 0.1
    waited=$((waited + 1))
  done
fi

say "Installing Duskvale Launcher $version into $dir"
mkdir -p -- "$dir" || fail "could not create $dir."
[ -d "$dir" ] && [ ! -L "$dir" ] || fail "$dir is not a folder."

# Copy beside the target, then rename over it.
put() { # source, name, mode
  cp -- "$1" "$dir/.$2.setup-new" || fail "could not write $dir/$2."
  chmod "$3" "$dir/.$2.setup-new"
  mv -f -- "$dir/.$2.setup-new" "$dir/$2" || fail "could not replace $dir/$2."
}
put "$here/$program" "$program" 755
put "$here/duskvale.svg" duskvale.svg 644
put "$here/uninstall.sh" uninstall.sh 755
printf '%s\n' "$version" > "$dir/.VERSION.setup-new" && mv -f -- "$dir/.VERSION.setup-new" "$dir/VERSION"

# The menu entry. Exec quotes the path: inside the quotes \, ", ` and $ take a backslash, and the
# file format doubles every backslash once more; % is doubled for Exec's field codes.
exec_path=$(printf '%s' "$dir/$program" | sed -e 's/\\/\\\\\\\\/g' -e 's/"/\\\\"/g' -e 's/`/\\\\`/g' \
  -e 's/\$/\\\\$/g' -e 's/%/%%/g')
plain() { printf '%s' "$1" | sed -e 's/\\/\\\\/g'; }
applications=$data_home/applications
mkdir -p -- "$applications" || fail "could not create $applications."
entry=$applications/$app_id.desktop
{
  printf '[Desktop Entry]\n'
  printf 'Type=Application\n'
  printf 'Version=1.0\n'
  printf 'Name=Duskvale Launcher\n'
  printf 'Comment=Keeps Duskvale up to date and starts the game\n'
  printf 'Exec="%s"\n' "$exec_path"
  printf 'Path=%s\n' "$(plain "$dir")"
  printf 'Icon=%s\n' "$(plain "$dir/duskvale.svg")"
  printf 'Terminal=false\n'
  printf 'Categories=Game;\n'
  printf 'StartupNotify=true\n'
  printf 'X-Duskvale-Version=%s\n' "$version"
} > "$entry.setup-new" && mv -f -- "$entry.setup-new" "$entry" || fail "could not write $entry."
# Lets uninstall.sh remove the entry only while it still belongs to this folder.
printf '%s\n' "$entry" > "$dir/.desktop-entry"

if [ "$update" = 1 ]; then
  # The new launcher, detached from this installer.
  (cd -- "$dir" && setsid "./$program" </dev/null >/dev/null 2>&1 &) || fail "could not start the new launcher."
else
  say "Done. Start it from the applications menu or with: \"$dir/$program\""
  say "Uninstall with: \"$dir/uninstall.sh\" (add --purge to remove the game files and your settings too)"
fi
