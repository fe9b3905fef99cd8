# Puts the frame's values into a conformance script, line for line, so that
# line numbers in the reports are those of the script as written.
#   awk -v params=FILE -v script=NAME -f substitute.awk SCRIPT
# @NAME@ is the value of NAME in FILE; @NAME|FORM@ is that value written as
# FORM:
#   hex    a decimal number or a dotted address in hexadecimal (for "set vport"
#          and the remote queries, which read hexadecimal)
#   dec    a dotted address, or a list of them, as decimal numbers (ips=)
#   be16   a decimal number as four hexadecimal digits (a 16-bit field)
#   be32   a decimal number as eight hexadecimal digits (a 32-bit field)
#   text   a text as the hexadecimal of its bytes (payload^=, csp.data^=)
#   bytes  hexadecimal digits as blank-separated bytes (typed byte lists)
#   chip   an SMA number 0-7 as the eight hexadecimal digits of its chip
# Comment lines are copied as they are. Anything wrong stops with status 2
# and one line naming the file and line.

function fail(where, text) {
  print "conformance: " where ": " text > "/dev/stderr"
  failed = 1
  exit 2
}

function quad(v, parts, n, i) {
  n = split(v, parts, ".")
  if (n != 4) return -1
  for (i = 1; i <= 4; i++) {
    if (parts[i] !~ /^[0-9]+$/ || parts[i] + 0 > 255) return -1
  }
  return parts[1] * 16777216 + parts[2] * 65536 + parts[3] * 256 + parts[4]
}

function number(v, bits, where) {
  if (v !~ /^[0-9]+$/ || length(v) > 10 || v + 0 >= 2 ^ bits) {
    fail(where, "\"" v "\" is no " bits "-bit decimal number")
  }
  return v + 0
}

function form(name, how, where, v, parts, n, i, out, sma, chips) {
  v = value[name]
  if (how == "") return v
  if (how == "hex") {
    if (quad(v) >= 0) {
      split(v, parts, ".")
      return sprintf("%02x%02x%02x%02x", parts[1], parts[2], parts[3], parts[4])
    }
    return sprintf("%x", number(v, 32, where))
  }
  if (how == "dec") {
    n = split(v, parts, ",")
    out = ""
    for (i = 1; i <= n; i++) {
      if (quad(parts[i]) < 0) fail(where, "\"" parts[i] "\" in " name " is no dotted address")
      out = out (i > 1 ? "," : "") sprintf("%.0f", quad(parts[i]))
    }
    return out
  }
  if (how == "be16") return sprintf("%04x", number(v, 16, where))
  if (how == "be32") return sprintf("%08x", number(v, 32, where))
  if (how == "text") {
    out = ""
    for (i = 1; i <= length(v); i++) out = out sprintf("%02x", ord[substr(v, i, 1)])
    return out
  }
  if (how == "bytes") {
    if (v !~ /^[0-9A-Fa-f]+$/ || length(v) % 2 != 0) {
      fail(where, name " is no whole number of hexadecimal bytes")
    }
    out = ""
    for (i = 1; i <= length(v); i += 2) out = out (i > 1 ? " " : "") substr(v, i, 2)
    return out
  }
  if (how == "chip") {
    sma = number(v, 32, where)
    if (sma > 7) fail(where, name " is no SMA number (0 to 7)")
    split("2 3 6 7 8 9 12 13", chips, " ")
    return sprintf("%08x", chips[sma + 1])
  }
  fail(where, "unknown form \"" how "\" of " name)
}

BEGIN {
  for (i = 1; i < 256; i++) ord[sprintf("%c", i)] = i
  line_no = 0
  while ((status = (getline line < params)) > 0) {
    line_no++
    if (line ~ /^[ \t]*(#|$)/) continue
    if (line !~ /^[A-Z][A-Z0-9_]*=[^ \t]+$/) fail(params ":" line_no, "not NAME=VALUE")
    eq = index(line, "=")
    value[substr(line, 1, eq - 1)] = substr(line, eq + 1)
  }
  if (status < 0) fail(params, "cannot be read")
}

/^[ \t]*#/ {
  print
  next
}

{
  where = script ":" FNR
  out = ""
  rest = $0
  while ((s = index(rest, "@")) > 0) {
    tail = substr(rest, s + 1)
    e = index(tail, "@")
    if (e == 0) break
    token = substr(tail, 1, e - 1)
    if (token !~ /^[A-Z][A-Z0-9_]*(\|[a-z0-9]+)?$/) fail(where, "\"@" token "@\" is no parameter")
    bar = index(token, "|")
    name = bar > 0 ? substr(token, 1, bar - 1) : token
    how = bar > 0 ? substr(token, bar + 1) : ""
    if (!(name in value)) fail(where, "no parameter " name " in " params)
    out = out substr(rest, 1, s - 1) form(name, how, where)
    rest = substr(tail, e + 1)
  }
  print out rest
}

END {
  if (failed) exit 2
}
