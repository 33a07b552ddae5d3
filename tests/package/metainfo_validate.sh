#!/bin/sh
# Validates the metainfo, or an installed tree with it, strictly (appstreamcli's --strict, where
# any note but a pedantic one fails):
#   metainfo_validate.sh APPSTREAMCLI validate METAINFO
#   metainfo_validate.sh APPSTREAMCLI validate-tree ROOT
#
# One note is made pedantic everywhere: the identifier's first label is "example", the domain kept
# for examples, which the validator's list of top-level domains lacks, so it cannot tell whether
# the identifier is a reversed domain name.
#
# The metainfo follows AppStream 1.0, whose <developer> element (with its name) replaces
# <developer_name>; the 1.0 validator (Debian 13's) calls the old element deprecated. A validator
# before 1.0 (Debian 12's 0.16) does not know <developer> yet and says so with one note,
# "unknown-tag developer": there that note, alone, is accepted, and any other fails as before.
set -u
cli=$1
command=$2
target=$3
out=$("$cli" "$command" --no-net --strict --pedantic --override=cid-maybe-not-rdns=pedantic "$target" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] && exit 0

version=$("$cli" --version | sed -n 's/^AppStream version: *//p')
case "$version" in
0.*) ;;
*) exit 1 ;;
esac
notes=$(printf '%s\n' "$out" | grep -E '^[[:space:]]*[IWE]: ')
if [ "$(printf '%s\n' "$notes" | wc -l)" -eq 1 ] && printf '%s\n' "$notes" | grep -qE '^[[:space:]]*I: [^ ]+: unknown-tag developer$'; then
    echo "AppStream $version predates <developer> (AppStream 1.0): its one note on it is accepted"
    exit 0
fi
exit 1
