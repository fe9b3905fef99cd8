#!/bin/sh
# The conformance suite against rackd-sim: the live run records every
# script's conversation, each recording is then served by rackd-sim
# --replay --replay-strict and the same scripts run again. Both runs pass
# and every expectation has the same result in both. Then the runner's own
# verdicts: a wrong frame value, a server that is not there, a replay that
# diverges and a missing parameter each end non-zero with the right count.
#   conformance_test.sh <bin dir> <work dir>
set -u
bin=$1
work=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
run=$root/conformance/run
rm -rf "$work"
mkdir -p "$work" || exit 1
failures=0

fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# runner NAME [options...]: runs the suite into $work/NAME, keeping its
# output in $work/NAME.out and its status in $status.
runner() {
  name=$1
  shift
  "$run" --bin "$bin" --out "$work/$name" "$@" >"$work/$name.out" 2>&1
  status=$?
}

# summary NAME: the runner's last line.
summary() {
  tail -n 1 "$work/$1.out"
}

# results NAME: each expectation's result without its reason.
results() {
  sed -E 's/^([^:]*: (not )?ok [0-9]+ - [^:]*).*/\1/' "$work/$1/results.txt"
}

# The whole suite, live and recorded.
runner live --record "$work/recordings"
total=$(find "$root/conformance" -name '*.zul' -exec cat {} + |
  grep -cE '^[[:space:]]*expect([[:space:]]|$)')
scripts=$(find "$root/conformance" -name '*.zul' | wc -l)
want="conformance: $total expectations in $scripts scripts: $total passed, 0 failed"
if [ "$status" -ne 0 ] || [ "$(summary live)" != "$want" ]; then
  fail "live run: status $status, want 0 and \"$want\":"
  cat "$work/live.out"
fi
for f in "$work"/live/junit/*.xml; do
  grep -q '<testsuite ' "$f" || fail "no JUnit report in $f"
done
[ "$(find "$work/live/junit" -name '*.xml' | wc -l)" -eq "$scripts" ] || fail "not one JUnit report per script"

# The same scripts against the recordings, but for those that are live
# only.
live_only=$(cd "$root/conformance" && grep -rl --include='*.zul' '^# conformance: live only' . |
  sed 's,^\./,,')
skipped=$(echo "$live_only" | grep -c .)
skipped_total=0
for script in $live_only; do
  n=$(grep -cE '^[[:space:]]*expect([[:space:]]|$)' "$root/conformance/$script")
  skipped_total=$((skipped_total + n))
done
replayed=$((total - skipped_total))
want="conformance: $replayed expectations in $((scripts - skipped)) scripts: $replayed passed, 0 failed"
case $skipped in
  0) ;;
  1) want="$want (1 live-only script not replayed)" ;;
  *) want="$want ($skipped live-only scripts not replayed)" ;;
esac
runner replay --replay "$work/recordings"
if [ "$status" -ne 0 ] || [ "$(summary replay)" != "$want" ]; then
  fail "replayed run: status $status, want 0 and \"$want\":"
  cat "$work/replay.out"
fi
for script in $live_only; do echo "$script: "; done >"$work/live-only"
results live | grep -vF -f "$work/live-only" >"$work/live.results"
results replay >"$work/replay.results"
if ! diff -u "$work/live.results" "$work/replay.results"; then
  fail "the expectations' results differ between the live and the replayed run"
fi

# Runs that must fail: NAME, expected status, text the output must hold.
printf 'LOCAL_BPAS=8,10\n' | cat "$root/conformance/frame.params" - >"$work/wrong.params"
local_total=$(grep -cE '^expect' "$root/conformance/queries/local.zul")
local_bpas=$(grep -c '^expect.*vports=@LOCAL_BPAS@' "$root/conformance/queries/local.zul")
runner wrong_value --params "$work/wrong.params" queries/local.zul
wrong_value="$status|conformance: $local_total expectations in 1 script: $((local_total - local_bpas)) passed, $local_bpas failed"

runner no_server --host 127.0.0.1 --port 9 queries/local.zul
no_server="$status|conformance: $local_total expectations in 1 script: 0 passed, $local_total failed (1 script did not run cleanly"

mkdir -p "$work/swapped"
cp "$work/recordings/queries-global.pcap" "$work/swapped/registration-zul.pcap"
runner diverged --replay "$work/swapped" registration/zul.zul
diverged="$status|conformance: registration/zul.zul: the replay diverged"

grep -v '^LOCAL_CSPS=' "$root/conformance/frame.params" >"$work/missing.params"
runner missing --params "$work/missing.params" queries/local.zul
missing="$status|conformance: queries/local.zul:"

for case in "wrong_value|1|$wrong_value" "no_server|1|$no_server" "diverged|1|$diverged" \
  "missing|2|$missing"; do
  name=${case%%|*}
  rest=${case#*|}
  want_status=${rest%%|*}
  rest=${rest#*|}
  got_status=${rest%%|*}
  text=${rest#*|}
  if [ "$got_status" -ne "$want_status" ] || ! grep -qF -- "$text" "$work/$name.out"; then
    fail "$name: status $got_status, want $want_status and a line with \"$text\":"
    cat "$work/$name.out"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo ok
