#!/usr/bin/env bash
# The README's two commands on a fresh Debian machine, as a new user runs them:
#   tools/fresh-check.sh SUITE        (make fresh-check SUITE=bookworm | trixie)
#
# Makes a clean root of that Debian release (mmdebstrap --variant=minbase, plus git, make and
# ca-certificates: what a user needs to clone and start), clones this repository's committed HEAD
# into it and runs `make demo` and then `make test` there as root, with nothing of this machine
# inside but the kernel. Everything inside runs in a network namespace of its own: its loopback
# (the test network's ports, the X servers' abstract sockets) is apart from this machine's and
# from another check's, so it can run beside any other tree's tests; slirp4netns gives it an
# outbound path to the package archive (apt, the Windows tree's Debian sources, the WebView2 SDK)
# without touching this machine's interfaces or routes. Its own mount and process namespaces
# hold its /proc, /dev, /run and everything it starts, and end with it.
#
# The root stays in build-fresh/SUITE/root until the next check of that release (for a look at
# what failed); the logs are build-fresh/SUITE/{demo,test}.log, and the summary is printed at the
# end and kept as build-fresh/SUITE/summary.txt. It takes as long as a whole `make test` on a new
# machine, compiler cache included (tens of minutes), and is not part of `make test`.
set -euo pipefail

# The whole script is one function, read before any of it runs: a check takes long, and bash reads
# a script as it goes, so an edit of this file meanwhile would otherwise change the running check.
main() {

suite=${1:-}
case "$suite" in
bookworm | trixie) ;;
*)
    echo "usage: $0 bookworm|trixie" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "$0: a clean root is made and entered as root" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
top=$PWD
work=$top/build-fresh/$suite
root=$work/root

