#!/bin/sh
# A tcpdump capture of the demo (tools/demo: the walkthrough script, then
# an interactive session that acknowledges one DCA notification) replayed
# by rackd-sim --replay-strict: both sessions run again against the replay
# and print what they printed against the live server (trip times aside),
# and the replay ends with status 0 (nothing diverged). Run in a network
# namespace of its own (tools/nsrun --net).
#   demo_replay_test.sh <tcpdump> <bin dir>
set -eu
tcpdump=$1
bin=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
dump_pid=
sim_pid=
zul_pid=
cleanup() {
  [ -n "$zul_pid" ] && kill "$zul_pid" 2>/dev/null
  for pid in $dump_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

if [ "$(id -u)" -ne 0 ]; then
  echo "capturing on the loopback device needs root"
  exit 77
fi

# wait_for FILE TEXT: true once FILE holds TEXT, false after 10 s.
wait_for() {
  i=0
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -gt 100 ] && return 1
    sleep 0.1
  done
}

"$tcpdump" -i lo -U --immediate-mode -B 16384 -s 0 -Z root -w "$work/demo.pcap" tcp port 8877 \
  2>"$work/tcpdump.err" &
dump_pid=$!
wait_for "$work/tcpdump.err" "listening on" || { echo "tcpdump did not start"; exit 1; }
if ! "$root/tools/demo" "$bin" >"$work/demo.out" 2>&1; then
  echo "the demo failed:"
  cat "$work/demo.out"
  exit 1
fi
sleep 0.3
kill -INT "$dump_pid"
wait "$dump_pid" || true
dump_pid=

"$bin/rackd-sim" --replay "$work/demo.pcap" --replay-strict >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
wait_for "$work/sim.out" "listening on" || { echo "rackd-sim did not start:"; cat "$work/sim.err"; exit 1; }

# The two sessions as the demo runs them, framed as the demo frames them.
mkfifo "$work/script-in" "$work/session-in"
exec 3<>"$work/script-in" 4<>"$work/session-in"
{
  echo "== zul_test -f demo/walkthrough.zul"
  "$bin/zul_test" -f "$root/demo/walkthrough.zul" <&3
  echo
  echo "== zul_test -f demo/walkthrough.zul ended with status $?"
} >"$work/replay.out"
# The command is typed before the program starts, so it is in before the
# notification's recorded time comes.
printf 'aad\n' >&4
"$bin/zul_test" <&4 >"$work/session.out" &
zul_pid=$!
wait_for "$work/session.out" "TRIP TIME" || { echo "no notification"; cat "$work/session.out"; exit 1; }
printf 'quit\n' >&4
wait "$zul_pid" || true
zul_pid=
{
  echo
  echo "== automatic DCA acknowledgement (interactive: aad, then the server sends a notification)"
  cat "$work/session.out"
  echo
  echo "== rackd-sim saw the acknowledgement:"
} >>"$work/replay.out"
kill -TERM "$sim_pid"
status=0
wait "$sim_pid" || status=$?
sim_pid=

# section FILE: the two sessions' output, trip times masked.
section() {
  awk '/^== zul_test -f demo\/walkthrough.zul$/ { on = 1 }
       /^== rackd-sim saw the acknowledgement:/ { on = 0 }
       on' "$1" | sed -E 's/TRIP TIME     : -?[0-9]+ usec/TRIP TIME     : * usec/'
}
failures=0
section "$work/demo.out" >"$work/live.sections"
section "$work/replay.out" >"$work/replay.sections"
if ! grep -q "DCA ASYNC" "$work/live.sections"; then
  echo "FAIL the demo shows no notification"
  failures=$((failures + 1))
fi
if ! diff -u "$work/live.sections" "$work/replay.sections"; then
  echo "FAIL the replayed sessions print otherwise than the live ones"
  failures=$((failures + 1))
fi
if [ "$status" -ne 0 ] || [ -s "$work/sim.err" ]; then
  echo "FAIL the replay ended with $status:"
  cat "$work/sim.err"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo ok
