#!/usr/bin/env bash
# Runs COMMAND with its standard error captured and succeeds only when it ends with exactly the
# exit status EXPECTED and its standard error holds exactly the lines given (each line ended by a
# line feed; no lines for "").
#
#   expect-report.sh EXPECTED_STATUS EXPECTED_STDERR COMMAND [ARGUMENTS...]
set -uo pipefail
if [[ $# -lt 3 ]]; then
    echo "usage: $0 EXPECTED_STATUS EXPECTED_STDERR COMMAND [ARGUMENTS...]" >&2
    exit 2
fi
expected_status=$1
expected_stderr=$2
shift 2
stderr_file=$(mktemp)
trap 'rm -f "$stderr_file"' EXIT
"$@" 2>"$stderr_file"
status=$?
wanted=$(mktemp)
trap 'rm -f "$stderr_file" "$wanted"' EXIT
[[ -n "$expected_stderr" ]] && printf '%s\n' "$expected_stderr" >"$wanted"
failed=0
if [[ $status -ne $expected_status ]]; then
    echo "expect-report: ended with status $status, expected $expected_status" >&2
    failed=1
fi
if ! cmp -s "$stderr_file" "$wanted"; then
    echo "expect-report: standard error differs (expected, then got):" >&2
    od -c "$wanted" >&2
    od -c "$stderr_file" >&2
    failed=1
fi
[[ $failed -eq 0 ]] && echo "expect-report: status $status and the report as expected"
exit $failed
