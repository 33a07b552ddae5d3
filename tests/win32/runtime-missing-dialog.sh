#!/usr/bin/env bash
# The dialog about a missing WebView2 Runtime, met as a person meets it: runs the Windows program
# under Wine on the Wine session's display, waits for its one dialog titled "Error", closes it as
# HOW says, then succeeds only when the program ends with exactly EXPECTED_STATUS, its standard
# error holds exactly the lines given (each ended by a line feed), the dialog appeared once and no
# window of the program is left.
#
#   VARN_WINE_RUN=RUNNER[,OPTION...] runtime-missing-dialog.sh HOW EXPECTED_STATUS EXPECTED_STDERR SCREENSHOT PROGRAM [ARGUMENTS...]
#
# HOW: "enter" presses Enter, the OK button's key; "close" asks the window to close (Alt+F4),
# which only a dialog that allows cancellation obeys. SCREENSHOT, when not empty, is where the
# screen with the dialog is saved (PNG). Every wait is bounded, and the program is ended on every
# way out.
set -uo pipefail
if [[ $# -lt 5 || -z ${VARN_WINE_RUN:-} ]]; then
    echo "usage: VARN_WINE_RUN=RUNNER[,OPTION...] $0 HOW EXPECTED_STATUS EXPECTED_STDERR SCREENSHOT PROGRAM [ARGUMENTS...]" >&2
    exit 2
fi
how=$1
expected_status=$2
expected_stderr=$3
screenshot=$4
shift 4
case $how in
    enter) keys=Return ;;
    close) keys=alt+F4 ;;
    *) echo "runtime-missing-dialog: unknown way to close: $how" >&2; exit 2 ;;
esac
IFS=, read -ra wine_run <<<"$VARN_WINE_RUN"

fail() {
    echo "runtime-missing-dialog: $*" >&2
    exit 1
}

# The display belongs to the Wine session; asking for it starts the session if needed.
display=$("${wine_run[@]}" --print-display) || fail "the runner did not start a Wine session"
[[ -n $display ]] || fail "the Wine session has no display (run the runner with --xvfb or --display)"
export DISPLAY=$display
dialogs() { xdotool search --onlyvisible --name '^Error$' 2>/dev/null; }
[[ -z $(dialogs) ]] || fail "a window titled Error is already on $display before the program starts"

work=$(mktemp -d)
program_pid=
cleanup() {
    if [[ -n $program_pid ]] && kill -0 "$program_pid" 2>/dev/null; then
        # The runner's timeout(1) passes the signal on to the Windows program.
        kill -TERM "$program_pid" 2>/dev/null
        wait "$program_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

"${wine_run[@]}" --timeout 120 "$@" 2>"$work/stderr" &
program_pid=$!

found=
for ((i = 0; i < 240; i++)); do
    found=$(dialogs)
    [[ -n $found ]] && break
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.25
done
if [[ -z $found ]]; then
    cat "$work/stderr" >&2
    fail "no dialog titled Error appeared within 60 s"
fi
# Let a second dialog, if the program made one, show up before counting.
sleep 1
found=$(dialogs)
count=$(printf '%s\n' "$found" | grep -c .)
[[ $count -eq 1 ]] || fail "$count windows titled Error, expected one"
if [[ -n $screenshot ]] && command -v import >/dev/null; then
    import -window root "$screenshot" 2>/dev/null || echo "runtime-missing-dialog: no screenshot taken" >&2
fi
kill -0 "$program_pid" 2>/dev/null || fail "the program ended while its dialog was still shown"

# Wine gives a window the keyboard when it is clicked; the click lands on the dialog's icon, which
# does nothing else. A dialog that has just appeared may not take keys yet (the first of a session,
# on a busy machine), so the key is pressed again while the same dialog is still there.
for ((attempt = 0; attempt < 5; attempt++)); do
    xdotool mousemove --window "$found" 20 20 click 1 2>/dev/null
    xdotool windowfocus --sync "$found" 2>/dev/null
    xdotool key "$keys" || fail "xdotool could not press $keys"
    for ((i = 0; i < 24; i++)); do
        kill -0 "$program_pid" 2>/dev/null || break 2
        sleep 0.25
    done
    [[ $(dialogs) == "$found" ]] || break
done
for ((i = 0; i < 40; i++)); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.25
done
kill -0 "$program_pid" 2>/dev/null && fail "the program did not end after $keys, pressed $((attempt + 1)) times"
wait "$program_pid"
status=$?
program_pid=

failed=0
if [[ $status -ne $expected_status ]]; then
    echo "runtime-missing-dialog: ended with status $status, expected $expected_status" >&2
    failed=1
fi
[[ -n $expected_stderr ]] && printf '%s\n' "$expected_stderr" >"$work/wanted" || : >"$work/wanted"
if ! cmp -s "$work/stderr" "$work/wanted"; then
    echo "runtime-missing-dialog: standard error differs (expected, then got):" >&2
    od -c "$work/wanted" >&2
    od -c "$work/stderr" >&2
    failed=1
fi
left=$(dialogs)
if [[ -n $left ]]; then
    echo "runtime-missing-dialog: a window titled Error is left after the program ended" >&2
    failed=1
fi
[[ $failed -eq 0 ]] && echo "runtime-missing-dialog: one dialog, closed with $keys; status $status and the report as expected"
exit $failed
