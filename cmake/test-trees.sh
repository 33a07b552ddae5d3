#!/usr/bin/env bash
# Builds and tests the given trees (CMake presets), as `make test` does:
#   cmake/test-trees.sh PRESET...
#
# Two stages overlap. The build stage configures and builds the trees one after another in the
# background, at the lowest priority, each into build-logs/PRESET.log. The test stage runs each
# tree's tests in the foreground as soon as that tree is built, one tree at a time and in the
# order given. The window tests spend most of their time waiting on their windows, servers and
# agent, so the next tree compiles in that time instead of after it; a test that waits on a
# deadline still gets the processor before any compiler does.
#
# Two trees' tests never run at once: the prod and dev trees' window tests share the agent
# endpoint compiled into the program and the test network's ports.
#
# The first failure (a configure, a build or a test) ends the run with the build stage and every
# compiler it started, and the failed build's log is printed.
set -euo pipefail

if [ "$#" -eq 0 ]; then
    echo "usage: $0 PRESET..." >&2
    exit 2
fi
cd "$(dirname "$0")/.."
logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"

# The build stage, in a process group of its own so that it can be ended whole (job control is on
# while it starts). It stays in this session: with the scheduler's automatic grouping by session
# (sched_autogroup), a new session would share the processors equally with the tests whatever its
# niceness. Each tree ends with PRESET.built (with its build time in seconds) or PRESET.failed.
set -m
nice -n 19 bash -c '
    logs=$1
    shift
    for preset in "$@"; do
        started=$(date +%s)
        if cmake --preset "$preset" >"$logs/$preset.log" 2>&1 &&
            cmake --build --preset "$preset" >>"$logs/$preset.log" 2>&1; then
            echo $(($(date +%s) - started)) >"$logs/$preset.built"
        else
            touch "$logs/$preset.failed"
            exit 1
        fi
    done
' build-stage "$logs" "$@" </dev/null &
builder=$!
set +m

# Ends the build stage's group, unless the stage has already ended and been waited for.
end_builds() {
    [ -n "$builder" ] || return 0
    kill -TERM -- "-$builder" 2>/dev/null || true
    wait "$builder" 2>/dev/null || true
}
trap end_builds EXIT
trap 'exit 130' INT TERM

summary=()
for preset in "$@"; do
    echo "== $preset"
    waited=$(date +%s)
    while [ ! -e "$logs/$preset.built" ] && [ ! -e "$logs/$preset.failed" ]; do
        if ! kill -0 "$builder" 2>/dev/null; then
            touch "$logs/$preset.failed"
            break
        fi
        sleep 1
    done
    if [ -e "$logs/$preset.failed" ]; then
        echo "The $preset tree did not configure or build; its log ($logs/$preset.log) ends:"
        tail -n 200 "$logs/$preset.log"
        exit 1
    fi
    echo "-- built in $(cat "$logs/$preset.built") s (waited $(($(date +%s) - waited)) s for it)"
    started=$(date +%s)
    ctest --preset "$preset"
    summary+=("$preset: built in $(cat "$logs/$preset.built") s, tested in $(($(date +%s) - started)) s")
done

# Every tree was built, so the build stage has ended: it is waited for, and nothing is signalled.
wait "$builder" || true
builder=
echo "== every tree passed"
printf '   %s\n' "${summary[@]}"
