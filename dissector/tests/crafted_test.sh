#!/bin/sh
# Crafted captures for the dissector: a message split across segments, a
# header split across segments, several messages in one segment, malformed
# frames (bad begin-of-packet marker, a reply past the largest a server
# sends), the largest requests zul_test sends and the payload decoders the
# live session does not reach.
#   crafted_test.sh <hsproto.lua> <tshark> <text2pcap>
set -eu
lua=$1
tshark=$2
text2pcap=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
chmod 755 "$work"
. "$here/tshark_lib.sh"

# Little-endian hexadecimal of a number, as the header carries it.
le16() { printf '%02x %02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { printf '%02x %02x %02x %02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
# fill COUNT BYTE: COUNT bytes of the given value.
fill() { i=0; while [ "$i" -lt "$1" ]; do printf '%s ' "$2"; i=$((i + 1)); done; }
zeros() { fill "$1" 00; }
hex() { printf '%s' "$1" | od -An -v -tx1; }
# hdr MAJOR MINOR LENGTH VPORT CAGE [CORRELATOR]: a 30-byte header; the
# correlator's 16 bytes are zero unless given.
hdr() { echo "ab ab ab ab $1 $2 $(le16 "$3") $(le32 "$4") $5 00 ${6:-$(zeros 16)}"; }

# pkt DIRECTION BYTES...: one TCP segment; O and I are the two directions of
# one connection between ports 40000 and 8877 (the dissector tells requests
# from replies by their opcodes). text2pcap numbers each direction's bytes on.
pkt() {
  dir=$1
  shift
  echo "$dir" >>"$work/cap.txt"
  echo "$*" | tr -s ' ' '\n' | grep . | awk '
    { b[n++] = $0 }
    END { for (i = 0; i < n; i += 16) {
            line = sprintf("%06x", i)
            for (j = i; j < i + 16 && j < n; j++) line = line " " b[j]
            print line } }' >>"$work/cap.txt"
}
# split_pkt DIRECTION CUT BYTES...: the bytes in two segments, the first CUT long.
split_pkt() {
  dir=$1
  cut=$2
  shift 2
  all=$(echo "$*" | tr -s ' ' '\n' | grep .)
  pkt "$dir" $(echo "$all" | head -n "$cut")
  pkt "$dir" $(echo "$all" | tail -n +"$((cut + 1))")
}

: >"$work/cap.txt"
# 1: query local BPAs; 2+3: its reply with three vports, cut inside the payload.
pkt O "$(hdr 10 11 0 0 00)"
split_pkt I 34 "$(hdr 10 12 12 0 00) $(le32 8) $(le32 9) $(le32 10)"
# 4+5: a registration-mask request with its header cut after 10 bytes.
split_pkt O 10 "$(hdr 20 40 16 0 00) $(le32 0x01010101) 01 00 00 00 01 00 00 00 $(le32 0x24)"
# 6: two replies in one segment: a registration failure and an error reply.
pkt I "$(hdr 20 42 4 0 00) $(le32 1008) $(hdr b0 00 4 0 00) $(le32 1001)"
# 7: a bad begin-of-packet marker alone, as the socket attack sends it.
pkt O "ab ab ab ac"
# 8: the stream goes on: a DCA notification ('P', sequence 0x0102, DCA cage 3).
pkt I "$(hdr a0 71 20 8 00) 7a 01 50 03 00 07 01 02 $(zeros 8) de ad be ef"
# 9: its automatic acknowledgement.
pkt O "$(hdr 80 51 17 8 03) 71 00 03 00 00 02 41 00 00 01 00 00 00 00 00 01 02"
# 10: a JTAG read reply for chips 0 and 2: consecutive register values.
pkt I "$(hdr 80 55 24 8 ff) 00 00 00 00 02 72 00 05 01 01 00 00 00 00 12 34 11 11 11 11 22 22 22 22"
# 11: a get-cage reply whose location names unit 19 (cage 9); an empty vport
#     list; and a failure reply too short for its return code.
pkt I "$(hdr 40 58 16 2 00) 80 00 00 00 00 01 01 04 $(hex 55.19-P1) $(hdr 10 15 0 0 00) $(hdr 10 13 2 0 00) eb 03"
# 12: a reply whose length is past the 2000 bytes a server sends.
pkt I "$(hdr 10 2d 3000 0 00) 0a 00 00 02"
# 13 to 17: the largest request of each kind zul_test sends (bpa debug and csp
# debug with 4000 bytes, csp write table with 2028 data bytes), each followed
# in its segment by another request; the last one cut where a 1500-byte link
# would cut it.
bpa_debug="$(hdr 80 54 4000 8 00) 0a $(fill 3999 5a)"
pkt O "$bpa_debug $(hdr 10 11 0 0 00)"
pkt O "$(hdr 40 57 4000 16 00) 80 00 00 00 00 01 01 02 $(fill 3992 a5) $(hdr 10 14 0 0 00)"
pkt O "$(hdr 40 57 2048 16 00) 80 00 00 00 00 02 08 19 00 00 00 03 00 00 00 00 00 00 07 ec \
  $(fill 2028 11) $(hdr 10 26 0 0 00)"
split_pkt O 1448 "$bpa_debug $(hdr 10 1a 0 0 00)"

"$text2pcap" -q -D -T 40000,8877 "$work/cap.txt" "$work/crafted.pcapng" 2>"$work/text2pcap.err" ||
  { cat "$work/text2pcap.err"; exit 1; }
chmod 644 "$work/crafted.pcapng"
decode "$work/crafted.pcapng"

expect 1 zulhs.msg QUERY_BPAS_REQUEST
# the first part of the split reply is not a message yet
expect 2 zulhs.msg ""
expect 3 zulhs.msg QUERY_BPAS_RESPONSE
expect 3 zulhs.length 12
expect 3 zulhs.list.vport "0x00000008,0x00000009,0x0000000a"
expect 4 zulhs.msg ""
expect 5 zulhs.msg REG_MASK_REQUEST
expect 5 zulhs.ip 0x01010101
expect 5 zulhs.start_time 0x0000000100000001
expect 5 zulhs.reg_mask 0x00000024
expect_verbose "Registration mask: 0x00000024 (HS_BPA | HS_ZUL_MASTER)"
expect 6 zulhs.msg "REG_MASK_FAILURE,HS_ERROR"
expect 6 zulhs.rc "0x000003f0,0x000003e9"
expect_verbose "Return code: HS_DUPLICATE_REG (0x000003f0)"
expect_verbose "Return code: HS_INVALID_MAJOR_OPCODE (0x000003e9)"
expect 7 zulhs.msg ""
expect 7 zulhs.bad_bop 1
expect_verbose "Bad begin-of-packet marker ABABABAC"
expect 8 zulhs.msg BPA_ASYNC
expect 8 zulhs.dca.async_type 0x50
expect 8 zulhs.dca.async_seq 0x0102
expect 8 zulhs.dca.cage "0x01,0x03"
expect_verbose "DCA notification: POWER ON COMPLETE (0x50)"
expect 9 zulhs.msg BPA_NO_DATA_REQUEST
expect 9 zulhs.dca.minor 0x41
expect 9 zulhs.dca.async_seq 0x0102
expect 9 zulhs.cage 0x03
expect 10 zulhs.msg BPA_DATA_RESPONSE
expect 10 zulhs.dca.chip_mask 0x05
expect 10 zulhs.dca.reg_addr 0x1234
expect 10 zulhs.dca.reg_value "0x11111111,0x22222222"
expect 11 zulhs.msg "CSP_RESPONSE,QUERY_CSPS_RESPONSE,QUERY_BPAS_FAILURE"
expect 11 zulhs.csp.command "GET CAGE"
expect 11 zulhs.csp.location "55.19-P1"
expect 11 zulhs.csp.cage 0x09
expect 11 zulhs.list.vport ""
expect 11 zulhs.short 1
expect_verbose "Payload too short for its message: 2 bytes, 4 needed"
expect 12 zulhs.too_long 1
expect_verbose "Payload length 3000 is past the 2000 bytes a server sends"
expect 12 zulhs.minor 0x2d
expect 13 zulhs.msg "BPA_DATA_REQUEST,QUERY_BPAS_REQUEST"
expect 13 zulhs.length "4000,0"
expect 13 zulhs.bpa.cmd 0x0a
expect 14 zulhs.msg "CSP_REQUEST,QUERY_CSPS_REQUEST"
expect 14 zulhs.length "4000,0"
expect 14 zulhs.csp.command "CEC NAME"
expect 15 zulhs.msg "CSP_REQUEST,QUERY_GLOBAL_IPS_REQUEST"
expect 15 zulhs.csp.command "WRITE TABLE"
expect 15 zulhs.csp.size 2028
expect 16 zulhs.msg ""
expect 17 zulhs.msg "BPA_DATA_REQUEST,QUERY_GLOBAL_BPAS_REQUEST"
expect 17 zulhs.length "4000,0"
for frame in 13 14 15 16 17; do
  expect "$frame" zulhs.too_long ""
done

# A summary with a display filter builds a tree that is never shown; the
# filter must still find the payload's fields in it.
run_tshark -n -r "$work/crafted.pcapng" -Y 'zulhs.dca.async_type == 0x50' \
  -o 'gui.column.format:"No.","%m"' >"$work/filtered" 2>/dev/null
filtered=$(tr -d ' ' <"$work/filtered")
if [ "$filtered" != 8 ]; then
  echo "FAIL a display filter on a payload field finds frames '$filtered', want '8'"
  failures=$((failures + 1))
fi

# Each reply is linked to the request it answers: a response, a failure and
# HS_ERROR; replies in another order than their requests, told apart by
# opcode, by vport and by correlator; a notification and a reply without a
# request are linked to nothing. text2pcap spaces the frames 1 us apart.
: >"$work/cap.txt"
csp_head="80 00 00 00 00 01 01 02"
pkt O "$(hdr 10 14 0 0 00)"                                  # 1
pkt I "$(hdr 10 15 4 0 00) $(le32 16)"                       # 2 answers 1
pkt O "$(hdr 40 57 8 16 00) $csp_head"                       # 3
pkt O "$(hdr 80 54 2 8 00) 0a 00"                            # 4
pkt I "$(hdr 80 55 2 8 00) 5b 00"                            # 5 answers 4
pkt I "$(hdr 40 58 8 16 00) $csp_head"                       # 6 answers 3
pkt O "$(hdr 10 11 0 0 00)"                                  # 7
pkt I "$(hdr 10 13 4 0 00) $(le32 1003)"                     # 8 answers 7
pkt O "$(hdr 20 34 12 0 00) $(zeros 12)"                     # 9
pkt I "$(hdr b0 00 4 0 00) $(le32 1001)"                     # 10 answers 9
pkt O "$(hdr 40 57 8 16 00 "$(fill 16 01)") $csp_head"       # 11
pkt O "$(hdr 40 57 8 16 00 "$(fill 16 02)") $csp_head"       # 12
pkt I "$(hdr 40 58 8 16 00 "$(fill 16 02)") $csp_head"       # 13 answers 12
pkt I "$(hdr 40 58 8 16 00 "$(fill 16 01)") $csp_head"       # 14 answers 11
pkt O "$(hdr 40 57 8 17 00) $csp_head"                       # 15
pkt O "$(hdr 40 57 8 18 00) $csp_head"                       # 16
pkt I "$(hdr 40 58 8 18 00) $csp_head"                       # 17 answers 16
pkt I "$(hdr 40 58 8 17 00) $csp_head"                       # 18 answers 15
pkt I "$(hdr a0 71 16 8 00) 7a 01 50 03 00 07 01 02 $(zeros 8)" # 19 a notification
pkt I "$(hdr 10 15 0 0 00)"                                  # 20 answers nothing
"$text2pcap" -q -D -T 40000,8877 "$work/cap.txt" "$work/links.pcapng" 2>"$work/text2pcap.err" ||
  { cat "$work/text2pcap.err"; exit 1; }
chmod 644 "$work/links.pcapng"
decode "$work/links.pcapng"
# reply frame, request frame, response time ("-" for none)
while read -r reply request time; do
  [ "$request" = - ] && request=""
  [ "$time" = - ] && time=""
  expect "$reply" zulhs.request_in "$request"
  expect "$reply" zulhs.time "$time"
done <<LINKS
2 1 0.000001000
5 4 0.000001000
6 3 0.000003000
8 7 0.000001000
10 9 0.000001000
13 12 0.000001000
14 11 0.000003000
17 16 0.000001000
18 15 0.000003000
19 - -
20 - -
LINKS
# A single pass cannot know a request's reply; two passes show it.
decode "$work/links.pcapng" -2
while read -r request reply; do
  expect "$request" zulhs.response_in "$reply"
done <<LINKS
1 2
3 6
4 5
7 8
9 10
11 14
12 13
15 18
16 17
LINKS

# Another port is decoded when chosen with Decode As.
: >"$work/cap.txt"
pkt O "$(hdr 10 1a 0 0 00)"
"$text2pcap" -q -D -T 40000,9999 "$work/cap.txt" "$work/port.pcapng" 2>"$work/text2pcap.err" ||
  { cat "$work/text2pcap.err"; exit 1; }
chmod 644 "$work/port.pcapng"
decode "$work/port.pcapng"
expect 1 zulhs.msg ""
decode "$work/port.pcapng" -d tcp.port==9999,zulhs
expect 1 zulhs.msg QUERY_GLOBAL_BPAS_REQUEST
finish
