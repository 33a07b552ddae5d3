#!/bin/sh
# Runs one fuzzer for a fixed time, as the fuzz preset's tests do:
#   run_fuzzer.sh FUZZER SEEDS WORK SECONDS [DICTIONARY]
# FUZZER runs over SEEDS (read only) and WORK/corpus (what it found before; new inputs go there)
# for SECONDS. A finding (crash, sanitizer report, leak, an input slower than 10 seconds) fails
# the run; libFuzzer writes the input to WORK/findings/, and this script prints it and how to run
# it again.
set -u
fuzzer=$1
seeds=$2
work=$3
seconds=$4
dictionary=${5:-}

mkdir -p "$work/corpus" "$work/findings"
rm -f "$work"/findings/*
set -- -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$work/findings/"
if [ -n "$dictionary" ]; then
    set -- "$@" -dict="$dictionary"
fi
echo "$fuzzer $* $work/corpus $seeds"
"$fuzzer" "$@" "$work/corpus" "$seeds"
status=$?
if [ "$status" -ne 0 ]; then
    echo "$(basename "$fuzzer") failed (exit status $status)."
    for input in "$work"/findings/*; do
        [ -f "$input" ] || continue
        echo "The input, $input ($(wc -c <"$input") bytes; the first 1024 shown):"
        head -c 1024 "$input" | od -A d -t x1z -v
        echo "Run it again (from any folder): $fuzzer $input"
    done
fi
exit "$status"
