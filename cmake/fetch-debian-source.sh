#!/usr/bin/env bash
# Fetches and unpacks the source of one Debian source package, from the same archive the host's
# apt uses, without touching the host's apt configuration or state.
#
#   cmake/fetch-debian-source.sh PACKAGE DEST [VERSION]
#
# DEST becomes the unpacked source tree (what `apt-get source` extracts), with the file
# DEST/.debian-source naming the package and version. A DEST that already holds the requested
# package (and version, when one is given) is left as it is, so a second configure is offline.
#
# The index of sources is downloaded into a private apt state beside DEST (DEST.apt/): its own
# source list, lists and cache folders. The list is the host's Debian archive
# (/etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list, or VARN_DEBIAN_SOURCES) with
# every "deb" entry turned into "deb-src", so the source comes from the same suites, signed by
# the same keys, as the host's binary packages. apt verifies the index's signature and the files' checksums.
#
# Needs: apt, dpkg-dev (dpkg-source) and the network (or a proxy that apt's own configuration names).
set -euo pipefail

if [[ $# -lt 2 || $# -gt 3 ]]; then
    echo "usage: $0 PACKAGE DEST [VERSION]" >&2
    exit 2
fi
package=$1
dest=$2
version=${3:-}
case $dest in /*) ;; *) dest=$PWD/$dest ;; esac
dest=${dest%/}
state=$dest.apt

stamp_matches() {
    [[ -f $dest/.debian-source ]] || return 1
    local line
    line=$(head -n1 "$dest/.debian-source")
    [[ $line == "$package "* ]] || return 1
    [[ -z $version || $line == "$package $version" ]]
}

mkdir -p "$(dirname "$dest")"
# One fetch per destination at a time: two configures of the same tree must not unpack into the
# same folder at once.
exec 9>"$dest.lock"
flock 9

if stamp_matches; then
    exit 0
fi

# The host's Debian archive: a system installed from Debian's images or made by debootstrap or
# mmdebstrap names it in /etc/apt/sources.list (one-line format), Debian's container images in
# debian.sources (deb822).
sources_in=${VARN_DEBIAN_SOURCES:-}
if [[ -z $sources_in ]]; then
    sources_in=/etc/apt/sources.list.d/debian.sources
    if [[ ! -f $sources_in ]] && grep -qE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list 2>/dev/null; then
        sources_in=/etc/apt/sources.list
    fi
fi
mkdir -p "$state/sources.list.d" "$state/lists/partial" "$state/cache/archives/partial"
: >"$state/sources.list"
if [[ -f $sources_in && $sources_in == *.sources ]]; then
    # deb822: the "Types:" field of each stanza names deb, deb-src or both.
    sed -E 's/^Types:.*/Types: deb-src/' "$sources_in" >"$state/sources.list.d/debian.sources"
elif [[ -f $sources_in ]]; then
    # One-line format.
    sed -nE 's/^[[:space:]]*deb(-src)?[[:space:]]+/deb-src /p' "$sources_in" |
        sort -u >"$state/sources.list.d/debian.list"
else
    echo "$0: no Debian source list at $sources_in (set VARN_DEBIAN_SOURCES)" >&2
    exit 1
fi

apt_opts=(
    -o "Dir::Etc::sourcelist=$state/sources.list"
    -o "Dir::Etc::sourceparts=$state/sources.list.d"
    -o "Dir::State::lists=$state/lists"
    -o "Dir::Cache=$state/cache"
    -o "Dir::Cache::pkgcache="
    -o "Dir::Cache::srcpkgcache="
    -o "Acquire::Languages=none"
    -q
)
# As root, apt downloads as the unprivileged _apt user, which cannot write into a build tree that
# root owns; the files are still checked against the signed index either way.
if [[ $(id -u) -eq 0 ]]; then
    apt_opts+=(-o "APT::Sandbox::User=root")
fi

apt-get "${apt_opts[@]}" update >"$state/update.log" 2>&1 || {
    cat "$state/update.log" >&2
    echo "$0: apt-get update of the private source index failed" >&2
    exit 1
}

# The versions to try, newest first: the one asked for, or every version the index lists. A
# mirror can list a version in a suite's index and still not serve its files (some proxies carry
# the binary packages of the security suite but not its sources); the next version is then used,
# and the message says so.
if [[ -n $version ]]; then
    candidates=("$version")
else
    mapfile -t listed < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$package" 2>/dev/null |
        sed -nE 's/^Version:[[:space:]]*//p' | sort -u)
    candidates=()
    for v in "${listed[@]}"; do
        # Insertion by Debian's own version order.
        placed=()
        inserted=0
        for c in "${candidates[@]}"; do
            if [[ $inserted -eq 0 ]] && dpkg --compare-versions "$v" gt "$c"; then
                placed+=("$v")
                inserted=1
            fi
            placed+=("$c")
        done
        [[ $inserted -eq 0 ]] && placed+=("$v")
        candidates=("${placed[@]}")
    done
    if [[ ${#candidates[@]} -eq 0 ]]; then
        echo "$0: the archive's source index lists no package $package" >&2
        exit 1
    fi
fi

work=$(mktemp -d "$dest.tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
fetched=
: >"$state/source.log"
for v in "${candidates[@]}"; do
    rm -rf "${work:?}"/*
    if (cd "$work" && apt-get "${apt_opts[@]}" source --only-source "$package=$v") >>"$state/source.log" 2>&1; then
        fetched=$v
        break
    fi
    echo "$0: $package $v could not be fetched; trying an older version" >&2
done
if [[ -z $fetched ]]; then
    cat "$state/source.log" >&2
    echo "$0: apt-get source $package failed for every version (${candidates[*]})" >&2
    exit 1
fi

# apt-get source leaves the .dsc, the tarballs and one unpacked folder.
dsc=$(find "$work" -maxdepth 1 -name "${package}_*.dsc" | head -n1)
tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
if [[ -z $dsc || -z $tree ]]; then
    echo "$0: apt-get source left no unpacked tree for $package" >&2
    exit 1
fi
got_version=$(sed -nE 's/^Version:[[:space:]]*//p' "$dsc" | head -n1)
echo "$package $got_version" >"$tree/.debian-source"
rm -rf "$dest"
mv "$tree" "$dest"
echo "$0: $package $got_version unpacked in $dest"
