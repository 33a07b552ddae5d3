#!/usr/bin/env bash
# Runs a Windows program of a cross build under Wine for tests, and manages the build tree's own
# Wine prefix.
#
#   wine-run.sh [OPTIONS] PROGRAM.exe [ARGUMENTS...]   run PROGRAM, with its exit status
#   wine-run.sh [OPTIONS] --init                       create the prefix (if missing) and start
#                                                      its wineserver
#   wine-run.sh [OPTIONS] --stop                       end the prefix's wineserver and every
#                                                      Windows process in the prefix
#   wine-run.sh [OPTIONS] --print-display              as --init, then print the X display of the
#                                                      session (empty: none), so that a test can
#                                                      look at the windows its program opens
#
# Options:
#   --prefix DIR     the Wine prefix. Without it: $VARN_WINEPREFIX, else "wine-prefix" in the
#                    build tree, found as the nearest folder above PROGRAM (for --init and --stop:
#                    above the current folder) that holds CMakeCache.txt. The caller's WINEPREFIX
#                    is ignored, so that a test never runs in a person's own prefix.
#   --timeout SECS   end PROGRAM (and report failure, status 124) after SECS seconds
#                    (default $VARN_WINE_TIMEOUT, else 300)
#   --xvfb           run PROGRAM on the prefix's own Xvfb (1280x1024x24), started with the Wine
#                    session and ended with it
#   --display DISP   run PROGRAM on the X display DISP (a server that the caller keeps running)
#   --               ends the options
#
# Programs that open no window need no display. A GUI program needs one, and it must be there
# when the prefix's Wine session starts: Wine's desktop process, which owns every window, opens
# the display once, for the whole session. So the first run of a session (or --init) decides:
# with --xvfb or --display the session gets that display; with neither, the caller's DISPLAY,
# if any. A later run that asks for a different display is refused until --stop ends the
# session. For a build tree whose tests include GUI programs, give every run the same option
# (for instance by making the emulator "wine-run.sh;--xvfb"): a console program does not mind
# having a display.
#
# The prefix is made once per build tree (64-bit, Windows 10), under a lock, so tests that CTest
# starts in parallel wait for the first one to create it and then share it. Its wineserver stays
# for $VARN_WINESERVER_PERSIST seconds (default 30) after the last program ends, so that a series
# of tests does not pay Wine's start-up for each program; --stop ends it at once.
#
# What keeps an unattended run from hanging or passing by mistake:
#   - winedbg.exe is disabled: an unhandled exception ends the program with its exception code as
#     the exit status (0xC0000005 gives 5) instead of opening the crash dialog, which on a machine
#     without a display makes the program exit with 0.
#   - mscoree and mshtml are disabled: Wine would otherwise offer to download and install Mono and
#     Gecko in a dialog.
#   - winemenubuilder.exe is disabled: it would write menu entries and file associations into the
#     user's home folder.
#   - every run is bounded by timeout(1).
#   - WINEDEBUG=-all keeps Wine's diagnostics out of the program's output (Wine's own one-line
#     report of an unhandled exception still reaches standard error).
# Standard output and standard error are the program's own (a program built with MinGW writes
# "\r\n" line ends in text mode). The exit status is the program's, reduced to its low 8 bits by
# the Linux process that carries it, so exit(256) would read as 0; the exception codes of
# crashes all have a non-zero low byte.
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2
    exit 2
}

prefix=${VARN_WINEPREFIX:-}
timeout_s=${VARN_WINE_TIMEOUT:-300}
persist=${VARN_WINESERVER_PERSIST:-30}
mode=run
x=inherit
display=
while [[ $# -gt 0 ]]; do
    case $1 in
        --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
        --timeout) timeout_s=${2:?--timeout needs seconds}; shift 2 ;;
        --xvfb) x=xvfb; shift ;;
        --display) x=display; display=${2:?--display needs a display}; shift 2 ;;
        --init) mode=init; shift ;;
        --stop) mode=stop; shift ;;
        --print-display) mode=print-display; shift ;;
        -h|--help) usage ;;
        --) shift; break ;;
        -*) echo "wine-run: unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
