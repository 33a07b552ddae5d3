#!/bin/sh
# Makes the Debian package twice from one build, a few seconds apart, with cpack as `make package`
# runs it, and fails unless the two are the same bytes: every file's time in the package is the
# changelog's release time (SOURCE_DATE_EPOCH), not the time the package was made.
#
#   reproducible.sh CPACK CPACK_CONFIG
set -eu
cpack=$1
config=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cpack" --config "$config" -G DEB -B "$work/first" >"$work/first.log" 2>&1 || { cat "$work/first.log"; exit 1; }
sleep 2
"$cpack" --config "$config" -G DEB -B "$work/second" >"$work/second.log" 2>&1 || { cat "$work/second.log"; exit 1; }
first=$(ls "$work"/first/*.deb)
second=$(ls "$work"/second/*.deb)
if ! cmp "$first" "$second"; then
    echo "two packages of one build differ:"
    dpkg-deb -c "$first" >"$work/first.list"
    dpkg-deb -c "$second" >"$work/second.list"
    diff "$work/first.list" "$work/second.list" | head -20 || true
    exit 1
fi
echo "the same package twice: $(basename "$first"), $(wc -c <"$first") bytes"
