#!/bin/sh
# The log-collection examples the package ships are the ones the README
# shows: each file stands in the README whole, as an indented block.
#   collect_examples_test.sh SOURCE_DIR
set -u
src=$1
fail=0
for f in "$src"/examples/collect/*; do
  block=$(sed 's/^\(.\)/    \1/' "$f")
  if ! awk -v block="$block" 'BEGIN { RS = "\0" } { exit index($0, block) ? 0 : 1 }' "$src/README.md"; then
    echo "README.md does not show examples/collect/$(basename "$f") as it is"
    fail=1
  fi
done
exit "$fail"