# This machine's own tools for it.
for tool in mmdebstrap:mmdebstrap slirp4netns:slirp4netns ip:iproute2 unshare:util-linux git:git; do
    if ! command -v "${tool%%:*}" >/dev/null; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${tool#*:}"
    fi
done

# One check of a release at a time; a root of an earlier check is removed. The root's mounts
# (/dev, /sys and the rest) live in the check's own mount namespace only, so this machine sees
# plain folders there, and the removal stays on the root's own file system all the same.
mkdir -p "$top/build-fresh"
exec 9>"$top/build-fresh/$suite.lock"
if ! flock -n 9; then
    echo "$0: another check of $suite is running" >&2
    exit 1
fi
rm -rf --one-file-system "$work"
mkdir -p "$work"

netns=varn-fresh-$suite-$$
slirp=
inside=
cleanup() {
    if [ -n "$inside" ]; then
        kill -KILL "$inside" 2>/dev/null || true
        wait "$inside" 2>/dev/null || true
    fi
    if [ -n "$slirp" ]; then
        kill "$slirp" 2>/dev/null || true
        wait "$slirp" 2>/dev/null || true
    fi
    ip netns del "$netns" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$(date +%s)
echo "== root: Debian $suite (mmdebstrap, minbase, git make ca-certificates)"
# With no mirror named, mmdebstrap takes Debian's default archive and, for a stable release, its
# updates and security suites: the sources a new Debian installation has.
mmdebstrap --quiet --variant=minbase --include=git,make,ca-certificates "$suite" "$root" \
    >"$work/root.log" 2>&1 || {
    tail -n 40 "$work/root.log"
    exit 1
}
rooted=$(date +%s)
echo "-- made in $((rooted - started)) s; its sources:"
sed 's/^/   /' "$root/etc/apt/sources.list"

commit=$(git rev-parse HEAD)
echo "== clone of ${commit:0:7} ($(git rev-parse --abbrev-ref HEAD))"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "   (what is not committed is not in the clone)"
fi
git clone --quiet --no-hardlinks "$top" "$root/root/varn"
git -C "$root/root/varn" checkout --quiet --detach "$commit"

# The namespace's network: its own loopback, and a slirp4netns interface as its route out, with
# slirp4netns' resolver as the root's.
ip netns add "$netns"
ip -n "$netns" link set lo up
slirp4netns --configure --mtu=65520 --disable-host-loopback --netns-type=path \
    "/run/netns/$netns" tap0 >"$work/slirp4netns.log" 2>&1 &
slirp=$!
for _ in $(seq 100); do
    ip -n "$netns" route show default 2>/dev/null | grep -q tap0 && break
    kill -0 "$slirp" 2>/dev/null || {
        cat "$work/slirp4netns.log"
        exit 1
    }
    sleep 0.1
done
echo "nameserver 10.0.2.3" >"$root/etc/resolv.conf"

# Two settings of this machine's site go in, as a user on its network has them, since a new
# Debian machine knows neither: the certificate authorities this machine adds to Debian's
# (/usr/local/share/ca-certificates: a network that inspects TLS issues its own), and the NuGet
# source the Windows tree fetches the WebView2 SDK from when there is no dotnet
# (~/.nuget/NuGet/NuGet.Config, cmake/webview2.cmake); without one, that tree does not configure.
site=()
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null 2>&1
    site+=("certificate authorities: $(cd /usr/local/share/ca-certificates && echo *.crt)")
fi
if [ -f "$HOME/.nuget/NuGet/NuGet.Config" ]; then
    mkdir -p "$root/root/.nuget/NuGet"
    cp "$HOME/.nuget/NuGet/NuGet.Config" "$root/root/.nuget/NuGet/"
    site+=("NuGet configuration")
fi
echo "== this machine's site settings in the root: ${site[*]:-none}"

# Runs a command line in the root: pid 1 of a new process namespace (so that whatever the command
# leaves running ends with it), a mount namespace with the root's own /proc, /dev/shm, /run and
# /tmp, the machine's /dev and /sys, and the environment of a root login, no more. The root is a
# mount point of its own, made the namespace's / by pivot_root, as a machine's / is: WebKit's
# sandbox (bubblewrap) makes / a slave mount and fails on a plain directory, and under a mere
# chroot the paths the kernel shows for a sandboxed process's files (/proc/PID/maps) begin with
# the root's place on this machine. It runs in the background (its unshare, pid in $inside), so
# that an interrupted check can end it: unshare ignores SIGTERM, and its SIGKILL ends the namespace.
in_root() {
    in_a_root "$root" "$1"
}
in_a_root() {
    ip netns exec "$netns" unshare --mount --pid --fork --kill-child --propagation private \
        bash -c '
            set -e
            root=$1
            shift
            mount --bind "$root" "$root"
            mount -t proc proc "$root/proc"
            mount --rbind /dev "$root/dev"
            mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
            mount --rbind /sys "$root/sys"
            mount -t tmpfs -o mode=755 tmpfs "$root/run"
            mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
            cd "$root"
            pivot_root . .
            umount -l .
            cd /
            exec /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
                PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
                /bin/bash -c "$1"
        ' in-root "$1" "$2" &
    inside=$!
    local rc=0
    wait "$inside" || rc=$?
    inside=
    return "$rc"
}

summary=("Debian $suite, ${commit:0:7}: root made in $((rooted - started)) s")
status=0
for step in demo test; do
    echo "== make $step (log: $work/$step.log)"
    begun=$(date +%s)
    rc=0
    in_root "cd /root/varn && make $step" >"$work/$step.log" 2>&1 </dev/null || rc=$?
    took=$(($(date +%s) - begun))
    if [ "$rc" -eq 0 ]; then
        line="make $step: passed in $took s"
    else
        line="make $step: FAILED (exit $rc) after $took s"
        status=1
    fi
    echo "-- $line"
    summary+=("$line")
    # What each tree's ctest said, and the tests that failed.
    while IFS= read -r found; do
        summary+=("   $found")
    done < <(grep -E '^== [a-z-]+$|^-- built in|tests passed, [0-9]+ tests failed|^[[:space:]]+[0-9]+ - .*\((Failed|Timeout|Not Run|SEGFAULT|Subprocess aborted|Exception)\)|^== every tree passed|^   [a-z-]+: built in|^The [a-z-]+ tree did not|^== format|demo:|attested|verified' "$work/$step.log" || true)
    [ "$step" = demo ] && tail -n 5 "$work/demo.log" | sed 's/^/   | /'
done

# The Debian package of the shipped program, made in the root by cpack from the development
# tree that `make demo` built, then installed with apt into a second clean root of the same
# release (with Xvfb, xwininfo and a session bus beside it), where the installed program is
# started and must open its window (tools/fresh-install-check.sh).
echo "== the package: made in the root, installed with apt into another clean root"
begun=$(date +%s)
package=
rc=0
in_root "cd /root/varn/build && cpack -G DEB" >"$work/package.log" 2>&1 </dev/null || rc=$?
[ "$rc" -eq 0 ] && package=$(cd "$root/root/varn/build" && ls varn-qelo-desktop_*.deb 2>/dev/null | head -n1)
if [ -n "$package" ]; then
    install_root=$work/install-root
    mmdebstrap --quiet --variant=minbase --include=xvfb,xauth,x11-utils,dbus,procps "$suite" \
        "$install_root" >>"$work/package.log" 2>&1 || rc=$?
    cp "$root/root/varn/build/$package" "$install_root/root/"
    echo "nameserver 10.0.2.3" >"$install_root/etc/resolv.conf"
    cp tools/fresh-install-check.sh "$install_root/root/"
    [ "$rc" -eq 0 ] && in_a_root "$install_root" "cd /root && timeout 300 sh fresh-install-check.sh ./$package" \
        >>"$work/package.log" 2>&1 </dev/null || rc=$?
else
    rc=1
fi
took=$(($(date +%s) - begun))
if [ "$rc" -eq 0 ]; then
    line="package $package: installed and started in a clean root in $took s"
else
    line="package ${package:-(none made)}: FAILED after $took s (log: $work/package.log)"
    status=1
fi
echo "-- $line"
summary+=("$line")
while IFS= read -r found; do
    summary+=("   $found")
done < <(grep -E '^installed: |^its entry|^its window|^the program ended|^no window|^E: ' "$work/package.log" || true)
summary+=("total: $(($(date +%s) - started)) s")

echo "== summary"
printf '%s\n' "${summary[@]}" | tee "$work/summary.txt"
exit "$status"
}

main "$@"
