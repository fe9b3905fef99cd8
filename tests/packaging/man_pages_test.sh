#!/bin/sh
# Every manual page the build installs renders without a warning, carries
# the one header style of the package, and reads right once rendered: no
# quote opened inside another of its kind, none closed twice.
#   man_pages_test.sh SOURCE_DIR
set -u
src=$1
export LC_ALL=C.UTF-8 MANWIDTH=80
fail=0
pages=$(sed -n 's/^zul_install_man(\([^ )]*\).*/\1/p' "$src/cmake/manpages.cmake")
[ -n "$pages" ] || { echo "no pages listed in cmake/manpages.cmake"; exit 1; }
for page in $pages; do
  f=$src/$page
  name=$(basename "$page")
  title=$(echo "${name%.*}" | tr 'a-z' 'A-Z')
  section=${name##*.}
  manual="User Commands"
  [ "$section" = 8 ] && manual="System Administration"
  header=".TH $title $section 2026 zul-console \"$manual\""
  if [ "$(head -n 1 "$f")" != "$header" ]; then
    echo "$page: header is '$(head -n 1 "$f")', want '$header'"
    fail=1
  fi
  warnings=$(groff -ww -man -z "$f" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page: groff warns:"
    echo "$warnings"
    fail=1
  fi
  text=$(man -l "$f" 2>&1)
  if ! printf '%s\n' "$text" | head -n 1 | grep -q "^$title($section) *$manual *$title($section)\$"; then
    echo "$page: rendered heading is '$(printf '%s\n' "$text" | head -n 1)'"
    fail=1
  fi
  if ! printf '%s\n' "$text" | tail -n 1 | grep -q "^zul-console  *2026  *$title($section)\$"; then
    echo "$page: rendered footer is '$(printf '%s\n' "$text" | tail -n 1)'"
    fail=1
  fi
  broken=$(printf '%s\n' "$text" | grep -n -P '‘[^’]*‘|’’|“[^”]*“|””')
  if [ -n "$broken" ]; then
    echo "$page: broken quotes in the rendered text:"
    echo "$broken"
    fail=1
  fi
done
[ "$fail" -eq 0 ] && echo "pages checked: $pages"
exit "$fail"