if [[ $mode == run && $# -eq 0 ]]; then
    usage
fi

# The build tree: the nearest folder at or above $1 that holds CMakeCache.txt.
find_build_tree() {
    local dir
    dir=$(cd "$1" && pwd -P)
    while [[ $dir != / ]]; do
        if [[ -f $dir/CMakeCache.txt ]]; then
            echo "$dir"
            return 0
        fi
        dir=$(dirname "$dir")
    done
    return 1
}

if [[ -z $prefix ]]; then
    start=$PWD
    [[ $mode == run ]] && start=$(dirname "$1")
    if ! tree=$(find_build_tree "$start"); then
        echo "wine-run: no build tree (CMakeCache.txt) above $start; pass --prefix or set VARN_WINEPREFIX" >&2
        exit 2
    fi
    prefix=$tree/wine-prefix
fi
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac

unset WINEPREFIX WINEARCH WINESERVER WINELOADER WINEDLLPATH
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;winemenubuilder.exe=d;mscoree,mshtml="
ready=$prefix/.varn-wine-ready

if [[ $mode == stop ]]; then
    if [[ -d $prefix ]]; then
        wineserver -k 2>/dev/null || true
        # -k signals the server; waiting for it keeps a following rm -rf of the build tree from
        # racing the server's last writes.
        timeout 30 wineserver -w 2>/dev/null || true
    fi
    # The session's own X server, if it had one (its watcher would end it too, a moment later).
    if [[ -f $prefix.xvfb-pid ]]; then
        xvfb_pid=$(cat "$prefix.xvfb-pid")
        # Only if that process is still an Xvfb: the number may have gone to another process since.
        if [[ $(cat "/proc/$xvfb_pid/comm" 2>/dev/null) == Xvfb ]]; then
            kill "$xvfb_pid" 2>/dev/null || true
        fi
        rm -f "$prefix.xvfb-pid"
    fi
    rm -f "$prefix.session"
    exit 0
fi

# Creates the prefix once. Everyone takes the lock; whoever finds no ready mark makes it, the
# others wait on the lock and then find the mark.
ensure_prefix() {
    [[ -f $ready ]] && return 0
    mkdir -p "$(dirname "$prefix")"
    exec 8>"$prefix.lock"
    flock 8
    if [[ ! -f $ready ]]; then
        local log=$prefix.log
        # A prefix without the mark is the remainder of an interrupted creation.
        rm -rf "$prefix"
        echo "wine-run: creating the Wine prefix $prefix" >&2
        if ! WINEARCH=win64 timeout 300 wineboot --init >"$log" 2>&1; then
            cat "$log" >&2
            echo "wine-run: wineboot --init failed" >&2
            exit 1
        fi
        # Programs look at the Windows version (and some features exist only from Windows 10 on).
        if ! timeout 60 wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >>"$log" 2>&1; then
            cat "$log" >&2
            echo "wine-run: setting the Windows version failed" >&2
            exit 1
        fi
        # Wine links the profile's Desktop, Documents, Music... to the user's real home folders;
        # a test that writes there must stay inside the prefix.
        local user_dir
        for user_dir in "$prefix"/drive_c/users/*; do
            [[ -d $user_dir && ! -L $user_dir ]] || continue
            local entry
            for entry in "$user_dir"/* "$user_dir"/AppData/*; do
                if [[ -L $entry ]]; then
                    rm -f "$entry"
                    mkdir -p "$entry"
                fi
            done
        done
        # Let the server write the registry to the prefix and end before the prefix is marked
        # ready, so the mark stands for a complete prefix on disk.
        timeout 60 wineserver -w >>"$log" 2>&1 || true
        touch "$ready"
    fi
    flock -u 8
    exec 8>&-
}

# The Wine session of the prefix: its wineserver, kept for a grace period after the last program,
# and Wine's background processes (services, and the desktop process that owns every window).
#
# Whatever starts the background processes hands them its standard output and error, which they
# keep open for their whole life; a test runner that reads a program's output through a pipe
# would then wait for them to end, long after the program did. So the session is started here,
# under the lock, with /dev/null for output, before the program runs.
#
# The desktop process connects to an X display once, when the session starts, and the windows of
# every later program go through it. So the display is a property of the session, chosen by the
# run that starts it and written to $session_file ("kind display"): "xvfb :N" for the session's
# own Xvfb (which ends when the wineserver does), "display :N" for --display, "inherit VALUE" for
# the caller's DISPLAY (possibly none). A later run asking for another display is refused, with
# the advice to stop the session first, rather than creating windows nowhere.
session_file=$prefix.session

start_xvfb() {
    local fd_file
    fd_file=$(mktemp "$prefix.xvfb.XXXXXX")
    # -displayfd: Xvfb picks a free display number itself and writes it out once it accepts
    # clients, so there is neither a guessed number nor a fixed sleep. setsid keeps it out of the
    # caller's process group, so that timeout(1) ending one program leaves the session's X server.
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fd_file" </dev/null >/dev/null 2>&1 &
    local xvfb_pid=$!
    local i
    for ((i = 0; i < 200; i++)); do
        [[ -s $fd_file ]] && break
        if ! kill -0 "$xvfb_pid" 2>/dev/null; then
            break
        fi
        sleep 0.05
    done
    if [[ ! -s $fd_file ]]; then
        rm -f "$fd_file"
        kill "$xvfb_pid" 2>/dev/null || true
        echo "wine-run: Xvfb did not start" >&2
        exit 1
    fi
    local number
    number=$(tr -dc '0-9' <"$fd_file")
    rm -f "$fd_file"
    echo "$xvfb_pid" >"$prefix.xvfb-pid"
    # The X server lives as long as the wineserver: a watcher waits for the server to end and
    # then ends the X server it was started with.
    setsid bash -c 'wineserver -w; kill "$1" 2>/dev/null' _ "$xvfb_pid" </dev/null >/dev/null 2>&1 &
    xvfb_display=:$number
}

start_session() {
    exec 8>"$prefix.lock"
    flock 8
    local status=0
    # Exits with 0 after starting a server, with 2 when one is already running.
    wineserver "-p$persist" </dev/null >/dev/null 2>&1 || status=$?
    if [[ $status -eq 0 || ! -f $session_file ]]; then
        local kind=$x session_display
        case $x in
            xvfb) start_xvfb; session_display=$xvfb_display ;;
            display) session_display=$display ;;
            inherit) session_display=${DISPLAY:-} ;;
        esac
        echo "$kind $session_display" >"$session_file"
        DISPLAY=$session_display timeout 120 wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
    fi
    flock -u 8
    exec 8>&-
}

ensure_prefix
start_session

read -r session_kind session_display <"$session_file" || true
case $x in
    xvfb | display)
        if [[ $session_kind != "$x" || ($x == display && $session_display != "$display") ]]; then
            echo "wine-run: the prefix's Wine session runs with display '${session_display}' ($session_kind);" \
                "end it with '$0 --prefix $prefix --stop' or run every program with the same display option" >&2
            exit 2
        fi
        ;;
esac
if [[ -n $session_display ]]; then
    export DISPLAY=$session_display
else
    unset DISPLAY
fi

if [[ $mode == init ]]; then
    exit 0
fi
if [[ $mode == print-display ]]; then
    echo "$session_display"
    exit 0
fi

program=$1
shift
if [[ ! -f $program ]]; then
    echo "wine-run: no program $program" >&2
    exit 2
fi

# CTest lists a test program's cases (--gtest_list_tests) when it starts, and that list is all it
# runs. Listing changes nothing, so a listing that fails without printing anything (under load
# the first program of a new Wine session once ended so, with status 1) is tried once more, with
# a note, instead of failing the whole tree before any test has run.
for argument in "$@"; do
    if [[ $argument == --gtest_list_tests ]]; then
        status=0
        listing=$(timeout --verbose --kill-after=10 "$timeout_s" wine "$program" "$@") || status=$?
        if [[ $status -ne 0 && -z $listing ]]; then
            echo "wine-run: listing the tests of $program failed (status $status) with no output; trying once more" >&2
            status=0
            listing=$(timeout --verbose --kill-after=10 "$timeout_s" wine "$program" "$@") || status=$?
        fi
        printf '%s\n' "$listing"
        exit "$status"
    fi
done

# --verbose names the signal on standard error when the time is up, so a hang reads as one.
exec timeout --verbose --kill-after=10 "$timeout_s" wine "$program" "$@"
