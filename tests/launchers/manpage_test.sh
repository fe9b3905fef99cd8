#!/bin/sh
# The launchers' manual page renders and says what users and administrators
# must know about them: each line below must appear in the rendered text.
#   manpage_test.sh <page>
set -eu
page=$1
if ! command -v man >/dev/null 2>&1; then
  echo "man is not installed"
  exit 77
fi
# Wide enough that no phrase is broken or hyphenated across lines.
text=$(MANWIDTH=400 man -l "$page" 2>&1 | tr -s ' \n' '  ')
status=0
while IFS= read -r phrase; do
  case "$text" in
    *"$phrase"*) ;;
    *) echo "$page does not say: $phrase"; status=1 ;;
  esac
done <<'PHRASES'
so that interpreter is checked in the same way
An interpreter named by a relative path is refused
A command built with a relative library search path
commands run through it must use absolute library search paths
still end the command as they would any program
handles or ignores these signals itself
command missing or not trusted: not shown to a caller who cannot look there
it never shows where a link there points
LOGGING Every run that reaches its end leaves one record in the system log
with the facility authpriv
The records are found with journalctl -t savewrap
and in /var/log/auth.log
The log never holds a launch up
a control character or a byte outside printable ASCII is shown as \xHH.
PHRASES
exit $status
