#!/bin/sh
# The follower's unit, made for the program of this build tree: systemd
# accepts it (systemd-analyze verify, its manual page reference included),
# rates it as well confined (systemd-analyze security), and it runs the
# follower into the journal, restarting on failure, without being enabled
# by anything but an administrator.
#   service_unit_test.sh UNIT_TEMPLATE XTRDUMP SOURCE_DIR
set -u
template=$1
xtrdump=$2
src=$3
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unit=$work/xtrdump-follow.service
sed "s|@XTRDUMP@|$xtrdump|" "$template" >"$unit"
# The page the unit names must be found as man finds it.
mkdir -p "$work/man/man1"
ln -s "$src/tools/xtrdump/xtrdump.1" "$work/man/man1/xtrdump.1"
fail=0

if ! out=$(MANPATH=$work/man systemd-analyze verify "$unit" 2>&1) || [ -n "$out" ]; then
  echo "systemd-analyze verify:"
  echo "$out"
  fail=1
fi

# Exposure 1.0 at most (the threshold counts tenths).
security=$(systemd-analyze security --offline=true --threshold=10 "$unit" 2>&1)
rc=$?
echo "$security" | grep 'Overall exposure level'
if [ "$rc" -ne 0 ]; then
  echo "$security"
  fail=1
fi

for want in "ExecStart=$xtrdump --follow --journal" "Restart=on-failure" "DynamicUser=yes" \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" \
            "PrivateNetwork=yes" "WantedBy=multi-user.target"; do
  grep -qx "$want" "$unit" || { echo "the unit lacks $want"; fail=1; }
done
# The host's System V IPC is what it reads: nothing may take it away.
for unwanted in "PrivateIPC=yes" "IPCNamespacePath"; do
  grep -q "^$unwanted" "$unit" && { echo "the unit sets $unwanted"; fail=1; }
done
exit "$fail"
