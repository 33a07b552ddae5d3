#!/bin/sh
# Inside a clean root of fresh-check (tools/fresh-check.sh): installs the Debian package with apt
# and starts the installed program under Xvfb with a session bus. Within a minute it must show a
# window of the class its desktop entry names (StartupWMClass, how a desktop matches the window
# to the entry) and of more than a pixel; the window's title is printed.
#   fresh-install-check.sh PACKAGE.deb
set -eu
if [ "$1" = --window ]; then
    # Under the display: the program, and its window by class.
    class=$2
    varn-qelo-desktop &
    pid=$!
    i=0
    while [ "$i" -lt 60 ]; do
        i=$((i + 1))
        window=$(LANG=C.UTF-8 xwininfo -root -tree |
            grep -E "\(\"[^\"]*\" \"$class\"\)  [0-9]{2,}x[0-9]{2,}" | head -n1 || true)
        if [ -n "$window" ]; then
            echo "its window is up after $i s:$window"
            kill "$pid"
            wait "$pid" || true
            exit 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "the program ended without a window"
            exit 1
        fi
        sleep 1
    done
    echo "no window within a minute"
    kill "$pid"
    exit 1
fi

package=$1
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package" >/dev/null
dpkg-query -W -f='installed: ${Package} ${Version}\n' varn-qelo-desktop
entry=$(ls /usr/share/applications/*.desktop | head -n1)
class=$(sed -n 's/^StartupWMClass=//p' "$entry" | head -n1)
echo "its entry: $entry, window class $class"
# Xvfb names its display once it is ready (xvfb-run's wait for its signal can miss it and hang).
display=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display" 2>/dev/null &
xvfb=$!
i=0
until [ -s "$display" ]; do
    i=$((i + 1))
    [ "$i" -le 300 ] || { echo "Xvfb did not start"; exit 1; }
    sleep 0.1
done
rc=0
DISPLAY=:$(cat "$display") dbus-run-session -- sh "$0" --window "$class" || rc=$?
kill "$xvfb"
exit "$rc"
