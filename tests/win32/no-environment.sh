#!/usr/bin/env bash
# The program's own code on Windows reads and changes no environment variable: none of our
# libraries refers to the C library's or Windows' environment functions. (The webview's loader
# reads its own variables, which must reach it as the process received them.)
#
#   no-environment.sh NM LIBRARY...
set -uo pipefail
nm=$1
shift
pattern='^(__imp_)?(getenv|_wgetenv|getenv_s|_wgetenv_s|_dupenv_s|_wdupenv_s|putenv|_putenv|_wputenv|_putenv_s|_wputenv_s|setenv|unsetenv|GetEnvironmentVariable[AW]|SetEnvironmentVariable[AW]|GetEnvironmentStrings[AW]?|FreeEnvironmentStrings[AW]|ExpandEnvironmentStrings[AW])$'
failed=0
for library in "$@"; do
    if ! symbols=$("$nm" --undefined-only --format=posix "$library" 2>&1); then
        echo "no-environment: $nm failed on $library: $symbols" >&2
        exit 1
    fi
    used=$(printf '%s\n' "$symbols" | awk '{print $1}' | grep -E "$pattern" | sort -u)
    if [[ -n "$used" ]]; then
        echo "no-environment: $library uses: $used" >&2
        failed=1
    fi
done
[[ $failed -eq 0 ]] && echo "no-environment: none of $# libraries uses an environment function"
exit $failed
