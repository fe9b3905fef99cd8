#!/bin/sh
# journald-sandbox from the shell: a command's standard output, streamed to
# journald with systemd-cat, comes back from the journal directory.
#   journald_sandbox_test.sh PATH/TO/journald-sandbox
set -u
sandbox=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$sandbox" "$dir" sh -c 'echo "hello from $JOURNAL_DIR" | systemd-cat -t zul-sandbox-test'
rc=$?
[ "$rc" -eq 77 ] && exit 77
[ "$rc" -eq 0 ] || { echo "journald-sandbox ended with $rc"; exit 1; }
got=$(journalctl --directory "$dir" -o cat SYSLOG_IDENTIFIER=zul-sandbox-test)
[ "$got" = "hello from $dir" ] || { echo "journal holds: '$got'"; exit 1; }
echo "journal holds: $got"
