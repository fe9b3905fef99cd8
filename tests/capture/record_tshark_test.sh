#!/bin/sh
# Recordings made by zul_test --record against rackd-sim, opened by tshark
# with the dissector: every message the server logged is decoded, nothing
# is malformed, and tshark's TCP analysis finds nothing to flag (no
# warning or error, checksums checked). Two sessions: the demo walkthrough
# with a request larger than one segment, and automatic acknowledgement of
# a DCA notification. Run in a network namespace of its own.
#   record_tshark_test.sh <hsproto.lua> <tshark> <bin dir>
set -eu
lua=$1
tshark=$2
bin=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
sim_pid=
zul_pid=
cleanup() {
  [ -n "$zul_pid" ] && kill "$zul_pid" 2>/dev/null
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
. "$root/dissector/tests/tshark_lib.sh"

# wait_for FILE TEXT: true once FILE holds TEXT, false after 10 s.
wait_for() {
  i=0
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -gt 100 ] && return 1
    sleep 0.1
  done
}

"$bin/rackd-sim" -v >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
wait_for "$work/sim.out" "listening on" || { echo "rackd-sim did not start"; exit 1; }

# Session 1: the walkthrough, then 1900 raw bytes to a BPA (two segments).
cp "$root/demo/walkthrough.zul" "$work/session1.zul"
printf '\nbd' >>"$work/session1.zul"
i=0
while [ "$i" -lt 1900 ]; do
  printf ' 0a' >>"$work/session1.zul"
  i=$((i + 1))
done
"$bin/zul_test" --record "$work/session1.pcap" --wait 5 -f "$work/session1.zul" \
  </dev/null >"$work/session1.out" 2>&1 || { echo "session 1 failed:"; cat "$work/session1.out"; exit 1; }

# Session 2: a notification acknowledged automatically, then quit.
mkfifo "$work/in"
exec 3<>"$work/in"
"$bin/zul_test" --record "$work/session2.pcap" <&3 >"$work/session2.out" 2>&1 &
zul_pid=$!
printf 'aad\n' >&3
wait_for "$work/session2.out" "Starting Auto DCA Async Acking" || { echo "no aad"; exit 1; }
kill -USR1 "$sim_pid"
wait_for "$work/session2.out" "TRIP TIME" || { echo "no notification"; exit 1; }
wait_for "$work/sim.log" "DCA acknowledgement recorded" || { echo "no acknowledgement"; exit 1; }
printf 'quit\n' >&3
wait "$zul_pid" || { echo "session 2 failed:"; cat "$work/session2.out"; exit 1; }
zul_pid=
chmod 644 "$work"/*.pcap

check() {
  session=$1
  client=$2
  capture=$work/$session.pcap
  # What the server logged for this client: each request and reply once.
  want=$(grep -c "client $client [^ ]* \(->\|<-\)" "$work/sim.log")
  run_tshark -n -r "$capture" -o tcp.desegment_tcp_streams:TRUE -T fields -e zulhs.msg \
    >"$work/$session.msgs" 2>"$work/tshark.err"
  if grep -qi "lua" "$work/tshark.err"; then
    echo "FAIL $session: tshark reported a Lua error:"
    cat "$work/tshark.err"
    failures=$((failures + 1))
  fi
  got=$(tr ',' '\n' <"$work/$session.msgs" | grep -c .)
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $session: tshark decodes $got messages, the server logged $want"
    failures=$((failures + 1))
  fi
  flagged=$(run_tshark -n -r "$capture" \
    -Y 'tcp.analysis.flags || _ws.malformed || zulhs.bad_bop || zulhs.too_long || zulhs.short' \
    2>/dev/null)
  if [ -n "$flagged" ]; then
    echo "FAIL $session: frames flagged:"
    echo "$flagged"
    failures=$((failures + 1))
  fi
  run_tshark -n -r "$capture" -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE \
    -q -z expert >"$work/$session.expert" 2>/dev/null
  if grep -q '^\(Errors\|Warnings\) (' "$work/$session.expert"; then
    echo "FAIL $session: expert information above notes:"
    cat "$work/$session.expert"
    failures=$((failures + 1))
  fi
}

check session1 1
check session2 2
grep -q "BPA_DATA_REQUEST" "$work/session1.msgs" || {
  echo "FAIL session1: the large BPA request is not decoded"
  failures=$((failures + 1))
}
for name in BPA_ASYNC BPA_NO_DATA_REQUEST; do
  grep -q "$name" "$work/session2.msgs" || {
    echo "FAIL session2: no $name"
    failures=$((failures + 1))
  }
done
finish
