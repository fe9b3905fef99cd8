#!/bin/bash
# Drives the bash completion of every program as bash does on Tab, through
# bash-completion's own functions, and checks the candidates offered.
#   completion_test.sh COMPLETION_DIR BIN_DIR
set -u
dir=$1
bin=$2
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "bash-completion is not installed"; exit 77; }
# shellcheck disable=SC1090
source "$framework"
for f in zul_test xtrdump rackd-sim savewrap; do
  # shellcheck disable=SC1090
  source "$dir/$f" || { echo "$dir/$f does not load"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
touch "$work/files/alpha.zul" "$work/files/beta.conf"
printf '127.0.0.1 zulhost.example\n' >"$work/hosts"
export HOSTFILE=$work/hosts
cd "$work/files" || exit 1

fail=0
# The candidates for the command line given as words (the last one is the
# word being completed), sorted, one a line.
candidates() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  local spec fn
  spec=$(complete -p "$1" 2>/dev/null) || { echo "(no completion for $1)"; return; }
  fn=${spec##*-F }
  fn=${fn%% *}
  "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect WANT WORDS...: the candidates are exactly WANT ('|'-separated).
expect() {
  local want got
  want=$(tr '|' '\n' <<<"$1" | sed '/^$/d' | sort)
  shift
  got=$(candidates "$@")
  if [ "$got" != "$want" ]; then
    echo "FAIL [$*]: got '$(echo $got)', want '$(echo $want)'"
    fail=1
  fi
}

# includes WANT WORDS...: every word of WANT ('|'-separated) is among the
# candidates.
includes() {
  local want=$1 got w
  shift
  got=$(candidates "$@")
  local IFS='|'
  for w in $want; do
    if ! grep -qxF -- "$w" <<<"$got"; then
      echo "FAIL [$*]: '$w' not among '$(echo $got)'"
      fail=1
    fi
  done
}

# Every option offered is one the program's help names (nothing made up),
# and the main ones are there.
for prog in zul_test xtrdump rackd-sim; do
  help=$("$bin/$prog" --help 2>&1)
  for opt in $(candidates "$prog" -); do
    [[ $help =~ (^|[ ,])$opt([ ,]|$) ]] || { echo "FAIL: $prog offers $opt"; fail=1; }
  done
done
includes "--host|--port|--wait|--strict|--json|--summary|--help|--version|-f|-s|-H|-p" zul_test -
includes "--follow|--watch|--json|--journal|--syslog|--facility|--code|--pid|-f|-w|-n" xtrdump -
includes "--port|--config|--async-every|--stdin|--verbose" rackd-sim --

expect "--journal|--json" xtrdump --j
expect "--follow" xtrdump --fo
expect "local0|local1|local2|local3|local4|local5|local6|local7" xtrdump -f --syslog --facility lo
expect "0|1|2|3|4|5|6|7|8|9" xtrdump --set-template ""
expect "" xtrdump --pid ""
expect "" xtrdump --code ""
expect "alpha.zul" zul_test -f al
expect "alpha.zul|beta.conf" rackd-sim --config ""
expect "" zul_test --port ""
includes "zulhost.example" zul_test -H zul
includes "zulhost.example" zul_test --host zul

# zul_test -s: the command texts from the program's command table, each kept
# one argument (escaped blanks outside a quote, as they are inside one).
expect "qlb|qlc" zul_test -s ql
expect "query\\ local\\ bpas|query\\ local\\ csps" zul_test -s 'query\ l'
includes "help|help\\ all|help\\ query" zul_test -s hel
quoted=$(candidates zul_test -s '"query l')
[ "$quoted" = $'query local bpas\nquery local csps' ] ||
  { echo "FAIL [zul_test -s \"query l]: got '$quoted'"; fail=1; }
includes "--strict" zul_test -s qlb --st

# The launchers: no options and no guess at command names; the command's
# own words complete as file names.
expect "" savewrap ""
expect "" loadwrap b
includes "beta.conf" svcwrap backup b

[ "$fail" -eq 0 ] && echo "completion candidates as expected"
exit "$fail"
