#!/usr/bin/env bash
# The local demo (make demo): bash tests/qelo/demo.sh BUILD_DIR
# Runs tests/qelo/demo.mjs, which starts the demo QELO server, the device agent and the shell, and
# stops whatever it started; the trap makes sure that it is stopped too when this script is.
set -euo pipefail

build_dir=${1:-build}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if ! command -v node >/dev/null; then
  echo "demo: node is needed (apt-get install nodejs)" >&2
  exit 1
fi

demo_pid=
stop() {
  if [[ -n "$demo_pid" ]] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
}
trap stop EXIT
trap 'exit 130' INT TERM

node "$here/demo.mjs" "$build_dir" &
demo_pid=$!
status=0
wait "$demo_pid" || status=$?
demo_pid=
exit "$status"
