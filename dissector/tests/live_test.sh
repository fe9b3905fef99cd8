#!/bin/sh
# Captures real zul_test <-> rackd-sim sessions (the demo: the walkthrough
# script, then automatic acknowledgement of one DCA notification; then the
# largest request of each kind zul_test sends) on the loopback device and
# checks what the dissector shows of them. Run in a network namespace of its
# own (tools/nsrun --net).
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
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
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

# hex_list COUNT BYTE: a hexadecimal byte list as zul_test reads it.
hex_list() { i=0; while [ "$i" -lt "$1" ]; do printf '%s ' "$2"; i=$((i + 1)); done; }
"$bin/rackd-sim" >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
i=0
until grep -q "listening on" "$work/sim.out" 2>/dev/null; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "rackd-sim did not start:"
    cat "$work/sim.log"
    exit 1
  fi
  sleep 0.1
done
# bpa debug and csp debug fill the 4000-byte list; csp write table sends its
# 2028 data bytes; a query follows them.
large="bd $(hex_list 4000 0a)
sv 10
cd 80 00 00 00 00 01 01 02 $(hex_list 3992 a5)
cwt 3 0 $(hex_list 2028 11)
qlb"
if ! "$bin/zul_test" --wait 5 -s "$large" </dev/null >"$work/large.out" 2>&1; then
  echo "the large-request session failed:"
  tail -n 20 "$work/large.out"
  exit 1
fi
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=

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
# The largest requests are shown whole, and so is the query after them.
expect_msg BPA_DATA_REQUEST zulhs.length 4000
expect_msg CSP_REQUEST zulhs.length 4000
expect_msg CSP_REQUEST zulhs.csp.size 2028
expect_msg CSP_REQUEST zulhs.vport 16
# Nothing in a real session is malformed.
for flag in zulhs.bad_bop zulhs.too_long; do
  if cut -f "$(head -1 "$work/fields" | tr '\t' '\n' | grep -n "^$flag\$" | cut -d: -f1)" \
      "$work/fields" | grep -q 1; then
    echo "FAIL a real session shows $flag"
    failures=$((failures + 1))
  fi
done
finish
