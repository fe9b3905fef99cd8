#!/bin/sh
# Captures a real zul_test <-> rackd-sim session (the demo: the walkthrough
# script, then automatic acknowledgement of one DCA notification) on the
# loopback device and checks what the dissector shows of it. Run in a
# network namespace of its own (tools/nsrun --net).
#   live_test.sh <hsproto.lua> <tshark> <tcpdump> <bin dir>
set -eu
lua=$1
tshark=$2
tcpdump=$3
bin=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
dump_pid=
cleanup() {
  if [ -n "$dump_pid" ]; then
    kill "$dump_pid" 2>/dev/null || true
    wait "$dump_pid" 2>/dev/null || true
  fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
. "$here/tshark_lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "capturing on the loopback device needs root"
  exit 77
fi

# -U and --immediate-mode hand each packet to the file at once, so nothing is
# lost when tcpdump is stopped;
# -Z root keeps tcpdump from switching to a user who cannot write $work.
"$tcpdump" -i lo -U --immediate-mode -B 16384 -s 0 -Z root -w "$work/live.pcap" tcp port 8877 2>"$work/tcpdump.err" &
dump_pid=$!
i=0
until grep -q "listening on" "$work/tcpdump.err" 2>/dev/null; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$dump_pid" 2>/dev/null; then
    echo "tcpdump did not start:"
    cat "$work/tcpdump.err"
    exit 1
  fi
  sleep 0.1
done

if ! "$root/tools/demo" "$bin" >"$work/demo.out" 2>&1; then
  echo "the demo session failed:"
  cat "$work/demo.out"
  exit 1
fi
sleep 0.3
kill -INT "$dump_pid"
wait "$dump_pid" || true
dump_pid=
chmod 644 "$work/live.pcap"
decode "$work/live.pcap"

# expect_msg MESSAGE FIELD VALUE: some frame that carries MESSAGE shows
# VALUE (one of the field's comma-separated values) in FIELD.
expect_msg() {
  if ! awk -F '\t' -v msg="$1" -v name="$2" -v want="$3" '
      NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
      {
        nm = split($(col["zulhs.msg"]), msgs, ",")
        hit = 0
        for (i = 1; i <= nm; i++) if (msgs[i] == msg) hit = 1
        if (!hit) next
        nv = split($(col[name]), vals, ",")
        for (i = 1; i <= nv; i++) if (vals[i] == want) found = 1
      }
      END { exit found ? 0 : 1 }' "$work/fields"; then
    echo "FAIL no $1 message shows $2 = '$3'"
    failures=$((failures + 1))
  fi
}

# Queries: the default frame's BPAs 8 and 9, CSPs 16 to 18, the remote
# host 10.0.0.2 and the addresses list.
expect_msg QUERY_BPAS_REQUEST zulhs.length 0
expect_msg QUERY_BPAS_RESPONSE zulhs.list.vport 0x00000008
expect_msg QUERY_BPAS_RESPONSE zulhs.list.vport 0x00000009
expect_msg QUERY_CSPS_RESPONSE zulhs.list.vport 0x00000012
expect_msg QUERY_GLOBAL_IPS_RESPONSE zulhs.list.ip 0x0a000002
expect_msg QUERY_REMOTE_BPAS_REQUEST zulhs.ip 0x0a000002
expect_msg QUERY_REMOTE_BPAS_RESPONSE zulhs.list.vport 0x00000038
expect_msg QUERY_VEK_MTMS_REQUEST zulhs.ip 0x0a000002
# Registrations with the client's address 1.1.1.1 and start time.
expect_msg REG_ZUL_REQUEST zulhs.ip 0x01010101
expect_msg REG_ZUL_REQUEST zulhs.start_time 0x0000000100000001
expect_msg REG_MASK_REQUEST zulhs.reg_mask 0x00000060
# BPA pass-through: NOP, and a JTAG read of chip 0 register 0x0010 in cage 1.
expect_msg BPA_DATA_REQUEST zulhs.bpa.cmd 0x0a
expect_msg BPA_DATA_REQUEST zulhs.dca.minor 0x72
expect_msg BPA_DATA_RESPONSE zulhs.dca.reg_value 0x01000010
expect_msg BPA_DATA_RESPONSE zulhs.dca.minor 0x77
# CSP pass-through on vport 16.
expect_msg CSP_REQUEST zulhs.vport 16
expect_msg CSP_REQUEST zulhs.csp.command "CEC NAME"
expect_msg CSP_RESPONSE zulhs.csp.text cec-alpha
expect_msg CSP_RESPONSE zulhs.csp.cage 0x01
expect_msg CSP_RESPONSE zulhs.scom.data 0x0123456789abcdef
expect_msg CSP_RESPONSE zulhs.scom.chip 0x00000002
expect_msg CSP_RESPONSE zulhs.scratchpad.scn 100
expect_msg CSP_RESPONSE zulhs.scratchpad.epid 2007
expect_msg CSP_REQUEST zulhs.csp.close_kind 0x80
expect_msg CSP_REQUEST zulhs.csp.file_id 7
# The DCA notification and its automatic acknowledgement (sequence 1).
expect_msg BPA_ASYNC zulhs.dca.async_type 0x41
expect_msg BPA_ASYNC zulhs.dca.async_seq 0x0001
expect_msg BPA_NO_DATA_REQUEST zulhs.dca.minor 0x41
expect_msg BPA_NO_DATA_REQUEST zulhs.dca.async_seq 0x0001
expect_verbose "DCA notification: SWITCH CHIP ATTENTION (0x41)"
# Nothing in a real session is malformed.
if cut -f "$(head -1 "$work/fields" | tr '\t' '\n' | grep -n '^zulhs.bad_bop$' | cut -d: -f1)" \
    "$work/fields" | grep -q 1; then
  echo "FAIL a real session shows a bad begin-of-packet marker"
  failures=$((failures + 1))
fi
finish
