# Shared by the dissector tests: runs tshark with the dissector and checks the
# fields it shows. Source it after setting lua, tshark and work.

# Some tshark builds refuse user Lua scripts as root, and no test needs root
# to read a capture: read it as an unprivileged user when we are root, with
# the script copied where that user can read it.
cp "$lua" "$work/hsproto.lua"
chmod 644 "$work/hsproto.lua"
lua=$work/hsproto.lua
run_tshark() {
  if [ "$(id -u)" -eq 0 ]; then
    HOME=$work setpriv --reuid=65534 --regid=65534 --clear-groups \
      "$tshark" -X lua_script:"$lua" "$@"
  else
    HOME=$work "$tshark" -X lua_script:"$lua" "$@"
  fi
}

fields="frame.number zulhs.msg zulhs.major zulhs.minor zulhs.length zulhs.vport zulhs.cage
zulhs.rc zulhs.ip zulhs.start_time zulhs.reg_mask zulhs.list.vport zulhs.list.ip
zulhs.bpa.cmd zulhs.bpa.rc zulhs.dca.cage zulhs.dca.minor zulhs.dca.chip_mask
zulhs.dca.reg_addr zulhs.dca.reg_value zulhs.dca.async_type zulhs.dca.async_seq
zulhs.csp.command zulhs.csp.status zulhs.csp.file_id zulhs.csp.size zulhs.csp.close_kind zulhs.csp.cage
zulhs.csp.location zulhs.csp.text zulhs.scom.op zulhs.scom.chip zulhs.scom.address
zulhs.scom.data zulhs.scratchpad.scn zulhs.scratchpad.epid zulhs.mtms zulhs.bad_bop
zulhs.too_long zulhs.short zulhs.request_in zulhs.response_in zulhs.time _ws.col.Info"

# decode CAPTURE [TSHARK OPTIONS...]: writes $work/fields (one tab-separated
# line per frame, one column per field above, repeated values joined by ',')
# and $work/verbose.
decode() {
  capture=$1
  shift
  set -- -n -r "$capture" -o tcp.desegment_tcp_streams:TRUE "$@"
  args=""
  for fld in $fields; do
    args="$args -e $fld"
  done
  # shellcheck disable=SC2086
  run_tshark "$@" -T fields -E header=y -E separator=/t -E occurrence=a -E aggregator=, \
    $args >"$work/fields" 2>"$work/tshark.err" || {
    echo "tshark failed:"
    cat "$work/tshark.err"
    exit 1
  }
  if grep -qi "lua" "$work/tshark.err"; then
    echo "tshark reported a Lua error:"
    cat "$work/tshark.err"
    exit 1
  fi
  run_tshark "$@" -V >"$work/verbose" 2>/dev/null
  # A plain summary builds no tree, yet its Info column must read as it
  # does when the tree is built.
  run_tshark "$@" -o 'gui.column.format:"Info","%i"' >"$work/summary" 2>/dev/null
  if ! awk -F '\t' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "_ws.col.Info") c = i; next }
                     { print $c }' "$work/fields" | diff - "$work/summary" >"$work/summary.diff"; then
    echo "FAIL the summary's Info column differs from the tree's (< tree, > summary):"
    cat "$work/summary.diff"
    failures=$((failures + 1))
  fi
}

failures=0

# field FRAME NAME: the value of field NAME in frame FRAME.
field() {
  awk -F '\t' -v frame="$1" -v name="$2" '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == frame { print $(col[name]); exit }' "$work/fields"
}

# expect FRAME NAME VALUE: the field must show exactly VALUE.
expect() {
  got=$(field "$1" "$2")
  if [ "$got" != "$3" ]; then
    echo "FAIL frame $1 $2: got '$got', want '$3'"
    failures=$((failures + 1))
  fi
}

# expect_verbose TEXT: the detailed decode must show TEXT somewhere.
expect_verbose() {
  if ! grep -qF -- "$1" "$work/verbose"; then
    echo "FAIL detailed decode lacks: $1"
    failures=$((failures + 1))
  fi
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; fields:"
    cat "$work/fields"
    exit 1
  fi
  echo "ok"
}
