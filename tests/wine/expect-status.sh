#!/usr/bin/env bash
# Runs COMMAND and succeeds only when it ends with exactly the exit status EXPECTED (for the Wine
# harness's own tests: a crash, a failing test and a hang must each end with their own status).
#
#   expect-status.sh EXPECTED COMMAND [ARGUMENTS...]
set -uo pipefail
if [[ $# -lt 2 ]]; then
    echo "usage: $0 EXPECTED COMMAND [ARGUMENTS...]" >&2
    exit 2
fi
expected=$1
shift
"$@"
status=$?
if [[ $status -ne $expected ]]; then
    echo "expect-status: '$*' ended with status $status, expected $expected" >&2
    exit 1
fi
echo "expect-status: ended with status $status as expected"
