#!/bin/sh
# Installs a build tree and checks that the launchers come out set-user-ID
# root, and that an installation that cannot make them so fails and leaves no
# set-user-ID file behind.
#   install_test.sh <cmake> <build dir>
set -eu
cmake=$1
# The whole tree: the pages are installed from the top level.
script=$2/cmake_install.cmake
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"

"$cmake" -DCMAKE_INSTALL_PREFIX="$tmp/root" -P "$script" >"$tmp/root.log" 2>&1 ||
  { cat "$tmp/root.log"; exit 1; }
for p in savewrap loadwrap svcwrap; do
  got=$(stat -c '%u:%g %a' "$tmp/root/bin/$p")
  [ "$got" = "0:0 4755" ] || { echo "bin/$p is $got, want 0:0 4755"; exit 1; }
done
find "$tmp/root/share" -name vobddfc.trm | grep -q . || { echo "no example rules file"; exit 1; }
# One page for the three launchers, compressed; the other two names link to it.
man8=$(dirname "$(find "$tmp/root/share" -name savewrap.8.gz)")
[ -f "$man8/savewrap.8.gz" ] && [ ! -L "$man8/savewrap.8.gz" ] || { echo "no savewrap.8.gz page"; exit 1; }
for p in loadwrap svcwrap; do
  [ "$(readlink "$man8/$p.8.gz")" = savewrap.8.gz ] || { echo "$p.8.gz is no link to savewrap.8.gz"; exit 1; }
done
# Each page opens as a local file, installed and in the source tree.
if command -v man >/dev/null 2>&1; then
  src=$(cd "$(dirname "$0")/../../native" && pwd)
  for page in "$man8"/*.8.gz "$src"/savewrap.8 "$src"/loadwrap.8 "$src"/svcwrap.8; do
    MANWIDTH=80 man -l "$page" 2>"$tmp/man.err" | grep -q "savewrap, loadwrap, svcwrap" ||
      { echo "man -l $page does not show the page"; cat "$tmp/man.err"; exit 1; }
  done
fi

mkdir "$tmp/user"
chown 65534:65534 "$tmp/user"
if setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$cmake" -DCMAKE_INSTALL_PREFIX="$tmp/user" -P "$script" >"$tmp/user.log" 2>&1; then
  echo "installing as user 65534 succeeded"
  exit 1
fi
grep -q "owned by user 0" "$tmp/user.log" || { cat "$tmp/user.log"; exit 1; }
left=$(find "$tmp/user" -perm -4000)
[ -z "$left" ] || { echo "set-user-ID files left: $left"; exit 1; }
echo "ok"
