#!/usr/bin/env bash
# Renders the installed program's icon files from the artwork (icons/artwork.cpp), the same source
# the build draws the window icon from. Usage: icons/make-icons.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target varn-icon-render
"$build/bin/varn-icon-render" png 256 icons/icon.png
"$build/bin/varn-icon-render" ico icons/icon.ico
