#!/bin/sh
# Records real zul_test <-> rackd-sim sessions on the loopback device, for
# the dissector bench to build its large capture from:
#   1. the demo (tools/demo): the walkthrough script run with -f, whose
#      requests leave in bursts, and an interactive session that has one DCA
#      notification acknowledged;
#   2. the walkthrough typed at an interactive zul_test one line at a time,
#      each line after the reply to the one before, as an operator works.
# Needs root (tcpdump) and is run in a network namespace of its own
# (tools/nsrun --net), so port 8877 and the capture hold only these sessions.
#   record_sessions.sh <bin dir> <out.pcap>
set -eu
bin=$1
out=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
dump_pid=
sim_pid=
zul_pid=
cleanup() {
  for pid in $zul_pid $sim_pid $dump_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for FILE TEXT [COUNT]: true once FILE holds TEXT on COUNT lines (1),
# false after ten seconds.
wait_for() {
  i=0
  while [ "$(grep -cF -- "$2" "$1" 2>/dev/null)" -lt "${3:-1}" ]; do
    i=$((i + 1))
    [ "$i" -gt 200 ] && return 1
    sleep 0.05
  done
  return 0
}

tcpdump -i lo -U --immediate-mode -B 16384 -s 0 -Z root -w "$out" tcp port 8877 \
  2>"$work/tcpdump.err" &
dump_pid=$!
wait_for "$work/tcpdump.err" "listening on" || { cat "$work/tcpdump.err" >&2; exit 1; }

"$root/tools/demo" "$bin" >"$work/demo.out" 2>&1 || { cat "$work/demo.out" >&2; exit 1; }

"$bin/rackd-sim" >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
wait_for "$work/sim.out" "listening on" || { cat "$work/sim.log" >&2; exit 1; }
mkfifo "$work/in"
exec 3<>"$work/in"
"$bin/zul_test" <&3 >"$work/session.out" 2>&1 &
zul_pid=$!
wait_for "$work/session.out" "Socket Open." || { cat "$work/session.out" >&2; exit 1; }
replies=0
while IFS= read -r line; do
  printf '%s\n' "$line" >&3
  # Lines that send wait for their reply (every reply ends with its trip
  # time); settings and help send nothing and are given a moment.
  case "$line" in
    help | s[ivm]\ * | sv\ *) sleep 0.05 ;;
    *)
      replies=$((replies + 1))
      wait_for "$work/session.out" "TRIP TIME" "$replies" ||
        { echo "no reply to: $line" >&2; exit 1; }
      ;;
  esac
done <"$root/demo/walkthrough.zul"
printf 'quit\n' >&3
wait "$zul_pid" || true
zul_pid=
sleep 0.3
kill -INT "$dump_pid"
wait "$dump_pid" || true
dump_pid=
